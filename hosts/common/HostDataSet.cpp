/*
 * Keeps a query result in flat shared buffers and reads its cells back by offset. A result is
 * filled by AddColumn, then BeginRow and one Add call per column; Store moves it into the dataset
 * of its name. Fields hold only an owner and a column index and fetch the cell on every read, so
 * moving the cursor or replacing the result changes what they show. Dataset and field errors go
 * through Fail, which sets the shared error text before it throws.
 */
#include "HostDataSet.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>

namespace kelvor::hostdb {

// ---- results -------------------------------------------------------------

void TResult::AddColumn(std::string name) {
  // Runs before names_ grows, while Columns() is still the new column's index; emplace leaves the
  // entry of an earlier equal name alone.
  byName_.emplace(name, Columns());
  names_.push_back(std::move(name));
}

void TResult::BeginRow() {
  if (rows_ == INT_MAX) throw TResultLimit("more rows than a dataset can count");
  rowStarts_.push_back(bytes_.size());
  ++rows_;
}

void TResult::ClearRows() {
  rows_ = 0;
  types_.clear();
  ends_.clear();
  rowStarts_.clear();
  bytes_.clear();
}

void TResult::AddInteger(int64_t value) {
  bytes_.append(reinterpret_cast<const char*>(&value), 8);
  EndCell(TCellType::Integer);
}

void TResult::AddFloat(double value) {
  bytes_.append(reinterpret_cast<const char*>(&value), 8);
  EndCell(TCellType::Float);
}

void TResult::AddText(std::string_view utf8) {
  AppendFromDbText(bytes_, utf8);
  EndCell(TCellType::Text);
}

void TResult::AddBlob(std::string_view bytes) {
  bytes_.append(bytes);
  EndCell(TCellType::Blob);
}

void TResult::EndCell(TCellType type) {
  // Ends count from the row's start: an integer followed by "abc" gives 8 and 11, and a NULL
  // repeats the end before it. BeginRow must have run, or there is no row start to read.
  const uint64_t end = bytes_.size() - rowStarts_.back();
  if (end > UINT32_MAX) throw TResultLimit("a row of more than 4 GB");
  types_.push_back(type);
  ends_.push_back(static_cast<uint32_t>(end));
}

// ---- datasets ------------------------------------------------------------

void TResultDataSet::Replace(TResult&& result) {
  result_ = std::move(result);
  // Fields are only added: after a result with fewer columns the surplus ones remain, and reading
  // them ends in Gone.
  while (static_cast<int>(fields_.size()) < result_.Columns())
    fields_.emplace_back(*this, static_cast<int>(fields_.size()));
  First();
}

void TResultDataSet::First() {
  current_ = 0;
  eof_ = result_.rows_ == 0;
}

void TResultDataSet::Next() {
  // On the last row only eof_ changes, so the fields still show that row after a loop has ended.
  if (current_ + 1 < result_.rows_)
    ++current_;
  else
    eof_ = true;
}

void TResultDataSet::SetRecNo(int recNo) {
  if (result_.rows_ == 0) return;
  // Record numbers start at 1 and are clamped: of 5 rows, 0 selects the first, 3 the third and 9
  // the last.
  current_ = recNo < 1 ? 0 : (recNo > result_.rows_ ? result_.rows_ - 1 : recNo - 1);
  eof_ = false;
}

TField& TResultDataSet::FieldByName(const std::string& name) {
  auto it = result_.byName_.find(name);
  if (it == result_.byName_.end())
    Fail("field " + Quoted(name) + " not found in dataset " + Quoted(name_));
  return fields_[it->second];
}

TField& TResultDataSet::Fields(int index) {
  // Checked against the result, not fields_, which may still hold more fields from an earlier,
  // wider result.
  if (index < 0 || index >= result_.Columns())
    Fail("field index " + std::to_string(index) + " out of range in dataset " + Quoted(name_));
  return fields_[index];
}

TCell TResultDataSet::Cell(int column) const {
  if (column >= result_.Columns()) Gone(column);
  TCell cell;
  if (result_.rows_ == 0) return cell;
  // Types and ends lie row after row, so with 3 columns the cell in row index 2, column 1 is at 7.
  // This holds only if every row got exactly one cell per column.
  const size_t at = static_cast<size_t>(current_) * result_.Columns() + column;
  // The first column starts at 0; the entry before it belongs to the previous row.
  const uint32_t begin = column == 0 ? 0 : result_.ends_[at - 1];
  cell.type = result_.types_[at];
  // Points into the result's buffer, so the cell must be used before the result is changed or
  // replaced.
  cell.data = result_.bytes_.data() + result_.rowStarts_[current_] + begin;
  cell.size = result_.ends_[at] - begin;
  return cell;
}

const std::string& TResultDataSet::ColumnName(int column) const {
  if (column >= result_.Columns()) Gone(column);
  return result_.names_[column];
}

void TResultDataSet::Gone(int column) const {
  Fail("field " + std::to_string(column) + " is gone from dataset " + Quoted(name_) +
       ": it was run again with fewer fields");
}

void TResultDataSet::Fail(const std::string& message) const {
  *lastError_ = message;
  throw std::runtime_error(message);
}

// ---- fields --------------------------------------------------------------

std::string TResultField::FieldName() const {
  return owner_.ColumnName(index_);
}

bool TResultField::IsNull() const {
  return owner_.Cell(index_).type == TCellType::Null;
}

std::string TResultField::AsString() const {
  const TCell cell = owner_.Cell(index_);
  switch (cell.type) {
    case TCellType::Integer: {
      int64_t v;
      // Cells are packed without padding, so the number may be unaligned and has to be copied out.
      std::memcpy(&v, cell.data, 8);
      return std::to_string(v);
    }
    case TCellType::Float: {
      double v;
      std::memcpy(&v, cell.data, 8);
      char text[32];
      // Gives the shortest text that reads back as the same double, at most 24 characters,
      // whatever the locale.
      auto result = std::to_chars(text, text + sizeof text, v);
      return std::string(text, result.ptr);
    }
    case TCellType::Null:
      return {};
    default:
      return std::string(cell.data, cell.size);
  }
}

int TResultField::AsInteger() const {
  const TCell cell = owner_.Cell(index_);
  int64_t v = 0;
  switch (cell.type) {
    case TCellType::Null:
      return 0;
    case TCellType::Integer:
      std::memcpy(&v, cell.data, 8);
      break;
    case TCellType::Float: {
      double d;
      std::memcpy(&d, cell.data, 8);
      // Written as a negation so that a NaN, which fails every comparison, is refused too; an
      // infinity fails the range. 3.0 passes, 3.5 does not.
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
      // from_chars takes a minus sign but no plus.
      if (b < e && *first == '+') ++first;
      auto parsed = std::from_chars(first, text.data() + e, v);
      // The parse must end exactly at the trimmed end: " 42 " gives 42, while "42a" stops early
      // and fails.
      if (b == e || parsed.ec == std::errc::invalid_argument || parsed.ptr != text.data() + e)
        owner_.Fail("field " + Quoted(FieldName()) + ": \"" + std::string(text.substr(0, 40)) +
                    "\" is not a whole number");
      // On overflow from_chars leaves v unchanged at 0, so a value is set that the range check
      // below refuses, for either sign.
      if (parsed.ec == std::errc::result_out_of_range) v = INT64_MAX;
    }
  }
  if (v < INT_MIN || v > INT_MAX)
    owner_.Fail("field " + Quoted(FieldName()) + ": " + AsString() +
                " does not fit a 32-bit integer");
  return static_cast<int>(v);
}

// ---- the datasets of a manager -------------------------------------------

TDataSet& TDataSets::Store(const std::string& name, TResult&& result) {
  auto& slot = byName_[name];
  if (!slot) slot = std::make_unique<TResultDataSet>(name, lastError_);
  slot->Replace(std::move(result));
  return *slot;
}

}  // namespace kelvor::hostdb
