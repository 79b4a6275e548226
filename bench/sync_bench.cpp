// Measurements of the mail client that need the library in process: each run
// of this program measures one thing against a running POP3 server and
// prints one JSON object on standard output. bench/run_bench.py starts it
// once per measurement, so every memory figure comes from a fresh process.
//
//   bench_sync unchanged HOST LOGIN DB RUNS   check with nothing new vs the
//                                             bare listing and stored query
//   bench_sync fetch HOST LOGIN UIDL DIR [warm]  FetchMessageFile: time, memory
//   bench_sync sync-peak HOST LOGIN DIR       CheckNewMails into a fresh db
//   bench_sync commit-floor COUNT DB [ROWS]   one-row transactions alone; with
//                                             ROWS, the first COUNT mails of that
//                                             database (a check's) again
//   bench_sync measure OUT PROGRAM ARGS...    runs a program; its time, CPU time
//                                             and peak RSS go to the file OUT
//
// The POP3 password is read from KELVOR_BENCH_PASSWORD.

#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "KelMailClient.h"
#include "MailMessage.h"
#include "Pop3Client.h"
#include "SqliteDatabase.h"
#include "TestSupport.h"

namespace kelvor::bench {
namespace {

constexpr int kUserId = 1;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// A field of /proc/self/status in kB ("VmRSS", "VmHWM").
long StatusKb(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  return -1;
}

// Resets VmHWM to the current RSS, so that the peak that follows belongs to
// the measured step alone.
void ResetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

std::string Password() {
  const char* value = std::getenv("KELVOR_BENCH_PASSWORD");
  if (!value) throw std::runtime_error("KELVOR_BENCH_PASSWORD is not set");
  return value;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Standard error, UTF-8: the library's messages must not pass unseen.
class TLoudMessages : public TStdErrMessages {
 public:
  void ErrorDialog(const std::string& text) override {
    ++count;
    TStdErrMessages::ErrorDialog(text);
  }
  void ShowMessage(const std::string& text) override {
    ++count;
    TStdErrMessages::ShowMessage(text);
  }
  int count = 0;
};

struct TSetup {
  TSetup(const std::string& dbPath, const std::string& host, const std::string& login)
      : db(dbPath) {
    db.Init();
    accountId = db.AddAccount({kUserId, login + "@firma.bg", host, login, Password(), 0});
    client = std::make_unique<TMailClient>(&db, kUserId, messages);
  }
  TSqliteDatabase db;
  TLoudMessages messages;
  int accountId = 0;
  std::unique_ptr<TMailClient> client;
};

long CountRows(TSqliteDatabase& db) {
  TDataSet& rows = db.OpenQuery("count", "select count(*) from EMAILS", 1, 0);
  return rows.Fields(0).AsInteger();
}

// A check that finds nothing new, against its floor: the same session's
// listing and the same query of the stored UIDLs, with nothing compared.
int Unchanged(const std::string& host, const std::string& login, const std::string& dbPath,
              int runs) {
  TSetup setup(dbPath, host, login);
  auto fillStart = Clock::now();
  {
    TPop3Client pop3;
    pop3.Host = host;
    pop3.Username = login;
    pop3.Password = Password();
    pop3.Connect(2000);
    std::vector<std::string> lines;
    pop3.UidlListing(lines);
    pop3.Disconnect();
    TMailMessage message;
    message.ParseHeader({"Message-ID: <bulk@example.com>", "Subject: Bulk"});
    for (const std::string& line : lines)
      setup.client->InsertMail(message, setup.accountId, line.substr(line.find(' ') + 1));
  }
  const double fill = Seconds(fillStart);
  const long stored = CountRows(setup.db);

  std::vector<double> check, floor;
  for (int r = 0; r < runs; ++r) {
    auto start = Clock::now();
    if (!setup.client->CheckNewMails()) throw std::runtime_error("the check failed");
    setup.client->Disconnect();
    check.push_back(Seconds(start));

    start = Clock::now();
    TPop3Client pop3;
    pop3.Host = host;
    pop3.Username = login;
    pop3.Password = Password();
    pop3.Connect(2000);
    pop3.Noop();
    std::vector<std::string> lines;
    pop3.UidlListing(lines);
    pop3.Disconnect();
    TDataSet& rows = setup.db.OpenQuery(
        "floor",
        "Select EML_UIDL from EMAILS where EML_ACCOUNTID = " + std::to_string(setup.accountId) +
            " order by EML_UIDL desc ",
        1, 0);
    size_t bytes = 0;
    for (rows.First(); !rows.Eof(); rows.Next()) bytes += rows.Fields(0).AsString().size();
    floor.push_back(Seconds(start));
    if (lines.empty() || bytes == 0) throw std::runtime_error("empty listing");
  }
  if (CountRows(setup.db) != stored) throw std::runtime_error("the check stored new rows");
  std::printf(
      "{\"listed\": %ld, \"fill_s\": %.3f, \"check_s\": %.4f, \"floor_s\": %.4f, "
      "\"messages\": %d}\n",
      stored, fill, Median(check), Median(floor), setup.messages.count);
  return 0;
}

// warm: a session is opened and ended first, so that the figure leaves out
// what the process loads once, on its first connection (libssl's pages and
// its configuration, for TLS), and keeps what every download costs.
int Fetch(const std::string& host, const std::string& login, const std::string& uidl,
          const std::string& dir, bool warm) {
  TSetup setup(dir + "/fetch.db", host, login);
  setenv("TMP", dir.c_str(), 1);
  if (warm) {
    if (!setup.client->ConnectAccount(host, login, Password()))
      throw std::runtime_error("the warm-up session failed");
    setup.client->Disconnect();
  }
  std::string path;
  int32_t outcome = -1;
  const long rssBefore = StatusKb("VmRSS");
  ResetPeak();
  auto start = Clock::now();
  setup.client->FetchMessageFile(uidl, setup.accountId, path, outcome);
  const double seconds = Seconds(start);
  const long hwm = StatusKb("VmHWM");
  if (outcome != fetchOk) throw std::runtime_error("fetch outcome " + std::to_string(outcome));
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  const long long size = static_cast<long long>(file.tellg());
  ::unlink(path.c_str());
  std::printf(
      "{\"bytes\": %lld, \"seconds\": %.4f, \"rss_before_kb\": %ld, \"hwm_kb\": %ld, "
      "\"growth_kb\": %ld, \"messages\": %d}\n",
      size, seconds, rssBefore, hwm, hwm - rssBefore, setup.messages.count);
  return 0;
}

int SyncPeak(const std::string& host, const std::string& login, const std::string& dir) {
  TSetup setup(dir + "/peak.db", host, login);
  const long rssBefore = StatusKb("VmRSS");
  ResetPeak();
  auto start = Clock::now();
  if (!setup.client->CheckNewMails()) throw std::runtime_error("the check failed");
  const double seconds = Seconds(start);
  const long hwm = StatusKb("VmHWM");
  std::printf(
      "{\"rows\": %ld, \"seconds\": %.4f, \"rss_before_kb\": %ld, \"hwm_kb\": %ld, "
      "\"growth_kb\": %ld, \"messages\": %d}\n",
      CountRows(setup.db), seconds, rssBefore, hwm, hwm - rssBefore, setup.messages.count);
  return 0;
}

// One row of EMAILS as the database holds it: a value's type and bytes.
struct TRawValue {
  int type = SQLITE_NULL;
  std::string bytes;
};
using TRawRow = std::vector<TRawValue>;

// The columns a check's insert gives a value to, but the account's and the
// flags', which are constants.
const char* const kRowColumns =
    "EML_UIDL, EML_MESSID, EML_HEADER, EML_SUBJECT, EML_FROMMAIL, EML_FROMNAME, EML_TO, EML_DATE";

// The first count mails of a database a check filled, read into memory.
std::vector<TRawRow> ReadRows(const std::string& path, int count) {
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(path.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
    throw std::runtime_error("cannot open " + path);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> close(h, sqlite3_close);
  sqlite3_stmt* select = nullptr;
  const std::string sql = std::string("select ") + kRowColumns +
                          " from EMAILS order by EML_ID limit " + std::to_string(count);
  if (sqlite3_prepare_v2(h, sql.c_str(), -1, &select, nullptr) != SQLITE_OK)
    throw std::runtime_error(sqlite3_errmsg(h));
  std::vector<TRawRow> rows;
  while (sqlite3_step(select) == SQLITE_ROW) {
    TRawRow& row = rows.emplace_back(sqlite3_column_count(select));
    for (size_t c = 0; c < row.size(); ++c) {
      row[c].type = sqlite3_column_type(select, static_cast<int>(c));
      const void* p = sqlite3_column_blob(select, static_cast<int>(c));
      if (p)
        row[c].bytes.assign(static_cast<const char*>(p),
                            sqlite3_column_bytes(select, static_cast<int>(c)));
    }
  }
  sqlite3_finalize(select);
  if (static_cast<int>(rows.size()) != count)
    throw std::runtime_error(path + " holds " + std::to_string(rows.size()) + " mails, not " +
                             std::to_string(count));
  return rows;
}

// count rows of a header's size, each with its own UIDL.
std::vector<TRawRow> SyntheticRows(int count) {
  auto text = [](std::string bytes) { return TRawValue{SQLITE_TEXT, std::move(bytes)}; };
  std::vector<TRawRow> rows;
  rows.reserve(count);
  for (int i = 0; i < count; ++i)
    rows.push_back({text("1766420510.K" + std::to_string(10000000 + i) + "P1.kelvor"),
                    text("<1234567890.abcdef@example.com>"),
                    TRawValue{SQLITE_BLOB, std::string(1500, 'h')}, text("Quarterly report"),
                    text("john.smith@example.com"), text("John Smith"),
                    text("Office <office@firma.bg>"), text("2026-12-22 10:15:00")});
  return rows;
}

void BindRaw(sqlite3_stmt* insert, int index, const TRawValue& value) {
  const std::string& b = value.bytes;
  if (value.type == SQLITE_BLOB)
    sqlite3_bind_blob(insert, index, b.data(), static_cast<int>(b.size()), SQLITE_STATIC);
  else if (value.type == SQLITE_NULL)
    sqlite3_bind_null(insert, index);
  else
    sqlite3_bind_text(insert, index, b.data(), static_cast<int>(b.size()), SQLITE_STATIC);
}

// The bare cost of the transactions a check commits: the same number of
// one-row transactions into the manager's schema and journal settings,
// through SQLite directly. The rows are those a check stored (from another
// database, read before the clock starts), or synthetic ones of a header's
// size: real headers are longer and take more pages.
int CommitFloor(int count, const std::string& dbPath, const std::string& rowsPath) {
  const std::vector<TRawRow> rows =
      rowsPath.empty() ? SyntheticRows(count) : ReadRows(rowsPath, count);
  auto db = std::make_unique<TSqliteDatabase>(dbPath);
  db->Init();
  sqlite3* h = db->Handle();
  sqlite3_stmt* insert = nullptr;
  const std::string sql = std::string("insert into EMAILS (") + kRowColumns +
                          ", EML_ACCOUNTID) values (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 1)";
  if (sqlite3_prepare_v2(h, sql.c_str(), -1, &insert, nullptr) != SQLITE_OK)
    throw std::runtime_error(sqlite3_errmsg(h));
  auto start = Clock::now();
  for (const TRawRow& row : rows) {
    sqlite3_exec(h, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (size_t c = 0; c < row.size(); ++c) BindRaw(insert, static_cast<int>(c) + 1, row[c]);
    if (sqlite3_step(insert) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(h));
    sqlite3_reset(insert);
    sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
  }
  const double seconds = Seconds(start);
  // Apart: a process that ends after its check (kelvor-host) also closes the
  // database, and the last connection's close checkpoints what the WAL holds.
  start = Clock::now();
  sqlite3_finalize(insert);
  db.reset();
  const double close = Seconds(start);
  std::printf("{\"rows\": %d, \"seconds\": %.4f, \"close_s\": %.4f}\n", count, seconds, close);
  return 0;
}

// A child's ru_maxrss also counts the memory of the process it was forked
// from, up to its exec: forked from a big interpreter it would report the
// interpreter's size. Forked from this small program, it reports the
// program's own peak.
int Measure(const std::string& out, const std::vector<std::string>& command) {
  std::vector<char*> argv;
  for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) throw std::runtime_error("wait4 failed");
  const double seconds = Seconds(start);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  auto cpu = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  std::ofstream(out) << "{\"seconds\": " << seconds
                     << ", \"cpu_s\": " << cpu(usage.ru_utime) + cpu(usage.ru_stime)
                     << ", \"maxrss_kb\": " << usage.ru_maxrss << ", \"exit\": " << code << "}\n";
  return 0;
}

int Usage() {
  std::cerr
      << "usage: bench_sync unchanged HOST LOGIN DB RUNS | fetch HOST LOGIN UIDL DIR [warm] |\n"
         "                  sync-peak HOST LOGIN DIR | commit-floor COUNT DB [ROWS] |\n"
         "                  measure OUT PROGRAM ARGS...\n";
  return 2;
}

}  // namespace
}  // namespace kelvor::bench

int main(int argc, char** argv) {
  using namespace kelvor::bench;
  std::vector<std::string> a(argv + 1, argv + argc);
  try {
    if (a.size() == 5 && a[0] == "unchanged") return Unchanged(a[1], a[2], a[3], std::stoi(a[4]));
    if (a.size() == 5 && a[0] == "fetch") return Fetch(a[1], a[2], a[3], a[4], false);
    if (a.size() == 6 && a[0] == "fetch" && a[5] == "warm")
      return Fetch(a[1], a[2], a[3], a[4], true);
    if (a.size() == 4 && a[0] == "sync-peak") return SyncPeak(a[1], a[2], a[3]);
    if (a.size() == 3 && a[0] == "commit-floor") return CommitFloor(std::stoi(a[1]), a[2], "");
    if (a.size() == 4 && a[0] == "commit-floor") return CommitFloor(std::stoi(a[1]), a[2], a[3]);
    if (a.size() >= 3 && a[0] == "measure")
      return Measure(a[1], std::vector<std::string>(a.begin() + 2, a.end()));
    return Usage();
  } catch (const std::exception& e) {
    std::cerr << "bench_sync: " << e.what() << "\n";
    return 1;
  }
}
