/*
 * Serves a mail list as a dataset while holding just the mails' ids in memory. Open stores the
 * query texts and learns the field names; the first Scan, started by the caller or by
 * EnsureScanned, then fills ids_ in list order. A field read goes through TListField to Source,
 * which takes the value from the row being visited, if there is one, and otherwise from a cached
 * page found by the current position. Scan and ReadRecords borrow that position and the scan
 * state, and EndVisits puts both back however they end.
 */
#include "PagedMailList.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include "Ascii.h"

namespace kelvor {

namespace {

// One query name for each slot of pages_: Read picks the name by the slot's index, so both arrays
// must have the same length.
constexpr const char* kPageNames[] = {"wqAllMsgPage1", "wqAllMsgPage2", "wqAllMsgPage3",
                                      "wqAllMsgPage4"};

int FindName(const std::vector<std::string>& names, std::string_view name) {
  for (size_t i = 0; i < names.size(); ++i)
    if (AsciiEqualNoCase(names[i], name)) return static_cast<int>(i);
  return -1;
}

// Only the first "%s" is replaced. A text without one makes replace throw std::out_of_range, since
// find then returns npos.
std::string WithIds(const std::string& sql, const std::string& ids) {
  std::string text = sql;
  text.replace(text.find("%s"), 2, ids);
  return text;
}

}  // namespace

// Holds an index and no value: each read asks Source again, so one field object follows the list
// as its position moves.
class TPagedMailList::TListField final : public TField {
 public:
  TListField(TPagedMailList& owner, int index) : owner_(owner), index_(index) {}
  std::string FieldName() const override { return owner_.names_[index_]; }
  bool IsNull() const override {
    const TField* f = owner_.Source(index_);
    return !f || f->IsNull();
  }
  std::string AsString() const override {
    const TField* f = owner_.Source(index_);
    return f ? f->AsString() : std::string();
  }
  int AsInteger() const override {
    const TField* f = owner_.Source(index_);
    return f ? f->AsInteger() : 0;
  }

