#include "SqliteDatabase.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "Cp1251.h"

namespace kelvor {

namespace {

constexpr size_t kCacheCapacity = 64;

// Capitals of Windows-1251, for names compared without regard to case: the
// Latin and the Cyrillic letters.
struct TUpperTable {
  unsigned char map[256];
  TUpperTable() {
    for (int i = 0; i < 256; ++i) map[i] = static_cast<unsigned char>(i);
    for (int c = 'a'; c <= 'z'; ++c) map[c] = static_cast<unsigned char>(c - 'a' + 'A');
    for (int c = 0xE0; c <= 0xFF; ++c) map[c] = static_cast<unsigned char>(c - 0x20);
    static const unsigned char kPairs[][2] = {
        {0x90, 0x80}, {0x83, 0x81}, {0x9A, 0x8A}, {0x9C, 0x8C}, {0x9D, 0x8D},
        {0x9E, 0x8E}, {0x9F, 0x8F}, {0xA2, 0xA1}, {0xBC, 0xA3}, {0xB4, 0xA5},
        {0xB8, 0xA8}, {0xBA, 0xAA}, {0xBF, 0xAF}, {0xB3, 0xB2}, {0xBE, 0xBD}};
    for (const auto& pair : kPairs) map[pair[0]] = pair[1];
  }
};
const TUpperTable kUpper;

char FoldCase(char c) {
  return static_cast<char>(kUpper.map[static_cast<unsigned char>(c)]);
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (FoldCase(a[i]) != FoldCase(b[i])) return false;
  return true;
}

struct TNoCaseHash {
  size_t operator()(const std::string& s) const {
    size_t h = 14695981039346656037ull;
    for (char c : s) h = (h ^ static_cast<unsigned char>(FoldCase(c))) * 1099511628211ull;
    return h;
  }
};
struct TNoCaseEqual {
  bool operator()(const std::string& a, const std::string& b) const { return EqualNoCase(a, b); }
};

bool IsAscii(const char* p, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, p + i, 8);
    if (word & 0x8080808080808080ull) return false;
  }
  for (; i < n; ++i)
    if (static_cast<unsigned char>(p[i]) & 0x80) return false;
  return true;
}

// Windows-1251 leaves 0x98 unassigned, so the code-page converter cannot
// carry it; the database edge keeps it as U+0098 (UTF-8 C2 98) so that every
// byte comes back as it went in.
const std::string_view kUtf8Of98 = "\xC2\x98";

std::string ToDbText(std::string_view cp1251) {
  if (IsAscii(cp1251.data(), cp1251.size())) return std::string(cp1251);
  std::string out;
  out.reserve(cp1251.size() * 2);
  size_t pos = 0;
  for (;;) {
    size_t hit = cp1251.find('\x98', pos);
    out += Cp1251ToUtf8(cp1251.substr(pos, hit == std::string_view::npos ? hit : hit - pos));
    if (hit == std::string_view::npos) break;
    out += kUtf8Of98;
    pos = hit + 1;
  }
  return out;
}

void AppendFromDbText(std::string& out, std::string_view utf8) {
  if (IsAscii(utf8.data(), utf8.size())) {
    out.append(utf8);
    return;
  }
  size_t pos = 0;
  for (;;) {
    size_t hit = utf8.find(kUtf8Of98, pos);
    out += Utf8ToCp1251(utf8.substr(pos, hit == std::string_view::npos ? hit : hit - pos));
    if (hit == std::string_view::npos) break;
    out += '\x98';
    pos = hit + kUtf8Of98.size();
  }
}

std::string FromDbText(const char* utf8) {
  std::string out;
  if (utf8) AppendFromDbText(out, utf8);
  return out;
}

// The proleptic Gregorian date of a day count from 1970-01-01.
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

