// The mail window over a list of a million mails, over a manager that reads
// results row by row (the list read in pages) and over one without that
// capability (today's whole list in memory), each in a process of its own
// over the same database: the memory and the time of opening the window
// until its first paint, what opening costs next to one bare pass over the
// dataset, and the slowest repaint while scrolling. Offscreen; prints its
// figures.
//
//   QT_QPA_PLATFORM=offscreen bench_list [ROWS [pages|whole|both [sqlite|postgresql [FILE]]]]
//
// With a path named, only that path runs, once. With postgresql the mails are
// in a private PostgreSQL cluster on loopback instead of a SQLite file. With
// a FILE (SQLite), the database is kept there: filled when the file does not
// exist, reused as it is when it does, so that a run after the first skips
// the fill.
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QScrollBar>
#include <QTableView>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Cp1251.h"
#include "FaultInjectingDatabase.h"
#include "KelMailClient.h"
#include "MailListModel.h"
#include "MailStore.h"
#include "PostgresCluster.h"
#include "PostgresDatabase.h"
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
  // When the first paint since the last Restart began.
  Clock::time_point first;
  bool painted = false;
  void Restart() { painted = false; }

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() != QEvent::Paint) return false;
    ++paints;
    if (!painted) first = Clock::now();
    painted = true;
    return false;
  }
};

// Keeps the text of the list's keys pass, so that the bench can time the
// database's share of it alone.
template <typename TManager>
class TKeysRecorder : public TManager {
 public:
  TKeysRecorder(const std::string& location, std::string& keys) : TManager(location), keys_(keys) {}
  void StreamQuery(const std::string& name, const std::string& sql,
                   THostRowStream::TRowSink& sink) override {
    if (keys_.empty()) keys_ = sql;
    TManager::StreamQuery(name, sql, sink);
  }

 private:
  std::string& keys_;
};

double Ms(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// Every hundredth mail came to the second address too.
void Fill(hostdb::THostManager& db, int accountId, int twinAccountId, int rows) {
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
    if (i % 100 != 0) continue;
    params->ParamByName("uidl").SetString("TWIN" + n);
    params->ParamByName("account").SetInteger(twinAccountId);
    if (!db.ExecSQLWithParams("bench", sql, *params)) throw std::runtime_error(db.LastError);
  }
  db.Commit(true);
}

// The same mails made by the server itself: a row a round trip would take
// minutes on PostgreSQL.
void FillOnServer(hostdb::THostManager& db, int accountId, int twinAccountId, int rows) {
  const std::string insert =
      "insert into EMAILS (EML_UIDL, EML_MESSID, EML_HEADER, EML_ACCOUNTID, EML_SUBJECT, "
      "EML_FROMMAIL, EML_FROMNAME, EML_TO, EML_DATE, EML_SEEN, EML_DOCINSERTED) select ";
  const std::string from =
      ", '<' || i || '@example.org>', decode(repeat('68', 600), 'hex'), %a, " +
      W1251("'Заявление за достъп до обществена информация № ' || i, 'sender' || i || ") +
      "'@example.org', " + W1251("'Иван Петров'") +
      ", 'office@example.org', timestamp '2026-12-31' - i * interval '1 minute', "
      "(i % 3 = 0)::int, case when i % 7 = 0 then -1 else 0 end "
      "from generate_series(0, " +
      std::to_string(rows - 1) + ") i";
  auto run = [&](const std::string& uidl, int account, const std::string& where) {
    std::string sql = insert + uidl + from + where;
    sql.replace(sql.find("%a"), 2, std::to_string(account));
    if (!db.ExecSQL("bench", sql)) throw std::runtime_error(db.LastError);
  };
  run("'UID' || i", accountId, "");
  run("'TWIN' || i", twinAccountId, " where i % 100 = 0");
  if (!db.ExecSQL("bench", "analyze EMAILS")) throw std::runtime_error(db.LastError);
}

std::unique_ptr<hostdb::THostManager> OpenManager(const std::string& location) {
  if (TPostgresDatabase::IsUri(location)) return std::make_unique<TPostgresDatabase>(location);
  return std::make_unique<TSqliteDatabase>(location);
}

std::unique_ptr<hostdb::THostManager> OpenRecording(const std::string& location,
                                                    std::string& keys) {
  if (TPostgresDatabase::IsUri(location))
    return std::make_unique<TKeysRecorder<TPostgresDatabase>>(location, keys);
  return std::make_unique<TKeysRecorder<TSqliteDatabase>>(location, keys);
}

// A figure of /proc/self/status, in MB.
double StatusMb(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + std::strlen(key) + 1) / 1024.0;
  }
  return 0;
}

struct TFigures {
  double openMs = 0, growthMb = 0, afterMb = 0;
};

