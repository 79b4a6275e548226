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

void EndSession() {
  TSession& s = Session();
  if (s.window && s.client) s.window->DetachClient();
  s.client.reset();
  s.window.reset();
  s.progress.reset();
  s.messages.reset();
}

}  // namespace
}  // namespace kelvor

using namespace kelvor;

extern "C" {

void LoadMailDLL(THostDatabase* database, int32_t userId, uint32_t appWindow,
                 TMailSelectedProc callback) {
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
  return Guarded(
      [] {
        TSession& s = Session();
        if (!s.client) return uint8_t{0};
        return uint8_t{s.client->CheckNewMails() ? uint8_t{1} : uint8_t{0}};
      },
      uint8_t{0});
}

void ChooseMail(int32_t mode) {
  Guarded(
      [&] {
        TSession& s = Session();
        if (s.window) s.window->ChooseMode(mode);
        return 0;
      },
      0);
}

uint8_t SetEmailUsed(int32_t mailId, int32_t documentId) {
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
  Guarded(
      [] {
        EndSession();
        return 0;
      },
      0);
}
}
