// The library's exports and its one session.
//
// No exception leaves an export: an error that would reach the host is shown
// to the user, as a framework shows an error that leaves an event handler,
// and the export returns its failure value.
#include <unistd.h>

#include <QApplication>
#include <exception>
#include <memory>

#include "Cp1251.h"
#include "KelMailClient.h"
#include "frmMails.h"
#include "kelvor/KelvorMailClient.h"

namespace kelvor {
namespace {

struct TSession {
  // Outlives the client and the window, which both speak through it.
  std::unique_ptr<TUserMessages> messages;
  // The client's hooks in a session without a window, outliving the client.
  std::unique_ptr<TTerminalProgress> progress;
  std::unique_ptr<TfrmMailClient> window;
  std::unique_ptr<TMailClient> client;
  // Exports of the session now on the host's stack (one calling the other
  // through the host: a timer inside a message box, the host callback).
  int calls = 0;
  // UnloadMailDLL came while an operation ran: the session ends when the
  // last one has returned, and until then it is as good as gone.
  bool unloadPending = false;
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

template <typename F>
auto Guarded(F&& body, decltype(body()) failure) -> decltype(body()) {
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
// together with the messages it speaks through.
void EndSession(bool insideWindow = false) {
  TSession& s = Session();
  s.unloadPending = false;
  if (s.window && s.client) s.window->DetachClient();
  s.client.reset();
  if (s.window && insideWindow) {
    TfrmMailClient* window = s.window.release();
    window->commandsDone = nullptr;
    window->SetOwnerWindow(0);
    window->hide();
    std::shared_ptr<TUserMessages> messages = std::move(s.messages);
    QObject::connect(window, &QObject::destroyed, [messages] {});
    window->deleteLater();
  }
  s.window.reset();
  s.progress.reset();
  s.messages.reset();
}

// Whether any of the session's code is on the stack: an export, a window
// command, an operation of the client.
bool Running() {
  TSession& s = Session();
  return s.calls > 0 || (s.window && s.window->InCommand()) || (s.client && s.client->Busy());
}

// One export on the stack; the last one to return ends a session that the
// host unloaded meanwhile.
class TCall {
 public:
  TCall() { ++Session().calls; }
  ~TCall() {
    --Session().calls;
    if (Session().unloadPending && !Running()) EndSession();
  }
  TCall(const TCall&) = delete;
  TCall& operator=(const TCall&) = delete;
};

void WindowCommandsDone() {
  if (Session().unloadPending && !Running()) EndSession(true);
}

// A call that would work on a session another operation is using, or on one
// that is ending, is refused: its failure value, nothing shown.
bool Refused() {
  TSession& s = Session();
  return s.unloadPending || (s.client && s.client->Busy());
}

}  // namespace
}  // namespace kelvor

using namespace kelvor;

extern "C" {

void LoadMailDLL(THostDatabase* database, int32_t userId, uint32_t appWindow,
                 TMailSelectedProc callback) {
  // Not while the session's code is on the stack: ending it there would
  // destroy what is running.
  if (Running()) return;
  TCall call;
  Guarded(
      [&] {
        // A session still open would otherwise leak its window and client.
        EndSession();
        TSession& s = Session();
        s.messages = MakeSessionMessages();
        // Widgets need the host's QApplication; without one the session runs
        // without a window, as a host without a display expects.
        if (qobject_cast<QApplication*>(QCoreApplication::instance())) {
          s.window = std::make_unique<TfrmMailClient>(*s.messages);
          s.window->SetOwnerWindow(appWindow);
        }
        s.client = std::make_unique<TMailClient>(database, userId, *s.messages);
        if (s.window) {
          s.window->AttachClient(s.client.get(), database, userId);
          s.window->mailSelectedProc = callback;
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

uint8_t GetUserNewMails(void) {
  if (Refused()) return 0;
  TCall call;
  return Guarded(
      [] {
        TSession& s = Session();
        if (!s.client) return uint8_t{0};
        return uint8_t{s.client->CheckNewMails() ? uint8_t{1} : uint8_t{0}};
      },
      uint8_t{0});
}

void ChooseMail(int32_t mode) {
  if (Refused()) return;
  TCall call;
  Guarded(
      [&] {
        TSession& s = Session();
        if (s.window) s.window->ChooseMode(mode);
        return 0;
      },
      0);
}

uint8_t SetEmailUsed(int32_t mailId, int32_t documentId) {
  if (Refused()) return 0;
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

void UnloadMailDLL(void) {
  if (Running()) {
    Session().unloadPending = Session().client || Session().window;
    return;
  }
  Guarded(
      [] {
        EndSession();
        return 0;
      },
      0);
}
}
