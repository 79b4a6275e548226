// The mail window over a list of 100,000 mails: what opening it costs next to
// one bare pass over the same dataset, and the slowest repaint while
// scrolling through it. Offscreen; prints its figures.
//
//   QT_QPA_PLATFORM=offscreen bench_list [ROWS]
#include <QApplication>
#include <QScrollBar>
#include <QTableView>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Cp1251.h"
#include "KelMailClient.h"
#include "MailListModel.h"
#include "SqliteDatabase.h"
#include "TestSupport.h"
#include "frmMails.h"

using namespace kelvor;
using Clock = std::chrono::steady_clock;

namespace {

// Counts the grid's paint events, so that a figure never times a repaint that
// did not happen.
class TPaintCounter : public QObject {
 public:
  int paints = 0;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints;
    return false;
  }
};

double Ms(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

void Fill(TSqliteDatabase& db, int accountId, int rows) {
  const std::string header(600, 'h');
  const std::string sql =
      "insert into EMAILS (EML_UIDL, EML_MESSID, EML_HEADER, EML_ACCOUNTID, EML_SUBJECT, "
      "EML_FROMMAIL, EML_FROMNAME, EML_TO, EML_DATE, EML_SEEN, EML_DOCINSERTED) values (:uidl, "
      ":messid, :header, :account, :subject, :frommail, :fromname, :to, :date, :seen, :inserted)";
  auto params = db.SQLParams(sql);
  const std::string subject = W1251("Заявление за достъп до обществена информация № ");
  const std::string name = W1251("Иван Петров");
  if (!db.StartTransaction()) throw std::runtime_error(db.LastError);
  for (int i = 0; i < rows; ++i) {
    const std::string n = std::to_string(i);
    char date[32];
    // One mail a minute, back from the end of 2026.
    const int minutes = 60 * 24 * 365 - i;
    std::snprintf(date, sizeof date, "2026-%02d-%02d %02d:%02d:00",
                  1 + minutes / (60 * 24 * 31) % 12, 1 + minutes / (60 * 24) % 28,
                  minutes / 60 % 24, minutes % 60);
    params->ParamByName("uidl").SetString("UID" + n);
    params->ParamByName("messid").SetString("<" + n + "@example.org>");
    params->ParamByName("header").SetBlobText(header);
    params->ParamByName("account").SetInteger(accountId);
    params->ParamByName("subject").SetString(subject + n);
    params->ParamByName("frommail").SetString("sender" + n + "@example.org");
    params->ParamByName("fromname").SetString(name);
    params->ParamByName("to").SetString("office@example.org");
    params->ParamByName("date").SetString(date);
    params->ParamByName("seen").SetInteger(i % 3 == 0);
    params->ParamByName("inserted").SetInteger(i % 7 == 0 ? -1 : 0);
    if (!db.ExecSQLWithParams("bench", sql, *params)) throw std::runtime_error(db.LastError);
  }
  db.Commit(true);
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  const int rows = argc > 1 ? std::atoi(argv[1]) : 100000;

  test::TTempDir dir;
  TSqliteDatabase db(dir.File("list.db"));
  db.Init();
  const int accountId = db.AddAccount({1, "office@example.org", "127.0.0.1:1", "u", "p", 0});
  auto t = Clock::now();
  Fill(db, accountId, rows);
  std::printf("rows                 %d (generated in %.0f ms)\n", rows, Ms(t, Clock::now()));

  TStdErrMessages messages;
  TMailClient client(&db, 1, messages);

  // The bare pass: the list query, then every field of every row once, as
  // text. Best of three.
  double query = 1e9, pass = 1e9;
  size_t bytes = 0;
  for (int round = 0; round < 3; ++round) {
    t = Clock::now();
    TDataSet* ds = client.OpenMailList();
    const auto opened = Clock::now();
    bytes = 0;
    const int fields = ds->FieldCount();
    for (int r = 1; r <= ds->RecordCount(); ++r) {
      ds->SetRecNo(r);
      for (int f = 0; f < fields; ++f) bytes += ds->Fields(f).AsString().size();
    }
    query = std::min(query, Ms(t, opened));
    pass = std::min(pass, Ms(opened, Clock::now()));
  }
  std::printf("list query           %8.1f ms\n", query);
  std::printf("bare pass            %8.1f ms  (%zu bytes of field text)\n", pass, bytes);

  // Opening the window: show (which runs the list query and binds the grid)
  // and paint the first screen. Best of three, the window hidden between.
  TfrmMailClient window(messages);
  window.AttachClient(&client, &db, 1);
  QTableView& grid = window.Grid();
  TPaintCounter counter;
  grid.viewport()->installEventFilter(&counter);
  double open = 1e9;
  for (int round = 0; round < 3; ++round) {
    window.hide();
    app.processEvents();
    t = Clock::now();
    window.ChooseMode(0);
    // Painting starts once the platform has exposed the window.
    while (!window.windowHandle()->isExposed()) app.processEvents();
    window.repaint();
    open = std::min(open, Ms(t, Clock::now()));
  }
  std::printf("window opening       %8.1f ms  (query included; %d first paints)\n", open,
              counter.paints);
  counter.paints = 0;
  // The window's own share, on the dataset already open: bind the grid to
  // it and paint the first screen.
  double own = 1e9;
  for (int round = 0; round < 3; ++round) {
    t = Clock::now();
    {
      TMailListModel::TRebind rebind(window.Model());
      rebind.Set(window.MailList());
    }
    grid.viewport()->repaint();
    own = std::min(own, Ms(t, Clock::now()));
  }
  std::printf("  bind + first paint %8.1f ms  = %.2f x the bare pass (target <= 2)\n", own,
              own / pass);
  std::printf("  whole opening      %8.2f x (query + bare pass)\n", open / (query + pass));
  counter.paints = 0;

  // Scrolling: row by row at the top, page by page through a part of the
  // list, jumps across all of it, and to the end and back.
  QScrollBar* bar = grid.verticalScrollBar();
  std::vector<int> targets;
  for (int v = 1; v <= 200; ++v) targets.push_back(v);
  for (int v = 200; v < std::min(bar->maximum(), 200 + 500 * bar->pageStep()); v += bar->pageStep())
    targets.push_back(v);
  for (int k = 0; k <= 1000; ++k) targets.push_back(int(int64_t(bar->maximum()) * k / 1000));
  targets.push_back(bar->maximum());
  targets.push_back(0);
  std::vector<double> steps;
  for (int v : targets) {
    t = Clock::now();
    bar->setValue(v);
    grid.viewport()->repaint();
    steps.push_back(Ms(t, Clock::now()));
  }
  std::sort(steps.begin(), steps.end());
  std::printf("scroll paints        %d for %zu steps\n", counter.paints, targets.size());
  std::printf(
      "scroll repaints      %zu steps: median %.2f ms, 99th %.2f ms, max %.2f ms (target "
      "<= 50)\n",
      steps.size(), steps[steps.size() / 2], steps[steps.size() * 99 / 100], steps.back());

  // The commands read the selection in list order.
  t = Clock::now();
  grid.selectAll();
  const auto selected = window.SelectedRows();
  std::printf("select all + rows    %8.1f ms  (%zu rows)\n", Ms(t, Clock::now()), selected.size());

  window.DetachClient();
  return 0;
}