// A TDateTime counts days from 1899-12-30; for a negative value the fraction
// is still the time of day after the (negative) whole day: -1.25 is
// 1899-12-29 06:00. Rounded to the second; values outside the years 1 to
// 9999 are clamped to them and a NaN is the zero date, so that a malformed
// date never loses its row and the text keeps ordering by time.
std::string FormatDateTime(TDateTime value) {
  constexpr int64_t kFirstDay = -693593;  // 0001-01-01
  constexpr int64_t kLastDay = 2958465;   // 9999-12-31
  constexpr int64_t kUnixEpochDay = 25569;
  int64_t days = 0, seconds = 0;
  if (std::isnan(value)) {
    // the zero date
  } else if (value < static_cast<double>(kFirstDay)) {
    days = kFirstDay;
  } else if (value >= static_cast<double>(kLastDay + 1)) {
    days = kLastDay;
    seconds = 86399;
  } else {
    const double whole = std::trunc(value);
    days = static_cast<int64_t>(whole);
    seconds = std::llround(std::fabs(value - whole) * 86400.0);
    if (seconds >= 86400) {
      seconds -= 86400;
      ++days;
    }
    if (days > kLastDay) {
      days = kLastDay;
      seconds = 86399;
    }
  }
  int64_t y;
  unsigned m, d;
  CivilFromDays(days - kUnixEpochDay, y, m, d);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d:%02d", static_cast<int>(y), m, d,
                static_cast<int>(seconds / 3600), static_cast<int>(seconds / 60 % 60),
                static_cast<int>(seconds % 60));
  return text;
}

bool IsNameChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$' || c >= 0x80;
}

// The names of the ":name" placeholders of a text, in order of first
// appearance, the way SQLite's own tokenizer finds them: not inside string
// literals, quoted names or comments. "::" is no placeholder.
std::vector<std::string> PlaceholderNames(std::string_view sql) {
  std::vector<std::string> names;
  const size_t n = sql.size();
  size_t i = 0;
  auto skipQuoted = [&](char close) {
    for (++i; i < n; ++i) {
      if (sql[i] == close) {
        if (close != ']' && i + 1 < n && sql[i + 1] == close) {
          ++i;  // a doubled quote stands for itself
          continue;
        }
        ++i;
        return;
      }
    }
  };
  while (i < n) {
    const char c = sql[i];
    if (c == '\'' || c == '"' || c == '`') {
      skipQuoted(c);
    } else if (c == '[') {
      skipQuoted(']');
    } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      size_t eol = sql.find('\n', i);
      i = eol == std::string_view::npos ? n : eol + 1;
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      size_t end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? n : end + 2;
    } else if (c == ':' && i + 1 < n && sql[i + 1] == ':') {
      i += 2;
    } else if (c == ':' && i + 1 < n && IsNameChar(static_cast<unsigned char>(sql[i + 1]))) {
      size_t start = ++i;
      while (i < n && IsNameChar(static_cast<unsigned char>(sql[i]))) ++i;
      std::string name(sql.substr(start, i - start));
      bool known = false;
      for (const auto& existing : names)
        if (EqualNoCase(existing, name)) known = true;
      if (!known) names.push_back(std::move(name));
    } else {
      ++i;
    }
  }
  return names;
}

// Whether what follows a statement holds nothing but blanks, semicolons and
// comments. A NUL byte counts as text: SQLite stops reading there.
bool OnlyTrivia(const char* p, const char* end) {
  while (p < end) {
    if (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n' || *p == '\f' || *p == ';') {
      ++p;
    } else if (end - p >= 2 && p[0] == '-' && p[1] == '-') {
      while (p < end && *p != '\n') ++p;
    } else if (end - p >= 2 && p[0] == '/' && p[1] == '*') {
      const char* close = std::search(p + 2, end, "*/", "*/" + 2);
      if (close == end) return true;
      p = close + 2;
    } else {
      return false;
    }
  }
  return true;
}

std::string Quoted(const std::string& text) {
  return "\"" + text + "\"";
}

}  // namespace

namespace sqlitehost {

// ---- parameters ----------------------------------------------------------

class TSqliteParam final : public TParam {
 public:
  enum class TKind { Unset, Integer, Text, Blob };

