#include "MailListModel.h"

#include <QDateTime>
#include <QFont>
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "Ascii.h"
#include "PagedMailList.h"
#include "QtText.h"

namespace kelvor {

// The columns' object names and their order are a contract: the tests and the
// hosts find a column by its name and by its place, and a user's saved header
// state is by place. A name stays as it is; a new column goes at the end.
const std::array<TMailColumn, colCount> kMailColumns = {{
    {"tblViewEML_FROM", "E-mail на изпращач", "EML_FROMMAIL", 135, false},
    {"cxgrdbclmnGrid1DBTableView1DBColumn3", "Име на изпращач", "EML_FROMNAME", 130, false},
    {"tblviwqEML_SUBJECT", "Относно", "EML_SUBJECT", 141, false},
    {"cxgrdbclmnGrid1DBTableView1DBColumn5", "До", "EML_TO", 79, false},
    {"cxgrdbclmnGrid1DBTableView1DBColumn6", "Изпратен на", "EML_DATE", 93, false},
    {"cxgrdbclmnGrid1DBTableView1DBColumn7", "Получен на е-mail", "EMACC_MAIL", 100, false},
    {"tblViewEML_RegDoc", "Заведен док.", "DOC_IDTXT", 116, false},
    {"cxgrdbclmnGrid1DBTableView1DBSeen", "", "EML_SEEN", 0, true},
    {"cxgrdbclmnGrid1DBTableView1DBDocInserted", "", "EML_DOCINSERTED", 0, true},
    {"tblViewEML_UIDL", "", "EML_UIDL", 0, true},
    {"tblViewEML_ACCOUNTID", "", "EML_ACCOUNTID", 0, true},
    {"tblViewEML_ID", "", "EML_ID", 0, true},
}};

QString DisplayDate(const std::string& stored) {
  const QString text = FromCp1251(stored);
  QDateTime at = QDateTime::fromString(text.left(19), QStringLiteral("yyyy-MM-dd HH:mm:ss"));
  if (!at.isValid()) at = QDateTime::fromString(text.left(19), Qt::ISODate);
  if (!at.isValid()) return text;
  if (at == QDateTime(QDate(1899, 12, 30), QTime(0, 0))) return QString();
  return at.toString(QStringLiteral("dd.MM.yyyy HH:mm"));
}

std::string SubjectGetText(const TField& field) {
  return field.AsString();
}

namespace {

bool SameName(const std::string& a, const char* b) {
  return AsciiEqualNoCase(a, b);
}

// A null counts as smaller than every number.
bool GreaterThanZero(const TField* f) {
  return f && !f->IsNull() && f->AsInteger() > 0;
}
bool LessThanZero(const TField* f) {
  return !f || f->IsNull() || f->AsInteger() < 0;
}

}  // namespace

// Positions the dataset on a row for one read and puts it back on the focused
// row afterwards.
class TMailListModel::TAtRow {
 public:
  TAtRow(const TMailListModel& model, int row) : model_(model) {
    model_.dataset_->SetRecNo(model_.RecNo(row));
  }
  ~TAtRow() {
    try {
      model_.dataset_->SetRecNo(model_.currentRow_ < 0 ? 1 : model_.RecNo(model_.currentRow_));
    } catch (...) {
      // The read's own error, if any, is the one that matters.
    }
  }

