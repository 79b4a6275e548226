// A host that ends without UnloadMailDLL, with the mail window shown: its
// QApplication is gone before the process exits. Nothing of the session may
// run then. The argument says how the host ends:
//   exit     returns from main with the library still loaded
//   dlclose  unloads the library after its QApplication is gone
#include <QApplication>
#include <cstdio>
#include <memory>
#include <string>

#include "MailLibrary.h"
#include "ScriptedPop3Server.h"
#include "SqliteDatabase.h"
#include "TestSupport.h"

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "exit";
  if (mode != "exit" && mode != "dlclose") {
    std::fprintf(stderr, "usage: %s exit|dlclose\n", argv[0]);
    return 2;
  }
  kelvor::test::TTempDir dir;
  kelvor::test::TScriptedPop3Server server;
  server.AddMessage("u1", "Subject: hello\r\n\r\nbody\r\n");
  kelvor::TSqliteDatabase db(dir.File("mail.db"));
  db.Init();
  db.AddAccount({1, "me@example.org", server.Address(), "user", "secret", 0});
  auto library = std::make_unique<kelvor::cli::TMailLibrary>();
  {
    QApplication app(argc, argv);
    library->LoadMailDLL(&db, 1, 0, nullptr);
    if (library->GetUserNewMails() != 1) return 1;
    library->ChooseMail(0);
    QApplication::processEvents();
  }
  if (mode == "dlclose") {
    library.reset();
  } else {
    library.release();  // NOLINT: the library stays loaded until the process ends
  }
  return 0;
}