  explicit TSqliteParam(std::string name) : name_(std::move(name)) {}

  void SetInteger(int value) override {
    kind_ = TKind::Integer;
    integer_ = value;
    bytes_.clear();
  }
  void SetString(const std::string& value) override {
    kind_ = TKind::Text;
    bytes_ = ToDbText(value);
  }
  void SetDateTime(TDateTime value) override {
    kind_ = TKind::Text;
    bytes_ = FormatDateTime(value);
  }
  void SetBlobText(const std::string& value) override {
    kind_ = TKind::Blob;
    bytes_ = value;
  }
  void Clear() {
    kind_ = TKind::Unset;
    bytes_.clear();
    bytes_.shrink_to_fit();
  }

  const std::string& Name() const { return name_; }

  // Binds the value, or NULL when none was set.
  int BindTo(sqlite3_stmt* statement, int index) const {
    switch (kind_) {
      case TKind::Integer:
        return sqlite3_bind_int64(statement, index, integer_);
      case TKind::Text:
        return sqlite3_bind_text64(statement, index, bytes_.data(), bytes_.size(), SQLITE_STATIC,
                                   SQLITE_UTF8);
      case TKind::Blob:
        // data() of an empty string is not null, so an empty blob stays a
        // blob and does not turn into NULL.
        return sqlite3_bind_blob64(statement, index, bytes_.data(), bytes_.size(), SQLITE_STATIC);
      case TKind::Unset:
        break;
    }
    return sqlite3_bind_null(statement, index);
  }

 private:
  std::string name_;
  TKind kind_ = TKind::Unset;
  int64_t integer_ = 0;
  std::string bytes_;  // UTF-8 for text, as given for a blob
};

class TSqliteParams final : public TParams {
 public:
  TSqliteParams(const std::vector<std::string>& names, std::shared_ptr<std::string*> errorSink)
      : errorSink_(std::move(errorSink)) {
    for (const auto& name : names) items_.push_back(std::make_unique<TSqliteParam>(name));
  }

  int Count() const override { return static_cast<int>(items_.size()); }

  TParam& ParamByName(const std::string& name) override {
    if (TSqliteParam* param = Find(name)) return *param;
    std::string message = "parameter " + Quoted(name) + " not found";
    if (errorSink_ && *errorSink_) **errorSink_ = message;
    throw std::runtime_error(message);
  }

  TSqliteParam* Find(std::string_view name) const {
    for (const auto& item : items_)
      if (EqualNoCase(item->Name(), name)) return item.get();
    return nullptr;
  }

  void ClearValues() {
    for (auto& item : items_) item->Clear();
  }

 private:
  // unique_ptr: references handed out stay put.
  std::vector<std::unique_ptr<TSqliteParam>> items_;
  std::shared_ptr<std::string*> errorSink_;
};

// ---- datasets ------------------------------------------------------------

// A whole result, laid out for a grid of many rows: per cell one type byte
// and the end of its bytes within the row, per row where its bytes begin in
// one shared buffer. Integers and floats are kept as their 8 raw bytes, text
// already in Windows-1251.
struct TResult {
  int columns = 0;
  int rows = 0;
  std::vector<std::string> names;  // Windows-1251
  std::unordered_map<std::string, int, TNoCaseHash, TNoCaseEqual> byName;
  std::vector<uint8_t> types;
  std::vector<uint32_t> ends;
  std::vector<uint64_t> rowStarts;
  std::string bytes;
};

struct TCell {
  int type = SQLITE_NULL;
  const char* data = nullptr;
  size_t size = 0;
};

class TSqliteDataSet;

class TSqliteField final : public TField {
 public:
  TSqliteField(const TSqliteDataSet& owner, int index) : owner_(owner), index_(index) {}
  std::string FieldName() const override;
  bool IsNull() const override;
  std::string AsString() const override;
  int AsInteger() const override;