 private:
  const TMailListModel& model_;
};

TMailListModel::TMailListModel(QObject* parent) : QAbstractTableModel(parent) {
  setObjectName("dsMails");
  fieldIndex_.fill(-1);
}

TMailListModel::TRebind::TRebind(TMailListModel& model) : model_(model) {
  model_.beginResetModel();
}

void TMailListModel::TRebind::Set(TDataSet* dataset) {
  if (!dataset) return;
  model_.dataset_ = dataset;
  if (!dynamic_cast<TPagedMailList*>(dataset)) return;
  model_.Resolve();
  resolved_ = true;
}

TMailListModel::TRebind::~TRebind() {
  // Whatever the reopen did, the view must learn the rows there are now.
  try {
    if (!resolved_) model_.Resolve();
  } catch (...) {
    model_.dataset_ = nullptr;
    model_.Resolve();
  }
  model_.endResetModel();
}

void TMailListModel::Unbind() {
  beginResetModel();
  dataset_ = nullptr;
  Resolve();
  endResetModel();
}

void TMailListModel::Resolve() {
  fieldIndex_.fill(-1);
  messageIdIndex_ = -1;
  rows_ = total_ = unreadShown_ = 0;
  currentRow_ = -1;
  order_.clear();
  twins_.clear();
  paged_ = dynamic_cast<TPagedMailList*>(dataset_);
  if (!dataset_) return;
  const int count = dataset_->FieldCount();
  for (int i = 0; i < count; ++i) {
    const std::string name = dataset_->Fields(i).FieldName();
    for (int c = 0; c < colCount; ++c) {
      if (fieldIndex_[c] < 0 && SameName(name, kMailColumns[c].field)) fieldIndex_[c] = i;
    }
    if (SameName(name, "EML_MESSID")) messageIdIndex_ = i;
  }
  // The document column's text depends on the twins, found after the pass.
  const bool keysNow = sortColumn_ >= 0 && sortColumn_ != colRegDoc;
  std::vector<TLetter> letters;
  Arrange(&letters, keysNow);
  total_ = dataset_->RecordCount();
  FindTwins(letters);
  if (sortColumn_ >= 0 && !keysNow) Arrange(nullptr, true);
  rows_ = static_cast<int>(order_.size());
  if (rows_ > 0) currentRow_ = 0;
  dataset_->SetRecNo(rows_ > 0 ? RecNo(0) : 1);
}

std::vector<std::string> TMailListModel::PassFields(bool letters, bool keys) const {
  std::vector<std::string> fields = {"EML_ID", kMailColumns[colSeen].field};
  if (letters) fields.insert(fields.end(), {"EML_MESSID", kMailColumns[colAccountId].field});
  if (!search_.isEmpty()) {
    for (int column : {colSubject, colFromMail, colFromName})
      fields.push_back(kMailColumns[column].field);
  }
  if (keys) fields.push_back(kMailColumns[sortColumn_].field);
  // The document column's text shows the refusal and the twins too.
  if (keys && sortColumn_ == colRegDoc) fields.push_back(kMailColumns[colDocInserted].field);
  return fields;
}

void TMailListModel::ForEachRecord(const std::vector<std::string>& fields,
                                   const std::function<void(int)>& visit) {
  if (paged_) return paged_->Scan(fields, visit);
  const int records = dataset_->RecordCount();
  for (int record = 0; record < records; ++record) {
    dataset_->SetRecNo(record + 1);
    visit(record);
  }
}

void TMailListModel::CollectLetter(int record, std::vector<TLetter>& letters) const {
  if (messageIdIndex_ < 0) return;
  const std::string id = dataset_->Fields(messageIdIndex_).AsString();
  if (id.find_first_not_of(" \t") == std::string::npos) return;
  const TField* account = Field(colAccountId);
  letters.push_back({std::hash<std::string>{}(id), record, account ? account->AsInteger() : 0});
}

void TMailListModel::ForRecords(const std::vector<int>& records,
                                const std::function<void(int)>& visit) {
  if (paged_) return paged_->ReadRecords(records, visit);
  for (int record : records) {
    dataset_->SetRecNo(record + 1);
    visit(record);
  }
}

void TMailListModel::KeepPossibleTwins(std::vector<TLetter>& letters) {
  // A twin group holds a letter of an account other than the one with the
  // most letters: of that account only the letters whose hash such a letter
  // shares can be in one, and the sort that finds the groups goes through
  // the few instead of every mail.
  std::unordered_map<int, size_t> perAccount;
  for (const TLetter& letter : letters) ++perAccount[letter.accountId];
  if (perAccount.size() < 2) {
    letters.clear();
    return;
  }
  const int largest = std::max_element(perAccount.begin(), perAccount.end(), [](auto& a, auto& b) {
                        return a.second < b.second;
                      })->first;
  std::unordered_set<size_t> others;
  others.reserve(letters.size() - perAccount[largest]);
  for (const TLetter& letter : letters)
    if (letter.accountId != largest) others.insert(letter.hash);
  std::erase_if(letters, [&](const TLetter& letter) {
    return letter.accountId == largest && !others.count(letter.hash);
  });
}

void TMailListModel::FindTwins(std::vector<TLetter>& letters) {
  // Only the mails whose Message-ID's hash another account shares are read
  // again, for the exact id and what the twin shows.
  KeepPossibleTwins(letters);
  std::sort(letters.begin(), letters.end(), [](const TLetter& a, const TLetter& b) {
    return a.hash != b.hash ? a.hash < b.hash : a.record < b.record;
  });
  std::vector<std::pair<size_t, size_t>> groups;
  std::vector<int> records;
  for (size_t begin = 0, end; begin < letters.size(); begin = end) {
    bool accounts = false;
    for (end = begin + 1; end < letters.size() && letters[end].hash == letters[begin].hash; ++end)
      accounts = accounts || letters[end].accountId != letters[begin].accountId;
    if (!accounts) continue;
    groups.emplace_back(begin, end);
    for (size_t i = begin; i < end; ++i) records.push_back(letters[i].record);
  }
  struct TEntry {
    std::string messageId, accountMail, document;
  };
  std::unordered_map<int, TEntry> read;
  std::sort(records.begin(), records.end());
  ForRecords(records, [&](int record) {
    const TField* mail = Field(colAccountMail);
    const TField* document = Field(colRegDoc);
    read[record] = {
        dataset_->Fields(messageIdIndex_).AsString(), mail ? mail->AsString() : std::string(),
        GreaterThanZero(Field(colDocInserted)) && document ? document->AsString() : std::string()};
  });
  for (const auto& [begin, end] : groups) {
    for (size_t i = begin; i < end; ++i) {
      const TEntry& e = read[letters[i].record];
      for (size_t j = begin; j < end; ++j) {
        const TEntry& other = read[letters[j].record];
        if (letters[j].accountId == letters[i].accountId || other.messageId != e.messageId ||
            e.messageId.find_first_not_of(" \t") == std::string::npos)
          continue;
        TTwin& twin = twins_[letters[i].record];
        if (twin.accountMail.empty() || (twin.document.empty() && !other.document.empty()))
          twin = {other.accountMail, other.document};
      }
    }
  }
  letters.clear();
  letters.shrink_to_fit();
}

TMailListModel::TTwin TMailListModel::RowTwin(int row) const {
  if (!dataset_ || row < 0 || row >= rows_) return {};
  auto twin = twins_.find(order_[row]);
  return twin == twins_.end() ? TTwin() : twin->second;
}

bool TMailListModel::Matches() const {
  if (search_.isEmpty()) return true;
  for (int column : {colSubject, colFromMail, colFromName}) {
    const TField* f = Field(column);
    if (f && FromCp1251(f->AsString()).contains(search_, Qt::CaseInsensitive)) return true;
  }
  return false;
}

QString TMailListModel::SortKey(int column) const {
  if (column == colRegDoc) return Display(column).toString().toLower();
  const TField* f = Field(column);
  // The stored date text sorts as the dates do.
  return f ? FromCp1251(f->AsString()).toLower() : QString();
}

void TMailListModel::Arrange(std::vector<TLetter>* letters, bool keys) {
  order_.clear();
  unreadShown_ = 0;
  std::vector<QString> sortKeys;
  ForEachRecord(PassFields(letters != nullptr, keys), [&](int record) {
    if (letters) CollectLetter(record, *letters);
    if (!Matches()) return;
    order_.push_back(record);
    if (!GreaterThanZero(Field(colSeen))) ++unreadShown_;
    if (keys) sortKeys.push_back(SortKey(sortColumn_));
  });
  Order(sortKeys);
}

void TMailListModel::Order(std::vector<QString>& keys) {
  const bool listOrder = std::is_sorted(order_.begin(), order_.end());
  if (listOrder && keys.empty()) return;
  // Equal keys keep the list's order, newest first; a later pass over a
  // paged list meets its mails in the order the database gives now.
  std::vector<size_t> at(order_.size());
  for (size_t i = 0; i < at.size(); ++i) at[i] = i;
  if (!listOrder)
    std::sort(at.begin(), at.end(), [&](size_t a, size_t b) { return order_[a] < order_[b]; });
  if (!keys.empty()) {
    std::stable_sort(at.begin(), at.end(), [&](size_t a, size_t b) {
      return sortOrder_ == Qt::AscendingOrder ? keys[a] < keys[b] : keys[b] < keys[a];
    });
  }
  std::vector<int> sorted;
  sorted.reserve(at.size());
  for (size_t i : at) sorted.push_back(order_[i]);
  order_ = std::move(sorted);
}

void TMailListModel::KeepShown(const std::vector<int>& before) {
  // A sort moves rows and never adds or drops one, also where a paged list
  // read anew finds mails changed since it was opened.
  std::vector<char> wanted(total_, 0);
  for (int record : before) wanted[record] = 1;
  std::vector<int> kept;
  kept.reserve(before.size());
  for (int record : order_)
    if (wanted[record]) kept.push_back(record), wanted[record] = 0;
  for (int record : before)
    if (wanted[record]) kept.push_back(record);
  order_ = std::move(kept);
}

void TMailListModel::sort(int column, Qt::SortOrder order) {
  sortColumn_ = column >= 0 && column < colCount ? column : -1;
  sortOrder_ = order;
  if (!dataset_) return;
  emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
  // The selection and the focus follow their mails.
  const std::vector<int> before = order_;
  const int currentRecord = currentRow_ >= 0 ? order_[currentRow_] : -1;
  const int unreadBefore = unreadShown_;
  try {
    Arrange(nullptr, sortColumn_ >= 0);
  } catch (...) {
    order_ = before;
  }
  KeepShown(before);
  unreadShown_ = unreadBefore;
  std::vector<int> rowOf(total_, -1);
  for (size_t row = 0; row < order_.size(); ++row) rowOf[order_[row]] = static_cast<int>(row);
  const QModelIndexList old = persistentIndexList();
  QModelIndexList moved;
  for (const QModelIndex& index : old)
    moved.append(this->index(rowOf[before[index.row()]], index.column()));
  changePersistentIndexList(old, moved);
  currentRow_ = currentRecord >= 0 ? rowOf[currentRecord] : -1;
  try {
    dataset_->SetRecNo(currentRow_ < 0 ? 1 : RecNo(currentRow_));
  } catch (...) {
  }
  emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

void TMailListModel::SetCurrentRow(int row) {
  if (!dataset_ || row >= rows_) return;
  currentRow_ = row;
  dataset_->SetRecNo(row < 0 ? 1 : RecNo(row));
}

TField* TMailListModel::Field(int column) const {
  const int index = fieldIndex_[column];
  return index < 0 ? nullptr : &dataset_->Fields(index);
}

std::string TMailListModel::RowText(int row, int column) const {
  if (!dataset_ || row < 0 || row >= rows_) return {};
  TAtRow at(*this, row);
  const TField* f = Field(column);
  if (!f) return {};
  return column == colSubject ? SubjectGetText(*f) : f->AsString();
}

int TMailListModel::RowInteger(int row, int column) const {
  if (!dataset_ || row < 0 || row >= rows_) return 0;
  // Keeping the place over a reload asks every row's id.
  if (paged_ && column == colId) return paged_->Id(order_[row]);
  TAtRow at(*this, row);
  const TField* f = Field(column);
  return f ? f->AsInteger() : 0;
}

bool TMailListModel::RowRegistered(int row) const {
  if (!dataset_ || row < 0 || row >= rows_) return false;
  TAtRow at(*this, row);
  return GreaterThanZero(Field(colDocInserted));
}

bool TMailListModel::RowRefused(int row) const {
  if (!dataset_ || row < 0 || row >= rows_) return false;
  TAtRow at(*this, row);
  return LessThanZero(Field(colDocInserted));
}

int TMailListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : rows_;
}

int TMailListModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : colCount;
}

