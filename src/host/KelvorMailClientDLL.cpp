// The library's exports and its one session.
//
// No exception leaves an export: an error that would reach the host is shown
// to the user, as a framework shows an error that leaves an event handler,
// and the export returns its failure value.
#include <unistd.h>

#include <QApplication>
#include <exception>
#include <memory>
#include <optional>

#include "Cp1251.h"
#include "HostTokens.h"
#include "KelMailClient.h"
#include "MailListModel.h"
#include "SessionLinks.h"
#include "frmMails.h"
#include "kelvor/KelvorMailClient.h"

namespace kelvor {
namespace {

// A LoadMailDLL that came while the session's code was on the stack.
struct TLoadRequest {
  THostDatabase* database;
  int32_t userId;
  uint32_t appWindow;
  TMailSelectedProc callback;
};

struct TSession {
  // Outlive the client and the window, which both speak and reach the
  // host's manager through them; cut when the host unloads.
  std::unique_ptr<TSessionMessagesLink> messages;
  std::unique_ptr<TSessionDatabase> database;
  // The client's hooks in a session without a window, outliving the client.
  std::unique_ptr<TTerminalProgress> progress;
  // What SetMailCheckOptions asked for: the client's messages and its
  // account hook, outliving the client.
  std::unique_ptr<TOfficeCheck> office;
  std::unique_ptr<TfrmMailClient> window;
  std::unique_ptr<TMailClient> client;
  // Exports of the session now on the host's stack (one calling the other
  // through the host: a timer inside a message box, the host callback).
  int calls = 0;
  // UnloadMailDLL came while an operation ran: the session ends when the
  // last one has returned, and until then it is as good as gone.
  bool unloadPending = false;
  // What the host asked for meanwhile, carried out once the operation has
  // returned: a new session, and the window shown.
  std::optional<TLoadRequest> loadPending;
  std::optional<int32_t> modePending;
};

// Never destroyed: a host may end without UnloadMailDLL, and by the time the
// process runs its exit handlers the host's QApplication is gone, so the
// window must not be touched then. Unloading the library neither opens nor
// closes a session; what a session still holds at exit is the process's to
// reclaim.
TSession& Session() {
  static TSession* const session = new TSession;
  return *session;
}

void ReportEscaped(const char* what) {
  TSession& s = Session();
  std::string text = what;
  if (s.messages) {
    s.messages->ShowMessage(text);
  } else {
    TStdErrMessages().ShowMessage(text);
  }
}

// An export's body: an exception that would otherwise cross the C boundary
// is shown to the user, and the export returns its failure value instead.
template <typename F>
auto CallShowingEscapes(F&& body, decltype(body()) failure) -> decltype(body()) {
  try {
    return body();
  } catch (const std::exception& e) {
    ReportEscaped(e.what());
  } catch (...) {
    ReportEscaped("Unknown error");
  }
  return failure;
}

// insideWindow: called from a command of the window, which must not be
// destroyed under it; it is hidden and destroyed by the event loop instead,
// together with the messages and the manager link it holds.
void EndSession(bool insideWindow = false) {
  TSession& s = Session();
  s.unloadPending = false;
  s.modePending.reset();
  if (s.window && s.client) s.window->DetachClient();
  s.client.reset();
  if (s.window && insideWindow) {
    TfrmMailClient* window = s.window.release();
    window->commandsDone = nullptr;
    window->SetOwnerWindow(0);
    window->hide();
    std::shared_ptr<TUserMessages> messages = std::move(s.messages);
    std::shared_ptr<THostDatabase> database = std::move(s.database);
    QObject::connect(window, &QObject::destroyed, [messages, database] {});
    window->deleteLater();
  }
  s.window.reset();
  s.office.reset();
  s.progress.reset();
  s.messages.reset();
  s.database.reset();
}

// The host ended the session while its code is on the stack. Whatever runs
// there stops at its next step; from now on nothing reaches the host's
// manager (the host may free it as soon as this returns), nothing is shown,
// and the window goes out of sight and lets go of the manager's dataset.
void AbandonSession() {
  TSession& s = Session();
  s.unloadPending = true;
  s.modePending.reset();
  if (s.client) s.client->Abandon();
  if (s.database) s.database->Cut();
  if (s.messages) s.messages->Cut();
  if (s.window) {
    s.window->Model().Unbind();
    s.window->hide();
  }
}

// SetMailCheckOptions, for the sessions loaded after it.
uint32_t gCheckOptions = 0;
TMailAccountCheckedProc gCheckReport = nullptr;

// The report of one account through the host's procedure, its texts as
// boundary strings that live until it returns.
void ReportAccount(const TAccountReport& report) {
  if (!gCheckReport) return;
  std::string retained;
  for (const TRetained& mail : report.retention.retained)
    retained += std::to_string(mail.mailId) + "\t" + mail.uidl + "\t" + mail.reason + "\n";
  struct TText {
    KelvorString s;
    explicit TText(const std::string& text) : s(KelvorStringCreate(text.data(), text.size())) {}
    ~TText() { KelvorStringRelease(s); }
  } mail(report.mail), message(report.message), list(retained);
  TMailAccountReport out{};
  out.accountId = report.accountId;
  out.outcome = static_cast<int32_t>(report.outcome);
  out.stored = report.stored;
  out.deleted = static_cast<int32_t>(report.retention.retained.size());
  out.mail = mail.s;
  out.message = message.s;
  out.retained = list.s;
  gCheckReport(&out);
}

// The client's messages: the session's own, or the account hook in front
// of them when the host asked for one.
TUserMessages& ClientMessages(TSession& s, THostDatabase* database) {
  if ((!gCheckOptions && !gCheckReport) || !database) return *s.messages;
  s.office = std::make_unique<TOfficeCheck>(
      *s.messages, *database, (gCheckOptions & mailCheckAccountOptions) != 0,
      (gCheckOptions & mailCheckRetentionDryRun) != 0, ReportAccount);
  return *s.office;
}

// Whether any of the session's code is on the stack: an export, a window
// command, an operation of the client.
bool Running() {
  TSession& s = Session();
  return s.calls > 0 || (s.window && s.window->InCommand()) || (s.client && s.client->Busy());
}

void OpenSession(const TLoadRequest& request);
void ShowWindow(int32_t mode);

// Once the last of the session's code on the stack has returned, what the
// host asked for meanwhile is done, in the order it asked: the end of the
// session, a new one, the window shown. insideWindow: called from the tail
// of a window command (EndSession).
void Settle(bool insideWindow) {
  TSession& s = Session();
  if (Running()) return;
  if (s.unloadPending) {
    std::optional<TLoadRequest> load = std::move(s.loadPending);
    std::optional<int32_t> mode = std::move(s.modePending);
    s.loadPending.reset();
    EndSession(insideWindow);
    if (!load) return;
    OpenSession(*load);
    s.modePending = mode;
  }
  if (s.modePending) {
    const int32_t mode = *s.modePending;
    s.modePending.reset();
    ShowWindow(mode);
  }
}

// One export on the stack; the last one to return settles what the host
// asked for meanwhile.
class TCall {
 public:
  TCall() { ++Session().calls; }
  ~TCall() {
    --Session().calls;
    Settle(false);
  }
  TCall(const TCall&) = delete;
  TCall& operator=(const TCall&) = delete;
};

void WindowCommandsDone() {
  Settle(true);
}

// A check, a fetch or a delete would work on the connection and the lists
// that the running operation is using; a session that is ending is no
// session for anything.
bool Refused() {
  TSession& s = Session();
  return s.unloadPending || (s.client && s.client->Busy());
}

void OpenSession(const TLoadRequest& request) {
  TCall call;
  CallShowingEscapes(
      [&] {
        // A session still open would otherwise leak its window and client.
        EndSession();
        TSession& s = Session();
        s.messages = std::make_unique<TSessionMessagesLink>(MakeSessionMessages());
        s.database = std::make_unique<TSessionDatabase>(request.database);
        // Widgets need the host's QApplication; without one the session runs
        // without a window, as a host without a display expects.
        if (qobject_cast<QApplication*>(QCoreApplication::instance())) {
          s.window = std::make_unique<TfrmMailClient>(*s.messages);
          s.window->SetOwnerWindow(request.appWindow);
        }
        s.client = std::make_unique<TMailClient>(s.database.get(), request.userId,
                                                 ClientMessages(s, s.database.get()));
        s.client->accountHook = s.office.get();
        s.client->accountTokens = &THostTokens::Instance();
        if (s.window) {
          s.window->AttachClient(s.client.get(), s.database.get(), request.userId);
          s.window->mailSelectedProc = request.callback;
          s.window->commandsDone = WindowCommandsDone;
        } else if (::isatty(STDERR_FILENO)) {
          // Where messages go to a terminal, so does the progress the window
          // would show; a log or a pipe gets the messages alone.
          s.progress = std::make_unique<TTerminalProgress>();
          s.client->progressBar = s.progress.get();
          s.client->accountLabel = s.progress.get();
        }
        return 0;
      },
      0);
}

void ShowWindow(int32_t mode) {
  TCall call;
  CallShowingEscapes(
      [&] {
        TSession& s = Session();
        if (s.window) s.window->ChooseMode(mode);
        return 0;
      },
      0);
}

}  // namespace
}  // namespace kelvor