 private:
  const TSqliteDataSet& owner_;
  int index_;
};

class TSqliteDataSet final : public TDataSet {
 public:
  TSqliteDataSet(std::string name, std::string* lastError)
      : name_(std::move(name)), lastError_(lastError) {}

  void Replace(TResult&& result) {
    result_ = std::move(result);
    while (static_cast<int>(fields_.size()) < result_.columns)
      fields_.emplace_back(*this, static_cast<int>(fields_.size()));
    First();
  }

  void First() override {
    current_ = 0;
    eof_ = result_.rows == 0;
  }
  void Next() override {
    if (current_ + 1 < result_.rows)
      ++current_;
    else
      eof_ = true;
  }
  bool Eof() const override { return eof_; }
  bool IsEmpty() const override { return result_.rows == 0; }
  int RecordCount() const override { return result_.rows; }
  int RecNo() const override { return result_.rows == 0 ? 0 : current_ + 1; }
  void SetRecNo(int recNo) override {
    if (result_.rows == 0) return;
    current_ = recNo < 1 ? 0 : (recNo > result_.rows ? result_.rows - 1 : recNo - 1);
    eof_ = false;
  }
  int FieldCount() const override { return result_.columns; }

  TField& FieldByName(const std::string& name) override {
    auto it = result_.byName.find(name);
    if (it == result_.byName.end())
      Fail("field " + Quoted(name) + " not found in dataset " + Quoted(name_));
    return fields_[it->second];
  }
  TField& Fields(int index) override {
    if (index < 0 || index >= result_.columns)
      Fail("field index " + std::to_string(index) + " out of range in dataset " + Quoted(name_));
    return fields_[index];
  }

  // The cell of the current row; NULL without rows.
  TCell Cell(int column) const {
    if (column >= result_.columns) Gone(column);
    TCell cell;
    if (result_.rows == 0) return cell;
    const size_t at = static_cast<size_t>(current_) * result_.columns + column;
    const uint32_t begin = column == 0 ? 0 : result_.ends[at - 1];
    cell.type = result_.types[at];
    cell.data = result_.bytes.data() + result_.rowStarts[current_] + begin;
    cell.size = result_.ends[at] - begin;
    return cell;
  }

  const std::string& ColumnName(int column) const {
    if (column >= result_.columns) Gone(column);
    return result_.names[column];
  }

  // A field of an earlier result of this name that the latest one lacks.
  [[noreturn]] void Gone(int column) const {
    Fail("field " + std::to_string(column) + " is gone from dataset " + Quoted(name_) +
         ": it was run again with fewer fields");
  }

  [[noreturn]] void Fail(const std::string& message) const {
    *lastError_ = message;
    throw std::runtime_error(message);
  }

 private:
  std::string name_;
  std::string* lastError_;
  TResult result_;
  int current_ = 0;
  bool eof_ = true;
  // A deque, so that fields handed out stay where they are when a later
  // result has more columns.
  std::deque<TSqliteField> fields_;
};

std::string TSqliteField::FieldName() const {
  return owner_.ColumnName(index_);
}

bool TSqliteField::IsNull() const {
  return owner_.Cell(index_).type == SQLITE_NULL;
}

std::string TSqliteField::AsString() const {
  const TCell cell = owner_.Cell(index_);
  switch (cell.type) {
    case SQLITE_INTEGER: {
      int64_t v;
      std::memcpy(&v, cell.data, 8);
      return std::to_string(v);
    }
    case SQLITE_FLOAT: {
      double v;
      std::memcpy(&v, cell.data, 8);
      char text[32];
      auto result = std::to_chars(text, text + sizeof text, v);
      return std::string(text, result.ptr);
    }
    case SQLITE_NULL:
      return {};
    default:
      return std::string(cell.data, cell.size);
  }
}

int TSqliteField::AsInteger() const {
  const TCell cell = owner_.Cell(index_);
  int64_t v = 0;
  switch (cell.type) {
    case SQLITE_NULL:
      return 0;
    case SQLITE_INTEGER:
      std::memcpy(&v, cell.data, 8);
      break;
    case SQLITE_FLOAT: {
      double d;
      std::memcpy(&d, cell.data, 8);
      if (!(d == std::trunc(d) && d >= INT_MIN && d <= INT_MAX))
        owner_.Fail("field " + Quoted(FieldName()) + ": " + AsString() + " is not a whole number");
      return static_cast<int>(d);
    }
    default: {
      std::string_view text(cell.data, cell.size);
      size_t b = 0, e = text.size();
      while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
      while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t')) --e;
      const char* first = text.data() + b;
      if (b < e && *first == '+') ++first;
      auto parsed = std::from_chars(first, text.data() + e, v);
      if (b == e || parsed.ec == std::errc::invalid_argument || parsed.ptr != text.data() + e)
        owner_.Fail("field " + Quoted(FieldName()) + ": \"" + std::string(text.substr(0, 40)) +
                    "\" is not a whole number");
      if (parsed.ec == std::errc::result_out_of_range) v = INT64_MAX;
    }
  }
  if (v < INT_MIN || v > INT_MAX)
    owner_.Fail("field " + Quoted(FieldName()) + ": " + AsString() +
                " does not fit a 32-bit integer");
  return static_cast<int>(v);
}

}  // namespace sqlitehost

