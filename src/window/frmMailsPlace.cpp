// The list's place over its reloads: the selection, the focused mail and
// the view kept by mail, the search, the count, and the poll that notices
// mail stored elsewhere.
#include <QCoreApplication>
#include <QItemSelectionModel>
#include <QLabel>
#include <QScrollBar>
#include <QTableView>
#include <QTimer>
#include <algorithm>
#include <exception>
#include <optional>
#include <unordered_set>
#include <utility>

#include "MailListModel.h"
#include "PagedMailList.h"
#include "QtText.h"
#include "frmMails.h"

namespace kelvor {

void TfrmMailClient::MailsChanged() {
  listStale = true;
  if (reloadPosted) return;
  reloadPosted = true;
  QTimer::singleShot(0, this, [this] {
    reloadPosted = false;
    // A command running reloads when it ends.
    if (listStale && !InCommand()) ReloadAsCommand();
  });
}

void TfrmMailClient::ReloadIfStale() {
  // An ended session's datasets are not the window's to touch.
  if (!listStale || !mailClient || mailClient->Busy() || mailClient->Abandoned()) return;
  listStale = false;
  // A hidden window reloads when it is shown.
  if (isVisible()) ReopenList();
}

void TfrmMailClient::ReopenList(int32_t focusMailId) {
  KeepPlace(
      [this] {
        TMailListModel::TRebind rebind(*model);
        ReadFiguresBeforeWholeList();
        mailList = mailClient->OpenMailList();
        rebind.Set(mailList);
      },
      focusMailId);
}

// A list read whole is compared with figures read before it: a mail stored
// in between is then listed, or makes the next figures differ. (A list read
// in pages brings its own figures from the pass that read it.)
void TfrmMailClient::ReadFiguresBeforeWholeList() {
  figuresBeforeList.reset();
  if (baselineRead || !Polls() || store->ReadsListInPages()) return;
  try {
    figuresBeforeList = ListSignature();
  } catch (const std::exception&) {
    figuresBeforeList = std::string();  // differs from any figures: the poll reloads
  }
}

void TfrmMailClient::KeepPlace(const std::function<void()>& rebind, int32_t focusMailId) {
  // By id: a reload must not move the selection, the focus or the view to
  // other mails.
  std::unordered_set<int32_t> selectedIds;
  for (int row : SelectedRows()) selectedIds.insert(model->RowInteger(row, colId));
  const int focusedRow = grid->currentIndex().row();
  const int32_t focusedId = focusedRow >= 0 ? model->RowInteger(focusedRow, colId) : 0;
  // A view at the very top stays there, over the mails that came.
  const int topRow = grid->rowAt(0);
  const int32_t topId = topRow > 0 ? model->RowInteger(topRow, colId) : 0;
  const int scrollValue = topRow > 0 ? grid->verticalScrollBar()->value() : 0;
  rebind();
  const int rows = model->rowCount();
  int focus = -1;
  QItemSelection kept;
  for (int row = 0; row < rows; ++row) {
    const int32_t id = model->RowInteger(row, colId);
    const bool wanted = focusMailId ? id == focusMailId : selectedIds.count(id) > 0;
    if (wanted) kept.select(model->index(row, 0), model->index(row, colCount - 1));
    if (id == (focusMailId ? focusMailId : focusedId) && id != 0) focus = row;
  }
  // A focused mail no longer listed leaves the focus at its place.
  if (focus < 0 && rows > 0) focus = std::clamp(focusedRow, 0, rows - 1);
  grid->selectionModel()->select(kept, QItemSelectionModel::ClearAndSelect);
  if (focus >= 0)
    grid->selectionModel()->setCurrentIndex(model->index(focus, 0), QItemSelectionModel::NoUpdate);
  RestoreScroll(topId, scrollValue);
  UpdateCount();
  // What the list now shows is what the poll compares with.
  const bool readBefore = std::exchange(baselineRead, false);
  try {
    if (Polls()) TakeBaseline(readBefore);
  } catch (const std::exception&) {
    listSignature.clear();
  }
}

void TfrmMailClient::TakeBaseline(bool readBefore) {
  auto* paged = dynamic_cast<TPagedMailList*>(model->DataSet());
  if (!paged) {
    const std::optional<std::string> before = std::exchange(figuresBeforeList, std::nullopt);
    // The poll read its figures just before it reloaded; a list not read
    // again (a new search over the same rows) keeps those of its read.
    if (readBefore) return;
    if (before) listSignature = *before;
    return;
  }
  // Figures the poll read before the reopen are safe: a change after them
  // differs from them.
  std::optional<std::string> listed = paged->TakeSums();
  if (readBefore) return;
  if (!listed) {
    listSignature = ListSignature();
    return;
  }
  // The poll's figures take a pass over every mail: they are read once the
  // list is shown, with the listed mails' own, which the pass that read the
  // list's keys met too. Where those differ, a mail changed in between and
  // the list is read again after the figures; so no change goes unseen.
  listSignature.clear();
  pendingListed = std::move(listed);
  pendingListedSql = paged->ListedSql();
}

void TfrmMailClient::CheckBaseline() {
  // Else the poll's next tick checks.
  if (!pendingListed || !PollMayRead()) return;
  const std::string listedThen = *std::exchange(pendingListed, std::nullopt);
  RunCommand([&] {
    const auto [signature, listedNow] =
        store->ListSumsAndListed(mailClient->AccountIds(), pendingListedSql);
    listSignature = signature;
    if (listedNow == listedThen) return;
    ReopenWithBaselineRead();
  });
}

void TfrmMailClient::StartPolling() {
  bool given = false;
  int seconds = qEnvironmentVariableIntValue(kListPollVariable, &given);
  if (!given) seconds = kListPollSeconds;
  if (seconds <= 0) return;
  pollTimer = new QTimer(this);
  pollTimer->setObjectName("tmrListPoll");
  pollTimer->setInterval(std::min(seconds, 24 * 3600) * 1000);  // a day at most: no overflow
  connect(pollTimer, &QTimer::timeout, this, &TfrmMailClient::PollList);
  pollTimer->start();
}

std::string TfrmMailClient::ListSignature() {
  return store->ListSums(mailClient->AccountIds());
}

bool TfrmMailClient::Polls() const {
  return pollTimer && store && mailClient && !mailClient->AccountIds().empty();
}

bool TfrmMailClient::PollMayRead() const {
  // Not over a command, a check or a dialog of one; the next tick comes.
  return Polls() && isVisible() && !InCommand() && !mailClient->Busy() &&
         !mailClient->Abandoned() && model->DataSet();
}

void TfrmMailClient::PollList() {
  if (!PollMayRead()) return;
  if (pendingListed) return CheckBaseline();
  RunCommand([this] {
    const std::string signature = ListSignature();
    if (signature == listSignature) return;
    listSignature = signature;
    ReopenWithBaselineRead();
  });
}

// The poll has just read the figures the reopened list is to be compared
// with: the reopen keeps them rather than reading them again after the list,
// when a mail stored in between would already be counted in them.
void TfrmMailClient::ReopenWithBaselineRead() {
  baselineRead = true;
  try {
    ReopenList();
  } catch (...) {
    baselineRead = false;
    throw;
  }
}

void TfrmMailClient::ApplySearch(const QString& text) {
  model->SetSearch(text);
  // Without a list, or while the client works on it, the next reload
  // applies the text.
  if (!model->DataSet() || (mailClient && mailClient->Busy())) return;
  KeepPlace([this] { TMailListModel::TRebind rebind(*model); }, 0);
}

void TfrmMailClient::UpdateCount() {
  lblCount->setText(Ui("Показани: %1 от %2, непрочетени: %3")
                        .arg(model->rowCount())
                        .arg(model->TotalRows())
                        .arg(model->UnreadShown()));
}

void TfrmMailClient::RestoreScroll(int32_t topId, int scrollValue) {
  grid->doItemsLayout();
  QScrollBar* bar = grid->verticalScrollBar();
  if (topId) {
    for (int row = 0; row < model->rowCount(); ++row) {
      if (model->RowInteger(row, colId) != topId) continue;
      grid->scrollTo(model->index(row, colFromMail), QAbstractItemView::PositionAtTop);
      return;
    }
  }
  bar->setValue(scrollValue);
}

// The mail below the last deleted one, else the one above the first.
int32_t TfrmMailClient::NextMailAfter(const std::vector<int>& rows) const {
  if (rows.empty()) return 0;
  const std::unordered_set<int> deleted(rows.begin(), rows.end());
  for (int row = rows.back() + 1; row < model->rowCount(); ++row) {
    if (!deleted.count(row)) return model->RowInteger(row, colId);
  }
  for (int row = rows.front() - 1; row >= 0; --row) {
    if (!deleted.count(row)) return model->RowInteger(row, colId);
  }
  return 0;
}

}  // namespace kelvor