// The bare pass: the list query, then every field of every row once, as
// text. Best of three.
void BarePass(TMailClient& client, double& query, double& pass) {
  query = pass = 1e9;
  size_t bytes = 0;
  for (int round = 0; round < 3; ++round) {
    auto t = Clock::now();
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
  std::printf("  list query           %8.1f ms\n", query);
  std::printf("  bare pass            %8.1f ms  (%zu bytes of field text)\n", pass, bytes);
}

// The floors of the opening: the first keys pass's statement, its rows
// handed over and dropped, and the poll's count and sums, which the opening
// no longer reads. Best of three.
void DatabaseShare(hostdb::THostManager& db, const std::string& keysSql,
                   const std::string& accountIds) {
  struct TDrop : THostRowStream::TRowSink {
    int rows = 0;
    void Row(TDataSet&) override { ++rows; }
  } drop;
  TMailStore store(db);
  double keys = 1e9, sums = 1e9;
  for (int round = 0; round < 3; ++round) {
    auto t = Clock::now();
    drop.rows = 0;
    dynamic_cast<THostRowStream&>(db).StreamQuery("bench", keysSql, drop);
    keys = std::min(keys, Ms(t, Clock::now()));
    t = Clock::now();
    store.ListSums(accountIds);
    sums = std::min(sums, Ms(t, Clock::now()));
  }
  std::printf("  keys pass, database  %8.1f ms  (%d rows, the opening's floor)\n", keys, drop.rows);
  std::printf("  poll's count, sums   %8.1f ms  (not read on the opening)\n", sums);
}

// Show (which runs the list query and binds the grid) until the grid's first
// paint; settled is when the events that follow it, the poll's figures among
// them, are done.
double OpenWindow(QApplication& app, TfrmMailClient& window, TPaintCounter& counter,
                  double* settled = nullptr) {
  window.hide();
  app.processEvents();
  counter.Restart();
  const auto t = Clock::now();
  window.ChooseMode(0);
  // Painting starts once the platform has exposed the window.
  while (!window.windowHandle()->isExposed()) app.processEvents();
  if (!counter.painted) window.repaint();
  const double painted = Ms(t, counter.first);
  for (int round = 0; round < 3; ++round) app.processEvents();
  if (settled) *settled = Ms(t, Clock::now());
  return painted;
}

// Row by row at the top, page by page through a part of the list, jumps
// across all of it, and to the end and back.
void Scroll(QTableView& grid, TPaintCounter& counter) {
  counter.paints = 0;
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
    const auto t = Clock::now();
    bar->setValue(v);
    grid.viewport()->repaint();
    steps.push_back(Ms(t, Clock::now()));
  }
  std::sort(steps.begin(), steps.end());
  std::printf("  scroll paints        %d for %zu steps\n", counter.paints, targets.size());
  std::printf(
      "  scroll repaints      %zu steps: median %.2f ms, 99th %.2f ms, max %.2f ms (target "
      "<= 50)\n",
      steps.size(), steps[steps.size() / 2], steps[steps.size() * 99 / 100], steps.back());
}

// One process's whole run over the database file: the first opening's
// memory and time, then the other figures.
TFigures Run(int argc, char** argv, const std::string& file, bool paged) {
  QApplication app(argc, argv);
  std::string keys;
  const std::unique_ptr<hostdb::THostManager> manager = OpenRecording(file, keys);
  hostdb::THostManager& db = *manager;
  // A manager without the capability sees exactly the calls it always had.
  test::TFaultInjectingDatabase whole(db);
  THostDatabase* host = paged ? static_cast<THostDatabase*>(&db) : &whole;
  TStdErrMessages messages;
  TMailClient client(host, 1, messages);
  TfrmMailClient window(messages);
  window.AttachClient(&client, host, 1);
  QTableView& grid = window.Grid();
  TPaintCounter counter;
  grid.viewport()->installEventFilter(&counter);
  app.processEvents();

  TFigures figures;
  const double before = StatusMb("VmRSS:");
  double settled = 0;
  figures.openMs = OpenWindow(app, window, counter, &settled);
  figures.growthMb = StatusMb("VmHWM:") - before;
  figures.afterMb = StatusMb("VmRSS:") - before;
  std::printf("%s (%d rows listed)\n", paged ? "list read in pages" : "whole list in memory",
              window.Model().rowCount());
  std::printf("  first opening        %8.1f ms, peak RSS +%.1f MB, RSS after +%.1f MB\n",
              figures.openMs, figures.growthMb, figures.afterMb);
  std::printf("  ... and settled      %8.1f ms  (the events after the first paint done)\n",
              settled);
  double open = figures.openMs;
  for (int round = 0; round < 2; ++round) open = std::min(open, OpenWindow(app, window, counter));
  std::printf("  window opening       %8.1f ms  (best of 3, query included; %d paints)\n", open,
              counter.paints);
  // The window's own share, on the list already open: bind the grid to it
  // and paint the first screen.
  double own = 1e9;
  for (int round = 0; round < 3; ++round) {
    const auto t = Clock::now();
    {
      TMailListModel::TRebind rebind(window.Model());
      rebind.Set(window.MailList());
    }
    grid.viewport()->repaint();
    own = std::min(own, Ms(t, Clock::now()));
  }
  std::printf("  bind + first paint   %8.1f ms\n", own);
  if (paged) DatabaseShare(db, keys, client.AccountIds());
  Scroll(grid, counter);
  // The commands read the selection in list order.
  auto t = Clock::now();
  grid.selectAll();
  const auto selected = window.SelectedRows();
  std::printf("  select all + rows    %8.1f ms  (%zu rows)\n", Ms(t, Clock::now()),
              selected.size());
  window.DetachClient();
  if (!paged) {
    double query, pass;
    BarePass(client, query, pass);
    std::printf("  bind + first paint   = %.2f x the bare pass (target <= 2)\n", own / pass);
    std::printf("  whole opening        %8.2f x (query + bare pass)\n", open / (query + pass));
  }
  return figures;
}

