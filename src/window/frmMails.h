#pragma once

#include <QElapsedTimer>
#include <QWidget>
#include <QWindow>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KelMailClient.h"
#include "MailStore.h"
#include "UserMessages.h"
#include "kelvor/DBBaseMan.h"
#include "kelvor/KelvorMailClient.h"

class QAbstractButton;
class QCheckBox;
class QLabel;
class QLineEdit;
class QMenu;
class QProgressBar;
class QPushButton;
class QTableView;
class QTimer;
class QToolButton;

namespace kelvor {

class TMailListModel;

// The mail list window. Created hidden by LoadMailDLL; closing it only hides
// it; UnloadMailDLL detaches and destroys it.
//
// Every command runs inside a Qt event handler: an error that leaves a client
// operation ends the command and is shown to the user, and never reaches the
// event loop.
class TfrmMailClient : public QWidget {
  Q_OBJECT

 public:
  explicit TfrmMailClient(TUserMessages& messages, QWidget* parent = nullptr);
  // A client still attached must still exist: its hooks are cleared.
  ~TfrmMailClient() override;

  void AttachClient(TMailClient* client, THostDatabase* database, int32_t userId);
  // Unbinds the list from the client and its dataset; expects a client.
  void DetachClient();
  // ChooseMail: the mode's buttons, then show (which loads the list) or,
  // when already visible, raise without reloading.
  void ChooseMode(int32_t mode);
  // The host's application window (an X11 window id, 0 for none) becomes the
  // transient parent of this window and its dialogs where the platform
  // allows it.
  void SetOwnerWindow(uint32_t appWindow);
  QWindow* OwnerWindow() const { return owner_.get(); }

  TMailSelectedProc mailSelectedProc = nullptr;

  // Whether a command of the window is running (the host callback included),
  // and what runs each time the outermost one has returned: the session ends
  // there when the host unloaded the library meanwhile.
  bool InCommand() const { return commandDepth > 0; }
  std::function<void()> commandsDone;

  // Opens a downloaded message with the program the desktop associates with
  // it (OpenWithDesktop); tests put a recorder here.
  std::function<void(const std::string& path)> openFile;
  // Hands the file to the desktop's opener and tells the user, with the
  // file's path, when it reports that nothing could open the file.
  void OpenWithDesktop(const std::string& path);

  // While the window is visible, a light query every so many seconds tells
  // whether the stored mails changed (another check, another workstation),
  // and the list is reloaded when they did; no server is asked. The host
  // sets kListPollVariable to 0 before LoadMailDLL to turn it off, or to
  // other seconds.
  static constexpr const char* kListPollVariable = "KELVOR_LIST_POLL";
  static constexpr int kListPollSeconds = 30;
  void PollList();

  // Below this the bottom bar would be cut.
  static constexpr int kMinimumWidth = 849;
  static constexpr int kMinimumHeight = 260;

  // The commands, as their buttons and menu items run them. Errors escape
  // these; the buttons' handlers catch them.
  void FormShow();
  // The bntCheck button, and what follows a clear filter, a delete and a
  // preview of a mail gone from the server: every account checked, then the
  // list reloaded; focusMailId, when listed, becomes the one selected and
  // focused row.
  void CheckAndReload(int32_t focusMailId = 0);
  void btnClearFilterClick();
  void tbbtnDelClick();
  void btnPreviewClick();
  void PreviewMail(const std::string& uidl, int32_t accountId, int32_t mailId);
  void Choose(int32_t documentKind, int32_t tag);
  void btnRejMailClick();
  void SendRefusalTrace(const std::string& toMail, int32_t accountId, const std::string& text);
  void btnChooseClick();
  void ReadCurrentMail();

  // The selected grid rows in list order.
  std::vector<int> SelectedRows() const;

  TMailClient* MailClient() const { return mailClient; }
  TDataSet* MailList() const { return mailList; }
  TMailListModel& Model() const { return *model; }
  QTableView& Grid() const { return *grid; }
  const std::string& CurSubject() const { return curSubject; }
  const std::string& CurFromMail() const { return curFromMail; }
  const std::string& CurFromName() const { return curFromName; }
  int32_t CurMailId() const { return curMailId; }

