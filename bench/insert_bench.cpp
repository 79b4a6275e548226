// The cost of storing one downloaded header, without the network and without
// the commit's fsync: parse, decode and insert through TMailClient::InsertMail
// into the reference SQLite manager. Target: under 30 us per header.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "KelMailClient.h"
#include "MailMessage.h"
#include "SqliteDatabase.h"
#include "TestSupport.h"

namespace kelvor::bench {
namespace {

// Times the storing of sample headers as a whole and in parts: parse plus insert in memory, the
// same on a file, the parse alone, and the insert of messages parsed beforehand. The raw headers
// are split into lines once, before the timing, and the loops then cycle through them by iteration
// number. TStore holds the database, the account and the client for one run. The same iteration
// number gives each row its UIDL and decides when the table is emptied.
constexpr int kUserId = 1;

// Headers of the size and shape that arrive from real mail servers: relays'
// Received chains, a DKIM signature, folded lists, encoded-word subjects.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    // Folded continuation lines stay entries of their own with their leading tab; unfolding is
    // left to the parser. Text without a final CRLF still yields its last line: "a\r\nb" gives "a"
    // and "b", then start becomes 6, past the length of 4, and the loop ends.
    size_t end = text.find("\r\n", start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return out;
}

// Has to stay above kHeaders, whose initializer copies it: globals of one source file are
// initialized in the order they are defined.
const std::string kReceived =
    "Received: from mx1.example.com (mx1.example.com [192.0.2.17])\r\n"
    "\tby mail.firma.bg (Postfix) with ESMTPS id 4F2A1B3C9D\r\n"
    "\tfor <office@firma.bg>; Tue, 22 Dec 2026 10:14:58 +0200\r\n"
    "Received: from relay.example.net (relay.example.net [198.51.100.4])\r\n"
    "\tby mx1.example.com (Postfix) with ESMTP id 9A8B7C6D5E\r\n"
    "\tfor <office@firma.bg>; Tue, 22 Dec 2026 08:14:57 +0000\r\n"
    "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.com; s=mail;\r\n"
    "\th=From:To:Subject:Date:Message-ID; bh=47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=;\r\n"
    "\tb=dGhpcyBpcyBub3QgYSByZWFsIHNpZ25hdHVyZSBidXQgaXQgaGFzIHRoZSByaWdodCBzaGFw\r\n"
    "\t ZSBhbmQgc2l6ZSBmb3IgYSBiZW5jaG1hcmsgb2YgdGhlIGhlYWRlciBwYXJzZXIgYW5kIHRo\r\n"
    "\t ZSBkZWNvZGVyIHdoaWNoIHJlYWQgZXZlcnkgbGluZSBvZiBpdCBvbmNlIGFuZCBzdG9yZSBp\r\n"
    "\t dCBpbiB0aGUgaGVhZGVyIGJsb2NrIG9mIHRoZSByb3cgdGhhdCBpcyBpbnNlcnRlZCBhZnRl\r\n";

// Three variants: windows-1251 encoded words with a folded To, UTF-8 encoded words with a Cc, and
// plain ASCII. The loops take them in turn, so a reported rate is an average over the three.
const std::vector<std::string> kHeaders = {
    kReceived +
        "Message-ID: <20261222101458.4F2A1B3C9D@example.com>\r\n"
        "Date: Tue, 22 Dec 2026 10:14:58 +0200\r\n"
        "From: =?windows-1251?B?yOLg7SDP5fLw7uI=?= <ivan@example.com>\r\n"
        "To: Maria Ivanova <maria@firma.bg>,\r\n"
        "\tOffice <office@firma.bg>, Peter Brown <peter@firma.bg>\r\n"
        "Subject: =?windows-1251?B?z+7q4O3gIOfgIPHw5fng?=\r\n"
        "MIME-Version: 1.0\r\n"
        "Content-Type: text/plain; charset=windows-1251\r\n"
        "Content-Transfer-Encoding: 8bit\r\n"
        "X-Mailer: Office Mailer 16.0.5432\r\n"
        "List-Unsubscribe: <mailto:unsubscribe-4f2a1b3c@example.com>\r\n"
        "X-Spam-Status: No, score=-2.1 required=5.0 tests=BAYES_00,DKIM_SIGNED\r\n",
    kReceived +
        "Message-ID: <a1b2c3d4e5f60718@mail.example.org>\r\n"
        "Date: Mon, 21 Dec 2026 17:03:11 -0500\r\n"
        "From: =?UTF-8?B?0JzQsNGA0LjRjyDQmNCy0LDQvdC+0LLQsA==?= <maria@mail.example.org>\r\n"
        "To: office@firma.bg\r\n"
        "Cc: user17@example.net\r\n"
        "Subject: Re: "
        "=?UTF-8?B?0JTQvtGB0YLQsNCy0LrQsCDQvdCwINC80LDRgtC10YDQuNCw0LvQuA==?=\r\n"
        "MIME-Version: 1.0\r\n"
        "Content-Type: text/plain; charset=utf-8\r\n"
        "X-Spam-Status: No, score=-0.4 required=5.0 tests=BAYES_00\r\n",
    kReceived +
        "Message-ID: <invoice-2026-117@billing.example.net>\r\n"
        "Date: Wed, 2 Dec 2026 09:00:00 +0000\r\n"
        "From: Billing <billing@example.net>\r\n"
        "To: John Smith <john@firma.bg>\r\n"
        "Subject: Invoice 2026-117\r\n"
        "MIME-Version: 1.0\r\n"
        "Content-Type: text/plain; charset=us-ascii\r\n",
};

// A manager on a database whose commits need no fsync, and a client over it.
struct TStore {
  explicit TStore(const std::string& path) : db(path) {
    db.Init();
    if (path != ":memory:")
      sqlite3_exec(db.Handle(), "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
    accountId = db.AddAccount({kUserId, "office@firma.bg", "127.0.0.1:1", "office", "x", 0});
    // The client works through a pointer to db. Members are destroyed in reverse order, so client,
    // declared after db and messages, goes before both.
    client = std::make_unique<TMailClient>(&db, kUserId, messages);
  }
  TSqliteDatabase db;
  test::TRecordingMessages messages;
  std::unique_ptr<TMailClient> client;
  int accountId = 0;
};

std::vector<std::vector<std::string>> AllLines() {
  std::vector<std::vector<std::string>> out;
  for (const auto& h : kHeaders) out.push_back(Lines(h));
  return out;
}

// The table is emptied now and then, outside the timing: every benchmark
// then inserts into a table of the same size, however many iterations it runs.
constexpr size_t kRowsKept = 4096;

void EmptyNowAndThen(benchmark::State& state, TStore& store, size_t i) {
  // True for i = 4095, 8191 and so on, after the insert of that iteration: the table grows to 4096
  // rows and starts again from none.
  if (i % kRowsKept != kRowsKept - 1) return;
  state.PauseTiming();
  // Runs on the manager's own connection, between PauseTiming and ResumeTiming, so the delete does
  // not count towards the cost of a header.
  sqlite3_exec(store.db.Handle(), "delete from EMAILS", nullptr, nullptr, nullptr);
  state.ResumeTiming();
}

void Store(benchmark::State& state, const std::string& path) {
  const auto lines = AllLines();
  TStore store(path);
  TMailMessage message;
  size_t i = 0;
  for (auto _ : state) {
    // One message object serves the whole loop, so the fields of the previous header have to go
    // before the next parse.
    message.Clear();
    message.ParseHeader(lines[i % lines.size()]);
    // The headers repeat every three iterations, but the UIDL is built from i and stays unique for
    // the whole run, even across the emptying of the table. Building that string is part of the
    // measured time.
    bool ok = store.client->InsertMail(message, store.accountId, "UIDL" + std::to_string(i));
    benchmark::DoNotOptimize(ok);
    EmptyNowAndThen(state, store, i);
    ++i;
  }
  // Errors are looked at once, after the loop, which keeps the check out of the timing. Any
  // recorded message marks the run as failed, so that the speed of failing inserts is not taken
  // for a result.
  if (!store.messages.entries.empty()) state.SkipWithError("InsertMail reported an error");
  state.SetItemsProcessed(state.iterations());
}

void BM_ParseDecodeInsert_Memory(benchmark::State& state) {
  Store(state, ":memory:");
}

void BM_ParseDecodeInsert_FileNoSync(benchmark::State& state) {
  // The directory is declared here rather than in Store, so it outlives the TStore that has its
  // database file open inside it.
  test::TTempDir dir;
  Store(state, dir.File("bench.db"));
}

// The parts, to show where the time of one header goes.
void BM_ParseOnly(benchmark::State& state) {
  const auto lines = AllLines();
  TMailMessage message;
  size_t i = 0;
  for (auto _ : state) {
    message.Clear();
    message.ParseHeader(lines[i++ % lines.size()]);
    // Handing one parsed field to DoNotOptimize makes the result count as used, so the compiler
    // cannot drop the work behind it.
    benchmark::DoNotOptimize(message.Date);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_InsertParsed_Memory(benchmark::State& state) {
  const auto lines = AllLines();
  std::vector<TMailMessage> parsed(lines.size());
  // Each header is parsed once, outside the timing, and the loop inserts the same three messages
  // again and again under new UIDLs. Set against BM_ParseDecodeInsert_Memory, the difference is
  // roughly the cost of clearing and parsing.
  for (size_t k = 0; k < lines.size(); ++k) parsed[k].ParseHeader(lines[k]);
  TStore store(":memory:");
  size_t i = 0;
  for (auto _ : state) {
    bool ok = store.client->InsertMail(parsed[i % parsed.size()], store.accountId,
                                       "UIDL" + std::to_string(i));
    benchmark::DoNotOptimize(ok);
    EmptyNowAndThen(state, store, i);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ParseDecodeInsert_Memory);
BENCHMARK(BM_ParseDecodeInsert_FileNoSync);
BENCHMARK(BM_ParseOnly);
BENCHMARK(BM_InsertParsed_Memory);

}  // namespace
}  // namespace kelvor::bench

// Expands to main, so it has to stand outside the namespaces. The BENCHMARK lines above have
// registered their functions during static initialization, before main starts.
BENCHMARK_MAIN();