// Runs one path in a child process, so that its peak is its own.
TFigures InChild(int argc, char** argv, const std::string& file, bool paged) {
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) throw std::runtime_error("pipe failed");
  std::fflush(stdout);
  const pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    close(pipeEnds[0]);
    int status = 1;
    try {
      const TFigures figures = Run(argc, argv, file, paged);
      status = write(pipeEnds[1], &figures, sizeof figures) == sizeof figures ? 0 : 1;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
    }
    std::fflush(stdout);
    _exit(status);
  }
  close(pipeEnds[1]);
  TFigures figures;
  const bool read = ::read(pipeEnds[0], &figures, sizeof figures) == sizeof figures;
  close(pipeEnds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!read || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("the bench's child failed");
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  const int rows = argc > 1 ? std::atoi(argv[1]) : 1000000;

  const bool postgres = argc > 3 && std::string(argv[3]) == "postgresql";
  test::TTempDir dir;
  // Durability off: the figures are those of reading the list.
  std::unique_ptr<test::TPostgresCluster> cluster;
  if (postgres) cluster = std::make_unique<test::TPostgresCluster>("-c fsync=off");
  const bool kept = !postgres && argc > 4;
  const std::string file = postgres ? cluster->Uri() : kept ? argv[4] : dir.File("list.db");
  if (kept && std::filesystem::exists(file)) {
    std::printf("rows                 reused from %s\n", file.c_str());
  } else {
    const std::unique_ptr<hostdb::THostManager> db = OpenManager(file);
    db->Init();
    const int accountId = db->AddAccount({1, "office@example.org", "127.0.0.1:1", "u", "p", 0});
    const int twinId = db->AddAccount({1, "desk@example.org", "127.0.0.1:1", "u", "p", 0});
    const auto t = Clock::now();
    if (postgres)
      FillOnServer(*db, accountId, twinId, rows);
    else
      Fill(*db, accountId, twinId, rows);
    std::printf("rows                 %d and %d twins (generated in %.0f ms)\n", rows,
                (rows + 99) / 100, Ms(t, Clock::now()));
  }
  const std::string only = argc > 2 && std::string(argv[2]) != "both" ? argv[2] : "";
  if (!only.empty()) {
    InChild(argc, argv, file, only == "pages");
    return 0;
  }
  // The paged path first, then today's, then both once more: the figures
  // are the better of each path's two runs.
  TFigures paged = InChild(argc, argv, file, true);
  TFigures whole = InChild(argc, argv, file, false);
  const TFigures paged2 = InChild(argc, argv, file, true);
  const TFigures whole2 = InChild(argc, argv, file, false);
  auto best = [](TFigures& a, const TFigures& b) {
    a.openMs = std::min(a.openMs, b.openMs);
    a.growthMb = std::min(a.growthMb, b.growthMb);
    a.afterMb = std::min(a.afterMb, b.afterMb);
  };
  best(paged, paged2);
  best(whole, whole2);
  std::printf("first opening, best of two processes each:\n");
  std::printf("  in pages             %8.1f ms, peak RSS +%.1f MB (targets < 1000 ms, < 100 MB)\n",
              paged.openMs, paged.growthMb);
  std::printf("  whole list           %8.1f ms, peak RSS +%.1f MB\n", whole.openMs, whole.growthMb);
  std::printf("  in pages / whole     time %.3f x, peak memory %.3f x\n",
              paged.openMs / whole.openMs, paged.growthMb / whole.growthMb);
  return 0;
}