using namespace kelvor;

extern "C" {

void LoadMailDLL(THostDatabase* database, int32_t userId, uint32_t appWindow,
                 TMailSelectedProc callback) {
  const TLoadRequest request{database, userId, appWindow, callback};
  // Ending the open session here would destroy what is running: it ends,
  // and the new one opens, once that has returned.
  if (Running()) {
    AbandonSession();
    Session().loadPending = request;
    return;
  }
  OpenSession(request);
}

uint8_t GetUserNewMails(void) {
  if (Refused()) return 0;
  TCall call;
  return CallShowingEscapes(
      [] {
        TSession& s = Session();
        if (!s.client) return uint8_t{0};
        return uint8_t{s.client->CheckNewMails() ? uint8_t{1} : uint8_t{0}};
      },
      uint8_t{0});
}

void ChooseMail(int32_t mode) {
  TSession& s = Session();
  // Shown once the operation has returned: showing loads the list, which
  // the operation may be changing; for the session a pending load opens.
  if (Refused()) {
    if (!s.unloadPending || s.loadPending) s.modePending = mode;
    return;
  }
  ShowWindow(mode);
}

uint8_t SetEmailUsed(int32_t mailId, int32_t documentId) {
  // Recorded while another operation runs too: it needs only the database.
  if (Session().unloadPending) return 0;
  TCall call;
  try {
    TSession& s = Session();
    if (!s.client) return 0;
    s.client->MarkRegistered(mailId, documentId);
    return 1;
  } catch (...) {
    return 0;
  }
}

void SetMailCheckOptions(uint32_t options, TMailAccountCheckedProc report) {
  gCheckOptions = options;
  gCheckReport = report;
}

void SetMailTokenProvider(TMailTokenProc proc) {
  THostTokens::Instance().SetProc(proc);
}

void UnloadMailDLL(void) {
  if (Running()) {
    Session().loadPending.reset();
    if (Session().client || Session().window) AbandonSession();
    return;
  }
  CallShowingEscapes(
      [] {
        EndSession();
        return 0;
      },
      0);
}
}