 protected:
  void showEvent(QShowEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  class TProgressBarHook;
  class TLabelTextHook;

  void BuildLayout();
  QWidget* BuildLegendAndFilter();
  QWidget* BuildProgress();
  QWidget* BuildGrid();
  QWidget* BuildButtons();
  void BuildSplitMenus();
  void Wire();
  // Runs a command from an event handler: an error ends it and is shown.
  // Refused, silently, while the client is busy. While a command runs, the
  // user's input to this window is dropped: it was aimed at the list as it
  // was before the command. The outermost one ends with the reload of a
  // list that changed meanwhile.
  void RunCommand(const std::function<void()>& command);
  // Runs what is no command of the client's (typing in the search box, the
  // focus moving, a report to the user) from an event handler, also while
  // the client is busy and without dropping input: an error ends it and is
  // shown.
  void RunShowingErrors(const std::function<void()>& command);
  // What the two share; isCommand: RunCommand's refusal and dropped input.
  void RunHandler(const std::function<void()>& command, bool isCommand);
  // An empty command, for what its end does: the reload of a stale list.
  void ReloadAsCommand();
  bool DropsInput(QObject* watched, QEvent* event) const;
  // Enter presses a focused button; F4 and Alt+Down open a split button's
  // menu. True when the key was used.
  bool ButtonKey(QAbstractButton& button, const QKeyEvent& key);
  // The commands of the bottom bar that the mode shows, as a menu.
  void ShowGridMenu(const QPoint& at);
  // While a command of the window waits for a server: the window repaints
  // and shows progress (its input is dropped meanwhile).
  void NetworkWait();
  // A stored mail changed: the list is reloaded once the command that
  // changed it has ended, or at once when none runs.
  void MailsChanged();
  void ReloadIfStale();
  // OpenMailList into the grid; the old binding stays when none comes back.
  // The selection, the focused mail and the mail at the top of the view are
  // kept where they are still listed.
  void ReopenList(int32_t focusMailId = 0);
  // Runs rebind, which resets the grid's rows, keeping the place as above.
  void KeepPlace(const std::function<void()>& rebind, int32_t focusMailId);
  // The search box: the rows shown change as the user types.
  void ApplySearch(const QString& text);
  void UpdateCount();
  void StartPolling();
  // What the poll compares: the count and sums of the user's stored mails.
  std::string ListSignature();
  // After a reload: the figures the poll compares with from now on; read
  // before says the poll read them just before it reloaded.
  void TakeBaseline(bool readBefore);
  // Reads the figures a reload left for after the list was shown.
  void CheckBaseline();
  void ReadFiguresBeforeWholeList();
  // The list is polled: a timer, a store and accounts to poll.
  bool Polls() const;
  // The poll may read now: it polls, and the window is shown and idle.
  bool PollMayRead() const;
  void ReopenWithBaselineRead();
  void RestoreScroll(int32_t topId, int scrollValue);
  // A mail already registered or refused is acted on only when the user
  // says so; false to stop.
  bool ConfirmAgain(int row, bool refusing);
  int32_t NextMailAfter(const std::vector<int>& rows) const;
  void FitSubject();
  // The widths and the order of the columns that the user set, kept between
  // sessions; changes the window makes itself are not saved.
  static constexpr const char* kSettingsOrganisation = "Kelvor";
  static constexpr const char* kSettingsApplication = "MailClient";
  static constexpr const char* kColumnsKey = "MailList/columns";
  void RestoreColumns();
  void SaveColumns();
  class TFitting {
   public:
    explicit TFitting(bool& flag) : flag_(flag), was_(flag) { flag_ = true; }
    ~TFitting() { flag_ = was_; }
    TFitting(const TFitting&) = delete;
    TFitting& operator=(const TFitting&) = delete;

   private:
    bool& flag_;
    bool was_;
  };
  bool fittingColumns = false;
  void ReportNotOpened(const std::string& path);

  TUserMessages& messages;
  TMailClient* mailClient = nullptr;
  TDataSet* mailList = nullptr;
  // Over the manager the host attached the window to.
  std::unique_ptr<TMailStore> store;
  int32_t userId = 0;
  std::string curSubject, curFromMail, curFromName;
  int32_t curMailId = 0;
  int commandDepth = 0;
  bool droppingInput = false;
  bool listStale = false;
  bool reloadPosted = false;
  QElapsedTimer lastPump;
  std::string listSignature;
  bool baselineRead = false;
  // The listed mails' figures as the list's keys were read, and their
  // condition, until the poll's figures are read beside them.
  // Over a list read whole: the poll's figures read just before the list,
  // until the reload that read it takes them.
  std::optional<std::string> figuresBeforeList;
  std::optional<std::string> pendingListed;
  std::string pendingListedSql;
  QTimer* pollTimer = nullptr;

  TMailListModel* model = nullptr;
  QTableView* grid = nullptr;
  QLabel* lblAccount = nullptr;
  QProgressBar* pbMails = nullptr;
  QCheckBox* chkbUnRead = nullptr;
  QCheckBox* chkbUnUsed = nullptr;
  QLineEdit* edtSearch = nullptr;
  QLabel* lblCount = nullptr;
  QToolButton* tbbtnIn = nullptr;
  QToolButton* tbbtnOut = nullptr;
  QToolButton* tbbtnIntr = nullptr;
  QPushButton* btnChoose = nullptr;
  std::unique_ptr<TProgressBarHook> progressHook;
  std::unique_ptr<TLabelTextHook> labelHook;
  std::unique_ptr<QWindow> owner_;
};

// The user messages of a session with a window: Qt dialogs where somebody can
// answer them, standard error (and negative answers) on the offscreen and
// minimal platforms.
std::unique_ptr<TUserMessages> MakeSessionMessages();

}  // namespace kelvor
