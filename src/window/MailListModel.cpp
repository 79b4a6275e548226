#include "MailListModel.h"

#include <QFont>
#include <cctype>

#include "QtText.h"

namespace kelvor {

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

std::string SubjectGetText(const TField& field) {
  return field.AsString();
}

namespace {

bool SameName(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i]; ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  }
  return i == a.size() && !b[i];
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
    model_.dataset_->SetRecNo(row + 1);
  }
  ~TAtRow() {
    try {
      model_.dataset_->SetRecNo(model_.currentRow_ < 0 ? 1 : model_.currentRow_ + 1);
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

TMailListModel::TRebind::~TRebind() {
  // Whatever the reopen did, the view must learn the rows there are now.
  try {
    model_.Resolve();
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
  rows_ = 0;
  currentRow_ = -1;
  if (!dataset_) return;
  const int count = dataset_->FieldCount();
  for (int i = 0; i < count; ++i) {
    const std::string name = dataset_->Fields(i).FieldName();
    for (int c = 0; c < colCount; ++c) {
      if (fieldIndex_[c] < 0 && SameName(name, kMailColumns[c].field)) fieldIndex_[c] = i;
    }
  }
  rows_ = dataset_->RecordCount();
  if (rows_ > 0) currentRow_ = 0;
  dataset_->SetRecNo(1);
}

void TMailListModel::SetCurrentRow(int row) {
  if (!dataset_ || row >= rows_) return;
  currentRow_ = row;
  dataset_->SetRecNo(row < 0 ? 1 : row + 1);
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
  const TField* f = Field(column);
  if (!f) return QString();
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
    if (index.row() >= dataset_->RecordCount()) return {};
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