 private:
  TPagedMailList& owner_;
  int index_;
};

TPagedMailList::TPagedMailList(THostDatabase& database, THostRowStream& stream)
    : database_(database), stream_(stream) {}

TPagedMailList::~TPagedMailList() = default;

void TPagedMailList::Open(std::string keysSql, const std::string& keyColumns, std::string pageSql,
                          std::string listedSql) {
  keysSql_ = std::move(keysSql);
  listedSql_ = std::move(listedSql);
  pageSql_ = std::move(pageSql);
  sums_.reset();
  keyColumns_.clear();
  for (size_t begin = 0; begin < keyColumns.size();) {
    // "e.EML_ID, d.doc_idtxt" gives the pairs (EML_ID, e.EML_ID) and (doc_idtxt, d.doc_idtxt): the
    // part after the last dot is matched against field names, the whole text goes into the SQL.
    size_t end = keyColumns.find(',', begin);
    if (end == std::string::npos) end = keyColumns.size();
    std::string column = keyColumns.substr(begin, end - begin);
    column.erase(0, column.find_first_not_of(' '));
    column.erase(column.find_last_not_of(' ') + 1);
    const size_t dot = column.rfind('.');
    keyColumns_.emplace_back(dot == std::string::npos ? column : column.substr(dot + 1), column);
    begin = end + 1;
  }
  ids_.clear();
  ids_.shrink_to_fit();
  scanned_ = false;
  current_ = 0;
  eof_ = true;
  // The cached pages belong to the previous list, and the query below reuses the first slot's
  // name, so no slot may still count as read.
  for (TPage& page : pages_) page = TPage();
  // No mail has a null id: the page of none gives the columns alone.
  TDataSet& columns = database_.OpenQuery(kPageNames[0], WithIds(pageSql_, "NULL"), 1, 0);
  names_.clear();
  for (int i = 0; i < columns.FieldCount(); ++i) names_.push_back(columns.Fields(i).FieldName());
  idField_ = FindName(names_, "EML_ID");
  if (idField_ < 0) Fail("the mail list has no field EML_ID");
  while (fields_.size() < names_.size()) fields_.emplace_back(*this, int(fields_.size()));
}

void TPagedMailList::Scan(const std::vector<std::string>& fields,
                          const std::function<void(int)>& visit) {
  // The first pass defines the records and their order; a later one only maps its rows onto them.
  const bool first = !scanned_;
  // Fewer columns, less for the database to sort.
  std::string columns;
  for (const auto& [name, text] : keyColumns_) {
    bool wanted = name == "EML_ID" || fields.empty();
    // The summed columns are added on the first pass even if the caller did not name them, because
    // Meet totals them there and nowhere else.
    for (const char* summed : {"EML_SEEN", "EML_DOCINSERTED"})
      wanted = wanted || (first && name == summed);
    for (const std::string& field : fields) wanted = wanted || AsciiEqualNoCase(field, name);
    if (wanted) columns += (columns.empty() ? "" : ", ") + text;
  }
  std::string sql = keysSql_;
  sql.replace(sql.find("%c"), 2, columns);
  if (first) sums_ = TSums();
  // A later scan finds its records by id.
  std::vector<std::pair<int32_t, int>> byId;
  std::vector<bool> met;
  if (!first) {
    byId.reserve(ids_.size());
    // Pairs of id and record, sorted by id, let Meet find a record by binary search instead of
    // walking the list for every row.
    for (size_t i = 0; i < ids_.size(); ++i) byId.emplace_back(ids_[i], int(i));
    std::sort(byId.begin(), byId.end());
    met.assign(ids_.size(), false);
  } else {
    ids_.clear();
  }
  // Reading the count inside the first scan gives the rows met so far.
  scanned_ = true;
  struct TSink : THostRowStream::TRowSink {
    std::function<void(TDataSet&)> row;
    void Row(TDataSet& ds) override { row(ds); }
  } sink;
  sink.row = [&](TDataSet& row) { Meet(row, visit, first, byId, met); };
  // Declared outside the try block, so on a failure its destructor runs after the catch block and
  // EndVisits sees the ids already cleared.
  struct TEnd {
    TPagedMailList& list;
    ~TEnd() { list.EndVisits(); }
  } end{*this};
  try {
    stream_.StreamQuery("wqAllMsg", sql, sink);
  } catch (...) {
    // A first pass that broke off leaves only part of the list, so it is forgotten and the next
    // access scans again. A failed later pass keeps the ids, which are still complete.
    if (first) {
      ids_.clear();
      scanned_ = false;
      sums_.reset();
    }
    throw;
  }
  scanRow_ = nullptr;
  nullRow_ = true;
  // On a first pass met is empty and this loop does nothing. On a later one it visits the records
  // no row arrived for, with nullRow_ making every field null.
  for (size_t record = 0; record < met.size(); ++record) {
    if (met[record]) continue;
    current_ = int(record);
    if (visit) visit(int(record));
  }
}

// Clearing scanIndex_ matters as much as dropping the row: Meet takes an empty one as the sign to
// look up the columns of a new query.
void TPagedMailList::EndVisits() {
  scanRow_ = nullptr;
  nullRow_ = false;
  scanIndex_.clear();
  current_ = 0;
  eof_ = ids_.empty();
}

// The records index ids_ directly and no scan is started here, so the list must have been scanned
// before.
void TPagedMailList::ReadRecords(const std::vector<int>& records,
                                 const std::function<void(int)>& visit) {
  struct TEnd {
    TPagedMailList& list;
    ~TEnd() { list.EndVisits(); }
  } end{*this};
  // The last slot holds the batch, and then no page.
  TPage& slot = pages_.back();
  // 600 records are read as batches of 256, 256 and 88.
  for (size_t begin = 0; begin < records.size(); begin += kPageRows) {
    const size_t end = std::min(records.size(), begin + kPageRows);
    std::string ids;
    for (size_t i = begin; i < end; ++i)
      ids += (ids.empty() ? "" : ",") + std::to_string(ids_[records[i]]);
    // The number -1 keeps Page from ever finding this batch as a page of the list, and leaves the
    // slot among the first to be reused.
    Read(slot, ids, -1);
    // These rows come from pageSql_, as names_ does, so each list field sits at its own index.
    scanIndex_.resize(names_.size());
    for (size_t i = 0; i < scanIndex_.size(); ++i) scanIndex_[i] = static_cast<int>(i);
    for (size_t i = begin; i < end; ++i) {
      current_ = records[i];
      // Record numbers in a dataset start at 1, so the pair (id, 0) sorts just before any entry
      // with that id and the search lands on the first of them.
      auto at = std::lower_bound(slot.recordOfId.begin(), slot.recordOfId.end(),
                                 std::make_pair(ids_[current_], 0));
      const bool found = at != slot.recordOfId.end() && at->first == ids_[current_];
      if (found) slot.rows->SetRecNo(at->second);
      scanRow_ = found && slot.rows->FieldCount() == FieldCount() ? slot.rows : nullptr;
      // Either scanRow_ or nullRow_ is set during a visit, so Source never gets as far as Page,
      // which could overwrite the slot being read.
      nullRow_ = !scanRow_;
      visit(current_);
    }
  }
}

void TPagedMailList::Meet(TDataSet& row, const std::function<void(int)>& visit, bool first,
                          const std::vector<std::pair<int32_t, int>>& byId,
                          std::vector<bool>& met) {
  // Done at the first row of a pass, as the columns differ with the fields asked for. A list field
  // the keys query lacks gets -1 and reads as null.
  if (scanIndex_.empty()) {
    std::vector<std::string> rowNames;
    for (int i = 0; i < row.FieldCount(); ++i) rowNames.push_back(row.Fields(i).FieldName());
    for (const std::string& name : names_) scanIndex_.push_back(FindName(rowNames, name));
    if (scanIndex_[idField_] < 0) Fail("the mail list's keys have no field EML_ID");
    const char* summed[] = {"EML_SEEN", "EML_DOCINSERTED"};
    for (size_t i = 0; i < sumIndex_.size(); ++i) sumIndex_[i] = FindName(rowNames, summed[i]);
  }
  const int32_t id = row.Fields(scanIndex_[idField_]).AsInteger();
  if (first && sums_) AddToSums(row, id);
  int record;
  if (first) {
    record = static_cast<int>(ids_.size());
    ids_.push_back(id);
  } else {
    auto at = std::lower_bound(byId.begin(), byId.end(), std::make_pair(id, 0));
    // Skips a mail that is not in the list, and a further row for a record already met, so no
    // record is visited twice.
    if (at == byId.end() || at->first != id || met[at->second]) return;
    record = at->second;
    met[record] = true;
  }
  if (!visit) return;
  scanRow_ = &row;
  current_ = record;
  visit(record);
  scanRow_ = nullptr;
}

void TPagedMailList::AddToSums(TDataSet& row, int32_t id) {
  TSums& sums = *sums_;
  // The first row sets the maximum outright, so the initial 0 never competes with an id.
  sums.maxId = sums.count++ == 0 ? id : std::max<int64_t>(sums.maxId, id);
  for (size_t i = 0; i < sumIndex_.size(); ++i) {
    if (sumIndex_[i] < 0) {
      sums.whole = false;
      continue;
    }
    TField& field = row.Fields(sumIndex_[i]);
    if (field.IsNull()) continue;
    // The database adds up what it holds; a value read as a number here
    // that is not one there would make other sums.
    const std::string text = field.AsString();
    int64_t value = 0;
    // The whole text must parse: "12" counts, while "12.5" stops at the dot and clears whole,
    // after which TakeSums gives nothing.
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || parsed.ec != std::errc() || parsed.ptr != text.data() + text.size())
      sums.whole = false;
    sums.sums[i] += value;
    sums.summed[i] = true;
  }
}

