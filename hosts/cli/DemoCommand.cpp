// kelvor-host demo: the whole main job on a machine with nothing set up. A
// POP3 server on loopback, inside this process, holds a dozen sample mails
// of the kinds Bulgarian offices receive; a fresh database gets an account
// on it; the library checks for new mail through its exports; the list
// shows what it stored.
#include <unistd.h>

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "Commands.h"
#include "Cp1251.h"
#include "SamplePop3Server.h"
#include "SqliteDatabase.h"

namespace kelvor::cli {
namespace {

// The header values go into the message exactly as written here, encoded-words included. The uidl
// does double duty: the server lists the mail under it, and the SQL in RunDemo finds the stored
// row by it. A null date means the mail has no Date header.
struct TSample {
  const char* uidl;
  const char* from;
  const char* to;
  const char* subject;
  const char* date;
};

// Subjects and names as mail programs send them: KOI8-R, UTF-8 and
// windows-1251 encoded-words, ISO-8859-5 and ISO-2022-JP, plain text, and one
// broken word.
const TSample kSamples[] = {
    {"demo-01", "=?KOI8-R?B?8MXU39Ig58XP0sfJxdc=?= <petar@firma.bg>", "office@kelvor.local",
     "=?koi8-r?B?8M/Lwc7BINrBINPSxd3BINcg0M/OxcTFzM7Jyw==?=", "Mon, 14 Dec 2026 09:12:00 +0200"},
    {"demo-02", "=?windows-1251?B?zODw6P8gyOLg7e7i4A==?= <maria@dostavki.bg>",
     "office@kelvor.local", "=?UTF-8?B?0JTQvtCz0L7QstC+0YAg0LfQsCDQtNC+0YHRgtCw0LLQutCwIOKEljE3?=",
     "Tue, 15 Dec 2026 11:30:00 +0200"},
    {"demo-03", "accounting@supplier.bg",
     "=?windows-1251?Q?=D1=F0=E5=F9=E0?= <office@kelvor.local>",
     "=?windows-1251?Q?=D4=E0=EA=F2=F3=F0=E0_=E7=E0_=ED=EE=E5=EC=E2=F0=E8?=",
     "Wed, 16 Dec 2026 08:05:00 +0200"},
    {"demo-04", "\"Ivan Dimitrov\" <ivan@partner.bg>", "office@kelvor.local",
     "=?utf-8?B?0J7RgtGH0LXRgiDQt9CwINGC0YDQtdGC0L7RgtC+INGC0YDQuNC80LXRgdC10YfQuNC1?=",
     "Wed, 16 Dec 2026 14:45:00 +0200"},
    {"demo-05", "hr@kelvor.local", "office@kelvor.local",
     "=?ISO-8859-5?B?t9Dv0tvV3djVINfQIN7i3+Ph2g==?=", "Thu, 17 Dec 2026 10:00:00 +0200"},
    {"demo-06", "tanaka@example.jp", "office@kelvor.local",
     "=?ISO-2022-JP?B?GyRCMnE1RCRONUQ7dk8/GyhC?=", "Thu, 17 Dec 2026 03:15:00 +0900"},
    {"demo-07", "reports@kelvor.local", "office@kelvor.local", "Weekly report, week 51",
     "Fri, 18 Dec 2026 17:00:00 +0200"},
    {"demo-08", "=?windows-1251?Q?=CD=E8=EA=EE=EB=E0=E9?= <nikolay@obshtina.bg>",
     "office@kelvor.local, =?windows-1251?B?zODw6P8gyOLg7e7i4A==?= <maria@kelvor.local>",
     "=?windows-1251?B?zO7r4eAg5+Ag6O307vDs4Pbo/w==?=", "Sat, 19 Dec 2026 09:20:00 +0200"},
    {"demo-09", "broken@example.org", "office@kelvor.local",
     "=?UTF-8?B?0J/RgNC+0LE=?= =?UTF-8?Q?=D0=A2=FF=D0=B5?= =?WINDOWS-1251?B?no end",
     "Sun, 20 Dec 2026 12:00:00 +0200"},
    {"demo-10", "greetings@kelvor.local", "office@kelvor.local",
     "=?UTF-8?B?"
     "0KfQtdGB0YLQuNGC0LAg0JrQvtC70LXQtNCwINC4INGD0YHQv9C10YjQvdCwINCd0L7QstCwINCz0L7QtNC40L3QsA==?"
     "=",
     "Mon, 21 Dec 2026 08:00:00 +0200"},
    {"demo-11", "court@sad.bg", "office@kelvor.local",
     "=?windows-1251?B?z/Do5+7i6uAg5+Ag8frk5eHt7iDn4PHl5ODt6OU=?=",
     "Mon, 21 Dec 2026 15:40:00 +0200"},
    {"demo-12", "no-date@kelvor.local", "office@kelvor.local", "A mail without a date", nullptr},
};

// Puts together the raw text of one mail, headers first, with CRLF line ends throughout. The index
// appears only in the body.
std::string SampleMessage(const TSample& s, int index) {
  std::string m = "Message-ID: <" + std::string(s.uidl) + "@kelvor.local>\r\n";
  m += std::string("From: ") + s.from + "\r\n";
  m += std::string("To: ") + s.to + "\r\n";
  m += std::string("Subject: ") + s.subject + "\r\n";
  // Adding a null pointer to a std::string is undefined, so the test must stay: demo-12 has no
  // date.
  if (s.date) m += std::string("Date: ") + s.date + "\r\n";
  // The second CRLF at the end is the empty line that closes the header block.
  m += "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
  // In POP3 a line with a lone dot ends a reply, so this body arrives whole only if the dot is
  // doubled on the wire. It is written here undoubled.
  m += "Sample message " + std::to_string(index) + ".\r\n.\r\nA line with a single dot above.\r\n";
  return m;
}

}  // namespace

// The result is 0 when GetUserNewMails reports success and 1 otherwise; nothing done later in the
// window changes it.
int RunDemo(int argc, char** argv) {
  // The process ID in the name keeps two demos running at once out of each other's database.
  auto directory = std::filesystem::temp_directory_path() /
                   ("kelvor-demo-" + std::to_string(static_cast<long>(::getpid())));
  std::filesystem::create_directories(directory);
  std::string dbPath = (directory / "kelvor.db").string();
  // Process IDs come round again, so a database left by an earlier run may be here. Removing a
  // file that does not exist is no error.
  std::filesystem::remove(dbPath);
  // Downloaded messages land beside the database.
  ::setenv("TMP", directory.string().c_str(), 1);

  sample::TSamplePop3Server server("demo", "demo");
  int index = 1;
  // Counting starts at 1, so demo-01 says "Sample message 1." and demo-12 says "Sample message
  // 12."
  for (const TSample& s : kSamples) server.AddMessage(s.uidl, SampleMessage(s, index++));

  TSqliteDatabase db(dbPath);
  db.Init();
  // The login has to match the pair given to the server above.
  TSqliteDatabase::TAccount account{1, "office@kelvor.local", server.Address(), "demo", "demo", 0};
  db.AddAccount(account);

  // Stays null without a display, and that is what later decides whether the window opens.
  // Declared before the library, it is also destroyed after it.
  std::unique_ptr<QApplication> app;
  if (HasDisplay()) app = std::make_unique<QApplication>(argc, argv);

  TMailLibrary library;
  std::printf("Database %s, POP3 server %s, user 1.\n", dbPath.c_str(), server.Address().c_str());
  std::printf("Checking for new mail...\n");
  // No callback is passed, unlike in RunGui, so a choice made in the window registers no document
  // here.
  library.LoadMailDLL(&db, 1, 0, nullptr);
  bool reached = library.GetUserNewMails() != 0;
  std::printf("GetUserNewMails: %s\n\n", reached ? "true" : "false");

  // A few mails in each state the window colours: seen, registered, refused.
  int registered = db.AddDocument(W1251("ВХ-17"));
  // These rows exist only once the check has stored the mails, so the states are set after it.
  db.ExecSQL("demo",
             "Update EMAILS set EML_SEEN = 1 where EML_UIDL in ('demo-02', 'demo-04', "
             "'demo-07')");
  // The database assigns EML_ID, so it is looked up by the UIDL.
  TDataSet& mail =
      db.OpenQuery("demo", "Select EML_ID from EMAILS where EML_UIDL = 'demo-04'", 1, 0);
  // If the check stored nothing, there is no row to read and the step is skipped. Otherwise
  // demo-04 ends up both seen and registered.
  if (!mail.IsEmpty()) library.SetEmailUsed(mail.Fields(0).AsInteger(), registered);
  db.ExecSQL("demo", "Update EMAILS set EML_DOCINSERTED = -1 where EML_UIDL = 'demo-09'");

  PrintMailList(db, 1, false, false, false);

  int status = reached ? 0 : 1;
  if (app) {
    std::printf("\nThe mail window is open; close it to end the demo.\n");
    library.ChooseMail(0);
    app->exec();
  }
  // Done while the database handed to LoadMailDLL and the application object are both still alive.
  library.UnloadMailDLL();
  return status;
}

}  // namespace kelvor::cli