using sqlitehost::TResult;
using sqlitehost::TSqliteDataSet;
using sqlitehost::TSqliteParams;

// Leaves a statement taken from the cache reset and unbound, however the
// operation ends, so that no statement holds a read transaction open.
class TSqliteDatabase::TUse {
 public:
  explicit TUse(sqlite3_stmt* statement) : statement_(statement) {}
  ~TUse() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  TUse(const TUse&) = delete;
  TUse& operator=(const TUse&) = delete;

 private:
  sqlite3_stmt* statement_;
};

// ---- the manager ---------------------------------------------------------

TSqliteDatabase::TSqliteDatabase(const std::string& path)
    : errorSink_(std::make_shared<std::string*>(&LastError)) {
  const bool plainFile = !path.empty() && path != ":memory:" && path.rfind("file:", 0) != 0;
  if (plainFile) {
    // Created here rather than by SQLite so that it starts out private; the
    // -wal and -shm files take their mode from it.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  int rc = sqlite3_open_v2(path.c_str(), &db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = "cannot open the database " + Quoted(path) + ": " +
                          (db_ ? FromDbText(sqlite3_errmsg(db_)) : std::string(sqlite3_errstr(rc)));
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw std::runtime_error(message);
  }
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, 5000);
  try {
    // The first statement reads the file: a file that is no database fails
    // here.
    RunInternal("PRAGMA journal_mode=WAL", "opening " + Quoted(path));
    RunInternal("PRAGMA synchronous=NORMAL", "opening " + Quoted(path));
  } catch (...) {
    for (auto& entry : cache_) sqlite3_finalize(entry.statement);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw;
  }
}

TSqliteDatabase::~TSqliteDatabase() {
  *errorSink_ = nullptr;
  for (auto& entry : cache_) sqlite3_finalize(entry.statement);
  if (db_) {
    if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close_v2(db_);
  }
}

void TSqliteDatabase::FailSqlite(const std::string& context) {
  LastError = context + ": " + FromDbText(sqlite3_errmsg(db_));
  throw std::runtime_error(LastError);
}

sqlite3_stmt* TSqliteDatabase::Prepare(const std::string& sql, const std::string& context) {
  if (auto it = cacheIndex_.find(sql); it != cacheIndex_.end()) {
    cache_.splice(cache_.begin(), cache_, it->second);
    return cache_.front().statement;
  }
  const std::string text = ToDbText(sql);
  sqlite3_stmt* statement = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v3(db_, text.c_str(), static_cast<int>(text.size()),
                         SQLITE_PREPARE_PERSISTENT, &statement, &tail) != SQLITE_OK)
    FailSqlite(context);
  if (!statement) {
    LastError = context + ": the statement text is empty";
    throw std::runtime_error(LastError);
  }
  if (!OnlyTrivia(tail, text.data() + text.size())) {
    sqlite3_finalize(statement);
    LastError = context + ": the text holds more than one statement";
    throw std::runtime_error(LastError);
  }
  if (cache_.size() >= kCacheCapacity) {
    sqlite3_finalize(cache_.back().statement);
    cacheIndex_.erase(cache_.back().sql);
    cache_.pop_back();
  }
  cache_.push_front({sql, statement});
  cacheIndex_[sql] = cache_.begin();
  return statement;
}

