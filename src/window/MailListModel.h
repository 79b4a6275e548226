#pragma once

#include <QAbstractTableModel>
#include <QColor>
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kelvor/DBBaseMan.h"

namespace kelvor {

class TPagedMailList;

// One column of the mail grid: its component name, caption, the list field it
// shows and its width; hidden columns carry the keys and flags the commands
// and the row colouring read.
struct TMailColumn {
  const char* component;
  const char* caption;  // UTF-8
  const char* field;
  int width;
  bool hidden;
};

enum TMailColumnIndex {
  colFromMail,
  colFromName,
  colSubject,
  colTo,
  colDate,
  colAccountMail,
  colRegDoc,
  colSeen,
  colDocInserted,
  colUidl,
  colAccountId,
  colId,
  colCount
};

extern const std::array<TMailColumn, colCount> kMailColumns;

// The state colours of a row, shared with the legend.
inline const QColor kSeenColour{215, 228, 242};
inline const QColor kRegisteredColour{0, 128, 0};
inline const QColor kRefusedColour{255, 0, 0};

// A stored date as the Bulgarian locale writes it (dd.MM.yyyy HH:mm); empty
// for an undated mail, stored as day 0 (1899-12-30 00:00); any other text
// as it is.
QString DisplayDate(const std::string& stored);

// The text handler of the list's subject field: the subject's full text, for
// display and editing alike.
std::string SubjectGetText(const TField& field);

// The data source of the mail grid over the list dataset that the host's
// manager owns.
//
// Invariants: the dataset's current row is the grid's focused row (CurrentRow)
// whenever control is outside this class, although reading a cell positions
// the dataset on the cell's row for the time of the read; the row count and
// the field indexes are those of the dataset as it was when last bound, and
// change only through a TRebind, so the view never sees rows appear or vanish
// without a reset.
//
// Over a list read in pages (TPagedMailList) the passes over every row that
// counting, filtering, sorting and the twins need go through the list's own
// scan, one read of its keys; what the model keeps is a few integers a row.
class TMailListModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  explicit TMailListModel(QObject* parent = nullptr);

  // Spans the reopening of the list: the view is told the rows go before the
  // dataset changes and learns the new ones afterwards, also when the reopen
  // throws. Set(nullptr) keeps the dataset bound before.
  class TRebind {
   public:
    explicit TRebind(TMailListModel& model);
    ~TRebind();
    TRebind(const TRebind&) = delete;
    TRebind& operator=(const TRebind&) = delete;
    // A list read in pages is gone through here, so that a failure to read
    // it reaches the caller (the grid is then left empty).
    void Set(TDataSet* dataset);

   private:
    TMailListModel& model_;
    bool resolved_ = false;
  };

  void Unbind();
  TDataSet* DataSet() const { return dataset_; }

  // The rows shown are the list's mails whose subject, sender address or
  // sender name holds the search text, letter case aside (Cyrillic too);
  // every mail for an empty text. Takes effect at the next TRebind.
  void SetSearch(const QString& text) { search_ = text; }
  const QString& Search() const { return search_; }
  // The list's own order (newest first) for a column of -1.
  void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;
  int SortColumn() const { return sortColumn_; }
  // Of the list's mails: all of them, and the unread ones among those shown.
  int TotalRows() const { return total_; }
  int UnreadShown() const { return unreadShown_; }

  // The grid's values of a row, as the commands read them; a null reads as
  // "" and 0.
  std::string RowText(int row, int column) const;
  int RowInteger(int row, int column) const;
  // The row's state as its colour shows it: registered as a document, or
  // refused (a null flag counts as refused).
  bool RowRegistered(int row) const;
  bool RowRefused(int row) const;
  // The same letter (the same Message-ID) in another of the user's accounts:
  // that account's address, "" for none, and the text id of its document,
  // "" while it has none. A registered twin is preferred.
  struct TTwin {
    std::string accountMail, document;
  };
  TTwin RowTwin(int row) const;

  // The focused row follows the grid; -1 for none, which leaves the dataset
  // on its first row.
  void SetCurrentRow(int row);
  int CurrentRow() const { return currentRow_; }

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation,
                      int role = Qt::DisplayRole) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

 private:
  class TAtRow;
  // A mail with a Message-ID, as the pass over the list meets it.
  struct TLetter {
    size_t hash;
    int record, accountId;
  };
  void Resolve();
  // Every record once, the dataset on it; over a paged list the fields
  // named are all the pass reads.
  void ForEachRecord(const std::vector<std::string>& fields,
                     const std::function<void(int record)>& visit);
  std::vector<std::string> PassFields(bool letters, bool keys) const;
  // The records given (ascending), the dataset on each.
  void ForRecords(const std::vector<int>& records, const std::function<void(int record)>& visit);
  // The shown rows in their order, from the search and the sort column
  // (with keys); with letters, the pass also collects them for FindTwins.
  void Arrange(std::vector<TLetter>* letters, bool keys);
  void Order(std::vector<QString>& keys);
  void KeepShown(const std::vector<int>& before);
  void CollectLetter(int record, std::vector<TLetter>& letters) const;
  void KeepPossibleTwins(std::vector<TLetter>& letters);
  void FindTwins(std::vector<TLetter>& letters);
  bool Matches() const;
  QString SortKey(int column) const;
  int RecNo(int row) const { return order_[row] + 1; }
  // The field of a column on the dataset's current row; null when the list
  // lacks that field.
  TField* Field(int column) const;
  QVariant Background() const;
  QVariant Font() const;
  QVariant Display(int column) const;

  TDataSet* dataset_ = nullptr;
  TPagedMailList* paged_ = nullptr;
  int rows_ = 0;
  int total_ = 0;
  int unreadShown_ = 0;
  int currentRow_ = -1;
  // The dataset's record (from 0) of each shown row.
  std::vector<int> order_;
  // By dataset record; only the mails that have a twin.
  std::unordered_map<int, TTwin> twins_;
  QString search_;
  int sortColumn_ = -1;
  Qt::SortOrder sortOrder_ = Qt::AscendingOrder;
  std::array<int, colCount> fieldIndex_{};
  int messageIdIndex_ = -1;
};

}  // namespace kelvor