// Three mails with highest id 17, a seen sum of 2 and no document values give "3|17|2||"; an empty
// list gives "0||||". Taking the figures drops them, so a second call returns nothing until a new
// first pass.
std::optional<std::string> TPagedMailList::TakeSums() {
  if (!sums_ || !sums_->whole || !scanned_) return std::nullopt;
  const TSums sums = *sums_;
  sums_.reset();
  // As the database writes count, max(EML_ID) and the two sums: a null,
  // for no mail or no value, as nothing.
  std::string text = std::to_string(sums.count) + "|";
  text += (sums.count ? std::to_string(sums.maxId) : "") + "|";
  for (size_t i = 0; i < sums.sums.size(); ++i)
    text += (sums.summed[i] ? std::to_string(sums.sums[i]) : "") + "|";
  return text;
}

void TPagedMailList::EnsureScanned() const {
  // Read lazily, so that the window's own pass is the only one.
  if (!scanned_) const_cast<TPagedMailList*>(this)->Scan({"EML_ID"}, {});
}

int TPagedMailList::RecordCount() const {
  EnsureScanned();
  return static_cast<int>(ids_.size());
}

bool TPagedMailList::Eof() const {
  EnsureScanned();
  return eof_;
}

void TPagedMailList::First() {
  EnsureScanned();
  current_ = 0;
  eof_ = ids_.empty();
}

