#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvor/DBBaseMan.h"

namespace kelvor {

// The mail list over a manager that reads results row by row
// (THostRowStream): it keeps the ids of the list's mails in the list's order,
// 4 bytes a mail, and reads the rows it is positioned on by their ids, a page
// at a time, through OpenQuery; a few pages stay read. Scan goes through the
// whole list in one pass of the keys query, for what the window counts,
// filters and sorts.
//
// Positioning never reads; reading a field does, and a page that cannot be
// read throws with the manager's error and leaves the list as it was. A row
// gone from the database since the list was opened reads as null.
class TPagedMailList final : public TDataSet {
 public:
  TPagedMailList(THostDatabase& database, THostRowStream& stream);
  ~TPagedMailList() override;
  TPagedMailList(const TPagedMailList&) = delete;
  TPagedMailList& operator=(const TPagedMailList&) = delete;

  // keysSql gives the list's rows in its order, with the columns a scan asks
  // for in place of its "%c", from keyColumns ("e.EML_ID, d.doc_idtxt"; a
  // column's field is its name after the dot); pageSql the rows the list
  // shows, for the ids put in place of its "%s"; listedSql is keysSql's
  // condition of a listed mail, kept for ListedSql. The fields are those of
  // pageSql, learnt here.
  void Open(std::string keysSql, const std::string& keyColumns, std::string pageSql,
            std::string listedSql = {});
  const std::string& ListedSql() const { return listedSql_; }
  // The listed mails' figures as the pass that made the list's rows met
  // them (the second text of TMailStore::ListSumsAndListed), once; none
  // where that pass has not run or met a value that is not a whole number.
  std::optional<std::string> TakeSums();

  // Calls visit for every row of the list, the list positioned on it and its
  // fields reading the keys query's row: the fields named, which are all a
  // pass reads (the others read null; the key columns' fields for none
  // named). The first scan after Open makes the list's rows; a later one
  // finds them by id, skips a mail that came since and gives a mail that went
  // as a null row, after the others.
  void Scan(const std::vector<std::string>& fields, const std::function<void(int record)>& visit);
  // Calls visit for each of the records (from 0, ascending), the list
  // positioned on it and its fields reading the mail's row as the database
  // holds it now (null for a mail gone), read by id a page at a time.
  void ReadRecords(const std::vector<int>& records, const std::function<void(int record)>& visit);
  // The id of a record (from 0), without reading.
  int32_t Id(int record) const { return ids_[record]; }

  void First() override;
  void Next() override;
  bool Eof() const override;
  bool IsEmpty() const override { return RecordCount() == 0; }
  int RecordCount() const override;
  int RecNo() const override { return RecordCount() == 0 ? 0 : current_ + 1; }
  void SetRecNo(int recNo) override;
  int FieldCount() const override { return static_cast<int>(names_.size()); }
  TField& FieldByName(const std::string& name) override;
  TField& Fields(int index) override;

 private:
  class TListField;
  struct TPage {
    int number = -1;
    TDataSet* rows = nullptr;
    uint64_t used = 0;
    std::vector<std::pair<int32_t, int>> recordOfId;  // sorted by id
  };
  static constexpr int kPageRows = 256;

  // What the first pass adds up, for TakeSums.
  struct TSums {
    int64_t count = 0, maxId = 0;
    std::array<int64_t, 2> sums{};  // seen, document
    std::array<bool, 2> summed{};
    bool whole = true;
  };
  void AddToSums(TDataSet& row, int32_t id);
  void EnsureScanned() const;
  void Meet(TDataSet& row, const std::function<void(int)>& visit, bool first,
            const std::vector<std::pair<int32_t, int>>& byId, std::vector<bool>& met);
  // The field of the current row that a list field reads; null for a null.
  TField* Source(int index);
  TPage& Page(int number);
  // Reads the rows of the ids (the database's own integers) into a slot.
  void Read(TPage& slot, const std::string& ids, int number);
  // Ends a scan or a read of records: the fields read the pages again.
  void EndVisits();
  [[noreturn]] void Fail(const std::string& message) const;

  THostDatabase& database_;
  THostRowStream& stream_;
  std::string keysSql_, listedSql_, pageSql_;
  // The key columns: field name and the column's text.
  std::vector<std::pair<std::string, std::string>> keyColumns_;
  std::vector<std::string> names_;
  int idField_ = -1;
  std::vector<int32_t> ids_;
  bool scanned_ = false;
  int current_ = 0;
  bool eof_ = true;
  // While a scan visits a row: the keys query's row and where each list
  // field is in it, or a null row for a mail the scan did not meet.
  TDataSet* scanRow_ = nullptr;
  std::vector<int> scanIndex_;
  // Where the keys row holds the summed fields (seen, document).
  std::array<int, 2> sumIndex_{};
  std::optional<TSums> sums_;
  bool nullRow_ = false;
  std::array<TPage, 4> pages_;
  uint64_t clock_ = 0;
  std::deque<TListField> fields_;
};

}  // namespace kelvor