QVariant TMailListModel::Background() const {
  QVariant colour;
  if (GreaterThanZero(Field(colSeen))) colour = kSeenColour;
  const TField* inserted = Field(colDocInserted);
  if (GreaterThanZero(inserted)) colour = kRegisteredColour;
  if (LessThanZero(inserted)) colour = kRefusedColour;
  return colour;
}

QVariant TMailListModel::Font() const {
  // Unread mails stand out by more than the absence of the seen colour. Only
  // the weight is set, so the view's own font supplies the rest.
  if (GreaterThanZero(Field(colSeen))) return {};
  QFont bold;
  bold.setBold(true);
  return bold;
}

QVariant TMailListModel::Display(int column) const {
  if (column == colRegDoc && LessThanZero(Field(colDocInserted))) return Ui("Отказана регистрация");
  if (column == colRegDoc && !GreaterThanZero(Field(colDocInserted))) {
    // One letter sent to two of the user's addresses.
    auto found = twins_.find(dataset_->RecNo() - 1);
    if (found != twins_.end() && !found->second.accountMail.empty()) {
      const TTwin& twin = found->second;
      return twin.document.empty()
                 ? Ui("също в %1").arg(FromCp1251(twin.accountMail))
                 : Ui("заведено като %1 (%2)")
                       .arg(FromCp1251(twin.document), FromCp1251(twin.accountMail));
    }
  }
  const TField* f = Field(column);
  if (!f) return QString();
  if (column == colDate) return f->IsNull() ? QString() : DisplayDate(f->AsString());
  return FromCp1251(column == colSubject ? SubjectGetText(*f) : f->AsString());
}

QVariant TMailListModel::data(const QModelIndex& index, int role) const {
  if (!dataset_ || !index.isValid() || index.row() >= rows_) return {};
  if (role != Qt::DisplayRole && role != Qt::BackgroundRole && role != Qt::ToolTipRole &&
      role != Qt::FontRole)
    return {};
  // Painting runs inside the event loop, which no exception may cross; a cell
  // the manager cannot read stays blank.
  try {
    if (RecNo(index.row()) > dataset_->RecordCount()) return {};
    TAtRow at(*this, index.row());
    switch (role) {
      case Qt::BackgroundRole:
        return Background();
      case Qt::FontRole:
        return Font();
      default:
        // The tooltip is the whole text, for a cell too narrow to show it.
        return Display(index.column());
    }
  } catch (...) {
    return {};
  }
}

QVariant TMailListModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 ||
      section >= colCount)
    return QAbstractTableModel::headerData(section, orientation, role);
  return Ui(kMailColumns[section].caption);
}

Qt::ItemFlags TMailListModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

}  // namespace kelvor