// Moving past the end sets only eof_; the position stays on the last record, whose fields can
// still be read.
void TPagedMailList::Next() {
  EnsureScanned();
  if (current_ + 1 < static_cast<int>(ids_.size()))
    ++current_;
  else
    eof_ = true;
}

void TPagedMailList::SetRecNo(int recNo) {
  const int rows = RecordCount();
  if (rows == 0) return;
  // Numbers from 1 outside the list are pulled to its ends: with 10 rows, 0 selects the first and
  // 99 the last.
  current_ = std::clamp(recNo, 1, rows) - 1;
  eof_ = false;
}

TField& TPagedMailList::FieldByName(const std::string& name) {
  const int index = FindName(names_, name);
  if (index < 0) Fail("field \"" + name + "\" not found in the mail list");
  return fields_[index];
}

TField& TPagedMailList::Fields(int index) {
  if (index < 0 || index >= FieldCount())
    Fail("field index " + std::to_string(index) + " out of range in the mail list");
  return fields_[index];
}

// The order of the tests decides where a value comes from: a null row first, then the visited row,
// and only then a page, which may run a query.
TField* TPagedMailList::Source(int index) {
  if (nullRow_) return nullptr;
  if (scanRow_) return scanIndex_[index] < 0 ? nullptr : &scanRow_->Fields(scanIndex_[index]);
  if (RecordCount() == 0) return nullptr;
  // Record 600 lies on page 2, which covers records 512 to 767.
  TPage& page = Page(current_ / kPageRows);
  const int32_t id = ids_[current_];
  auto at = std::lower_bound(page.recordOfId.begin(), page.recordOfId.end(), std::make_pair(id, 0));
  if (at == page.recordOfId.end() || at->first != id) return nullptr;
  // The rows of a page come in whatever order the query gives, so the row is found by id and not
  // by its offset in the page.
  page.rows->SetRecNo(at->second);
  return index < page.rows->FieldCount() ? &page.rows->Fields(index) : nullptr;
}

// Keeps the most recently used pages: clock_ rises with every call, and the slot with the lowest
// stamp is replaced. Unread slots hold 0 and so go first.
TPagedMailList::TPage& TPagedMailList::Page(int number) {
  ++clock_;
  for (TPage& page : pages_) {
    if (page.number != number) continue;
    page.used = clock_;
    return page;
  }
  auto slot = std::min_element(pages_.begin(), pages_.end(),
                               [](const TPage& a, const TPage& b) { return a.used < b.used; });
  std::string ids;
  const size_t end = std::min(ids_.size(), size_t(number + 1) * kPageRows);
  for (size_t i = size_t(number) * kPageRows; i < end; ++i)
    ids += (ids.empty() ? "" : ",") + std::to_string(ids_[i]);
  Read(*slot, ids, number);
  return *slot;
}

void TPagedMailList::Read(TPage& slot, const std::string& ids, int number) {
  // A failed read leaves the slot empty: its name's dataset may hold the
  // previous page, or nothing.
  slot.number = -1;
  slot.used = 0;
  slot.recordOfId.clear();
  // The slot's index is taken from its address, so slot must be an element of pages_.
  const size_t name = &slot - pages_.data();
  TDataSet& rows = database_.OpenQuery(kPageNames[name], WithIds(pageSql_, ids), 1, 0);
  const int count = rows.RecordCount();
  for (int rec = 1; rec <= count; ++rec) {
    rows.SetRecNo(rec);
    slot.recordOfId.emplace_back(rows.Fields(idField_).AsInteger(), rec);
  }
  std::sort(slot.recordOfId.begin(), slot.recordOfId.end());
  // The slot is marked as read only after the query and the id index have succeeded, so an
  // exception above leaves it unused.
  slot.rows = &rows;
  slot.number = number;
  slot.used = number < 0 ? 0 : clock_;
}

// The message is also put in the database's LastError, so it can be read there as well as from the
// exception.
void TPagedMailList::Fail(const std::string& message) const {
  database_.LastError = message;
  throw std::runtime_error(message);
}

}  // namespace kelvor
