#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "HostText.h"
#include "kelvor/DBBaseMan.h"

namespace kelvor::hostdb {

enum class TCellType : uint8_t { Null, Integer, Float, Text, Blob };

// A result too big for a dataset; the manager puts its context before it.
struct TResultLimit : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A whole result, laid out for a grid of many rows: per cell one type byte
// and the end of its bytes within the row, per row where its bytes begin in
// one shared buffer. Integers and floats are kept as their 8 raw bytes, text
// already in Windows-1251.
class TResult {
 public:
  // Names in Windows-1251; the first of equal names wins a lookup.
  void AddColumn(std::string name);
  int Columns() const { return static_cast<int>(names_.size()); }
  int Rows() const { return rows_; }

  // A row is begun, then given one cell per column in order.
  void BeginRow();
  void AddNull() { EndCell(TCellType::Null); }
  void AddInteger(int64_t value);
  void AddFloat(double value);
  void AddText(std::string_view utf8);  // converted to Windows-1251
  void AddBlob(std::string_view bytes);
  // The rows go, the columns and the memory stay: a result read row by row
  // fills one row after another into the same object.
  void ClearRows();

 private:
  friend class TResultDataSet;
  void EndCell(TCellType type);

  int rows_ = 0;
  std::vector<std::string> names_;
  std::unordered_map<std::string, int, TNoCaseHash, TNoCaseEqual> byName_;
  std::vector<TCellType> types_;
  std::vector<uint32_t> ends_;
  std::vector<uint64_t> rowStarts_;
  std::string bytes_;
};

struct TCell {
  TCellType type = TCellType::Null;
  const char* data = nullptr;
  size_t size = 0;
};

class TResultDataSet;

class TResultField final : public TField {
 public:
  TResultField(const TResultDataSet& owner, int index) : owner_(owner), index_(index) {}
  std::string FieldName() const override;
  bool IsNull() const override;
  std::string AsString() const override;
  int AsInteger() const override;

 private:
  const TResultDataSet& owner_;
  int index_;
};

// The dataset of one statement name. Its object is reused by every query of
// that name, so a reference to it (and to its fields) stays valid for the
// manager's life and shows the latest result of that name.
class TResultDataSet final : public TDataSet {
 public:
  TResultDataSet(std::string name, std::string* lastError)
      : name_(std::move(name)), lastError_(lastError) {}

  void Replace(TResult&& result);
  // The result to fill in place, for a dataset of one row at a time (its
  // columns given by Replace); First puts the dataset on the row filled.
  TResult& Result() { return result_; }

  void First() override;
  void Next() override;
  bool Eof() const override { return eof_; }
  bool IsEmpty() const override { return result_.rows_ == 0; }
  int RecordCount() const override { return result_.rows_; }
  int RecNo() const override { return result_.rows_ == 0 ? 0 : current_ + 1; }
  void SetRecNo(int recNo) override;
  int FieldCount() const override { return result_.Columns(); }
  TField& FieldByName(const std::string& name) override;
  TField& Fields(int index) override;

  // The cell of the current row; NULL without rows.
  TCell Cell(int column) const;
  const std::string& ColumnName(int column) const;
  [[noreturn]] void Fail(const std::string& message) const;

 private:
  // A field of an earlier result of this name that the latest one lacks.
  [[noreturn]] void Gone(int column) const;

  std::string name_;
  std::string* lastError_;
  TResult result_;
  int current_ = 0;
  bool eof_ = true;
  // A deque, so that fields handed out stay where they are when a later
  // result has more columns.
  std::deque<TResultField> fields_;
};

// The datasets of a manager by statement name (names compared as given).
class TDataSets {
 public:
  explicit TDataSets(std::string* lastError) : lastError_(lastError) {}
  TDataSet& Store(const std::string& name, TResult&& result);

 private:
  std::string* lastError_;
  std::unordered_map<std::string, std::unique_ptr<TResultDataSet>> byName_;
};

}  // namespace kelvor::hostdb