void TSqliteDatabase::Bind(sqlite3_stmt* statement, const TSqliteParams* params,
                           const std::string& context) {
  const int count = sqlite3_bind_parameter_count(statement);
  for (int i = 1; i <= count; ++i) {
    const char* raw = sqlite3_bind_parameter_name(statement, i);
    const std::string placeholder = raw ? FromDbText(raw) : "?";
    const sqlitehost::TSqliteParam* param =
        params && placeholder.size() > 1 && placeholder[0] == ':'
            ? params->Find(std::string_view(placeholder).substr(1))
            : nullptr;
    if (!param) {
      LastError = context + ": no value for the placeholder " + placeholder;
      throw std::runtime_error(LastError);
    }
    if (param->BindTo(statement, i) != SQLITE_OK) FailSqlite(context);
  }
}

void TSqliteDatabase::Step(sqlite3_stmt* statement, const std::string& context) {
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) FailSqlite(context);
}

void TSqliteDatabase::RunInternal(const std::string& sql, const std::string& context) {
  sqlite3_stmt* statement = Prepare(sql, context);
  TUse use(statement);
  Step(statement, context);
}

void TSqliteDatabase::Init() {
  static const char* const kSchema[] = {
      "create table if not exists EMAIL_ACCOUNTS ("
      " EMACC_ID integer primary key,"
      " EMACC_USERID integer,"
      " EMACC_MAIL varchar(255),"
      " EMACC_HOST varchar(255),"
      " EMACC_USER varchar(255),"
      " EMACC_PASS varchar(255),"
      " EMACC_DELUSED integer default 0)",
      "create index if not exists EMAIL_ACCOUNTS_USERID on EMAIL_ACCOUNTS (EMACC_USERID)",
      // AUTOINCREMENT: a mail id handed to the host is never given to
      // another mail.
      "create table if not exists EMAILS ("
      " EML_ID integer primary key autoincrement,"
      " EML_UIDL varchar(255),"
      " EML_MESSID varchar(100),"
      " EML_HEADER blob,"
      " EML_ACCOUNTID integer,"
      " EML_DOCINSERTED integer not null default 0,"
      " EML_DELETED integer not null default 0,"
      " EML_SUBJECT text,"
      " EML_FROMMAIL varchar(255),"
      " EML_FROMNAME varchar(255),"
      " EML_TO varchar(100),"
      " EML_DATE text,"
      " EML_SEEN integer not null default 0)",
      // One index serves the list (by account), the check (an account's
      // UIDLs, which it covers) and the deletion (account and UIDL); every
      // further index would cost each stored mail another page write.
      "create index if not exists EMAILS_ACCOUNT_UIDL on EMAILS (EML_ACCOUNTID, EML_UIDL)",
      "create table if not exists DOCUMENTS ("
      " doc_id integer primary key,"
      " doc_idtxt varchar(255))",
      "create table if not exists MAIL_TRACES ("
      " TR_ID integer primary key autoincrement,"
      " doc_id integer,"
      " tomail varchar(255),"
      " acc_id integer,"
      " tr_type integer,"
      " res_pers integer,"
      " M_BLOB blob,"
      " TR_TIME text not null default (datetime('now', 'localtime')))",
  };
  const bool own = sqlite3_get_autocommit(db_) != 0;
  try {
    if (own) RunInternal("BEGIN IMMEDIATE", "Init");
    for (const char* sql : kSchema) {
      sqlite3_stmt* statement = nullptr;
      // Not cached: each runs once.
      if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK) FailSqlite("Init");
      int rc = sqlite3_step(statement);
      sqlite3_finalize(statement);
      if (rc != SQLITE_DONE) FailSqlite("Init");
    }
    if (own) RunInternal("COMMIT", "Init");
  } catch (...) {
    if (own && !sqlite3_get_autocommit(db_))
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

int TSqliteDatabase::AddAccount(const TAccount& account) {
  const std::string sql =
      "insert into EMAIL_ACCOUNTS (EMACC_USERID, EMACC_MAIL, EMACC_HOST, EMACC_USER, EMACC_PASS, "
      "EMACC_DELUSED) values (:userId, :mail, :host, :user, :password, :delUsed)";
  auto params = SQLParams(sql);
  params->ParamByName("userId").SetInteger(account.userId);
  params->ParamByName("mail").SetString(account.mail);
  params->ParamByName("host").SetString(account.host);
  params->ParamByName("user").SetString(account.user);
  params->ParamByName("password").SetString(account.password);
  params->ParamByName("delUsed").SetInteger(account.delUsed);
  if (!ExecSQLWithParams("AddAccount", sql, *params)) throw std::runtime_error(LastError);
  return static_cast<int>(sqlite3_last_insert_rowid(db_));
}

int TSqliteDatabase::AddDocument(const std::string& idText) {
  const std::string sql = "insert into DOCUMENTS (doc_idtxt) values (:idText)";
  auto params = SQLParams(sql);
  params->ParamByName("idText").SetString(idText);
  if (!ExecSQLWithParams("AddDocument", sql, *params)) throw std::runtime_error(LastError);
  return static_cast<int>(sqlite3_last_insert_rowid(db_));
}

TDataSet& TSqliteDatabase::OpenQuery(const std::string& name, const std::string& sql, int, int) {
  const std::string context = "OpenQuery " + Quoted(name);
  TResult result;
  try {
    sqlite3_stmt* statement = Prepare(sql, context);
    TUse use(statement);
    Bind(statement, nullptr, context);

    // The columns are read after the first step: a cached statement is
    // prepared again there when the schema changed, and "*" may then stand
    // for other columns.
    int rc = sqlite3_step(statement);
    const int columns = sqlite3_column_count(statement);
    result.columns = columns;
    for (int c = 0; c < columns; ++c) {
      result.names.push_back(FromDbText(sqlite3_column_name(statement, c)));
      result.byName.emplace(result.names.back(), c);  // the first of equal names wins
    }
    std::string& bytes = result.bytes;
    for (; rc == SQLITE_ROW; rc = sqlite3_step(statement)) {
      if (result.rows == INT_MAX) {
        LastError = context + ": more rows than a dataset can count";
        throw std::runtime_error(LastError);
      }
      const uint64_t rowStart = bytes.size();
      result.rowStarts.push_back(rowStart);
      for (int c = 0; c < columns; ++c) {
        const int type = sqlite3_column_type(statement, c);
        switch (type) {
          case SQLITE_INTEGER: {
            const int64_t v = sqlite3_column_int64(statement, c);
            bytes.append(reinterpret_cast<const char*>(&v), 8);
            break;
          }
          case SQLITE_FLOAT: {
            const double v = sqlite3_column_double(statement, c);
            bytes.append(reinterpret_cast<const char*>(&v), 8);
            break;
          }
          case SQLITE_TEXT: {
            const char* p = reinterpret_cast<const char*>(sqlite3_column_text(statement, c));
            AppendFromDbText(bytes,
                             std::string_view(p ? p : "", sqlite3_column_bytes(statement, c)));
            break;
          }
          case SQLITE_BLOB: {
            const char* p = static_cast<const char*>(sqlite3_column_blob(statement, c));
            if (p) bytes.append(p, sqlite3_column_bytes(statement, c));
            break;
          }
          default:
            break;
        }
        const uint64_t end = bytes.size() - rowStart;
        if (end > UINT32_MAX) {
          LastError = context + ": a row of more than 4 GB";
          throw std::runtime_error(LastError);
        }
        result.types.push_back(static_cast<uint8_t>(type));
        result.ends.push_back(static_cast<uint32_t>(end));
      }
      ++result.rows;
    }
    if (rc != SQLITE_DONE) FailSqlite(context);
  } catch (const std::bad_alloc&) {
    LastError = context + ": out of memory";
    throw std::runtime_error(LastError);
  }

  auto& slot = dataSets_[name];
  if (!slot) slot = std::make_unique<TSqliteDataSet>(name, &LastError);
  slot->Replace(std::move(result));
  return *slot;
}

bool TSqliteDatabase::ExecSQL(const std::string& name, const std::string& sql) {
  return Execute("ExecSQL " + Quoted(name), sql, nullptr);
}

bool TSqliteDatabase::ExecSQLWithParams(const std::string& name, const std::string& sql,
                                        TParams& params) {
  const std::string context = "ExecSQLWithParams " + Quoted(name);
  const auto* own = dynamic_cast<const TSqliteParams*>(&params);
  if (!own) {
    LastError = context + ": the parameters do not come from this manager";
    return false;
  }
  return Execute(context, sql, own);
}

bool TSqliteDatabase::Execute(const std::string& context, const std::string& sql,
                              const TSqliteParams* params) {
  try {
    sqlite3_stmt* statement = Prepare(sql, context);
    TUse use(statement);
    Bind(statement, params, context);
    Step(statement, context);
    return true;
  } catch (const std::bad_alloc&) {
    LastError = context + ": out of memory";
    return false;
  } catch (const std::exception&) {
    return false;  // LastError was set where it failed
  }
}

namespace {
const char* const kTraceProc = "PUTMAILTRACE";
}

TParams& TSqliteDatabase::ProcParams(const std::string& procName) {
  if (!EqualNoCase(procName, kTraceProc)) {
    LastError = "ProcParams: unknown procedure " + Quoted(procName);
    throw std::runtime_error(LastError);
  }
  if (!traceParams_)
    traceParams_ = std::make_unique<TSqliteParams>(
        std::vector<std::string>{"doc_id", "tomail", "acc_id", "tr_type", "res_pers", "M_BLOB"},
        errorSink_);
  traceParams_->ClearValues();
  return *traceParams_;
}

bool TSqliteDatabase::ExecProc(const std::string& procName, TParams& params) {
  const std::string context = "ExecProc " + Quoted(procName);
  if (!EqualNoCase(procName, kTraceProc)) {
    LastError = context + ": unknown procedure";
    return false;
  }
  const auto* own = dynamic_cast<const TSqliteParams*>(&params);
  if (!own) {
    LastError = context + ": the parameters do not come from this manager";
    return false;
  }
  return Execute(context,
                 "insert into MAIL_TRACES (doc_id, tomail, acc_id, tr_type, res_pers, M_BLOB) "
                 "values (:doc_id, :tomail, :acc_id, :tr_type, :res_pers, :M_BLOB)",
                 own);
}

std::unique_ptr<TParams> TSqliteDatabase::SQLParams(const std::string& sql) {
  return std::make_unique<TSqliteParams>(PlaceholderNames(sql), errorSink_);
}

bool TSqliteDatabase::StartTransaction() {
  try {
    RunInternal("BEGIN IMMEDIATE", "StartTransaction");
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void TSqliteDatabase::Commit(bool) {
  if (sqlite3_get_autocommit(db_)) return;
  RunInternal("COMMIT", "Commit");
}

void TSqliteDatabase::Rollback(bool) {
  if (sqlite3_get_autocommit(db_)) return;
  try {
    RunInternal("ROLLBACK", "Rollback");
  } catch (const std::exception&) {
    // LastError holds it; an error path must not be broken by a second throw.
  }
}

}  // namespace kelvor
