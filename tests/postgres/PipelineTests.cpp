#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "PgFixture.h"

namespace kelvor::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using TOutcome = THostPipeline::TOutcome;

const std::string kInsert = "insert into EMAILS (EML_UIDL, EML_ACCOUNTID) values (:u, :a)";

struct TMail {
  std::string uidl;
  std::string account = "1";  // as text: a text that is no number fails the insert
  std::string sql = kInsert;
};

struct TCollected {
  TOutcome outcome;
  std::string error;  // LastError where it failed
};

// The mails as the library stores them: queued while the manager takes
// more, the oldest collected when it does not.
std::vector<TCollected> StoreAll(TPostgresDatabase& db, const std::vector<TMail>& mails) {
  std::vector<TCollected> collected;
  size_t queued = 0;
  auto collect = [&] {
    const TOutcome outcome = db.CollectTransaction();
    collected.push_back({outcome, outcome == TOutcome::Committed ? "" : db.LastError});
    --queued;
  };
  for (const TMail& mail : mails) {
    if (queued == static_cast<size_t>(db.PipelineDepth())) collect();
    auto params = db.SQLParams(mail.sql);
    params->ParamByName("u").SetString(mail.uidl);
    if (mail.sql == kInsert) params->ParamByName("a").SetString(mail.account);
    if (!db.QueueTransaction("wqInsMail", mail.sql, *params))
      throw std::runtime_error(db.LastError);
    ++queued;
  }
  while (queued > 0) collect();
  return collected;
}

std::vector<TMail> Mails(int count, const std::string& prefix = "u") {
  std::vector<TMail> mails;
  for (int i = 0; i < count; ++i) mails.push_back({prefix + std::to_string(i)});
  return mails;
}

using TPgPipelineTest = TPgTest;

// More mails than are in flight at once; three of them fail, each for a
// reason of its own, and every other one is committed.
TEST_F(TPgPipelineTest, OutcomesComeInOrderAndAFailedTransactionFailsOnlyItself) {
  ASSERT_EQ(dynamic_cast<THostPipeline*>(static_cast<THostDatabase*>(db.get())), db.get());
  ASSERT_EQ(db->PipelineDepth(), 64);
  ASSERT_TRUE(InsertUidl("u50"));
  std::vector<TMail> mails = Mails(150);
  mails[20].account = "x";
  mails[100].sql = "insert into NO_SUCH_TABLE (EML_UIDL) values (:u)";
  const std::vector<TCollected> collected = StoreAll(*db, mails);

  ASSERT_EQ(collected.size(), mails.size());
  for (size_t i = 0; i < collected.size(); ++i) {
    const TOutcome expected = i == 50               ? TOutcome::DuplicateKey
                              : i == 20 || i == 100 ? TOutcome::Failed
                                                    : TOutcome::Committed;
    EXPECT_EQ(collected[i].outcome, expected) << "mail " << i << ": " << collected[i].error;
  }
  EXPECT_THAT(collected[20].error, StartsWith("ExecSQLWithParams \"wqInsMail\": invalid input"));
  EXPECT_THAT(collected[50].error, StartsWith("ExecSQLWithParams \"wqInsMail\": duplicate key"));
  EXPECT_THAT(collected[50].error, HasSubstr("emails_account_uidl"));
  EXPECT_THAT(collected[100].error, HasSubstr("no_such_table"));
  EXPECT_EQ(Count(), 148);
  EXPECT_EQ(Count(" where EML_UIDL in ('u20', 'u100')"), 0);

  // The manager is itself again, and the statements it prepared are its own.
  ASSERT_TRUE(InsertUidl("after")) << db->LastError;
  EXPECT_EQ(StoreAll(*db, Mails(3, "again"))[2].outcome, TOutcome::Committed);
  EXPECT_EQ(Raw("select count(*) from pg_prepared_statements"), "0") << "another session's";
  EXPECT_EQ(
      db->OpenQuery("p", "select count(*) from pg_prepared_statements", 1, 0).Fields(0).AsInteger(),
      3);  // the two inserts and this query
}

// Inside a transaction a queued one would end it; and another operation
// while transactions are queued runs after them, their ends kept in order.
TEST_F(TPgPipelineTest, NothingIsQueuedInsideATransactionAndOtherCallsComeAfterTheQueue) {
  ASSERT_TRUE(db->StartTransaction());
  ASSERT_TRUE(InsertUidl("host"));
  EXPECT_EQ(db->PipelineDepth(), 0);
  auto params = db->SQLParams(kInsert);
  params->ParamByName("u").SetString("queued");
  params->ParamByName("a").SetInteger(1);
  EXPECT_FALSE(db->QueueTransaction("wqInsMail", kInsert, *params));
  EXPECT_THAT(db->LastError, HasSubstr("a transaction is open"));
  db->Rollback(true);
  EXPECT_EQ(db->PipelineDepth(), 64);

  ASSERT_TRUE(db->QueueTransaction("wqInsMail", kInsert, *params)) << db->LastError;
  ASSERT_TRUE(db->QueueTransaction("wqInsMail", kInsert, *params)) << db->LastError;
  ASSERT_TRUE(db->ExecSQL("wq", "update EMAILS set EML_SEEN = 1")) << db->LastError;
  EXPECT_EQ(Count(" where EML_SEEN = 1"), 1) << "after the queued transactions";
  params->ParamByName("u").SetString("after");
  ASSERT_TRUE(db->QueueTransaction("wqInsMail", kInsert, *params)) << db->LastError;
  EXPECT_EQ(db->CollectTransaction(), TOutcome::Committed);
  EXPECT_EQ(db->CollectTransaction(), TOutcome::DuplicateKey);
  EXPECT_THAT(db->LastError, HasSubstr("duplicate key"));
  EXPECT_EQ(db->CollectTransaction(), TOutcome::Committed) << db->LastError;
  EXPECT_EQ(db->CollectTransaction(), TOutcome::Failed) << "nothing is queued";
  EXPECT_EQ(Count(), 2);
}

// The server ends the session while queued transactions wait for a lock:
// none of them is committed, each says so, and the next call connects again.
TEST_F(TPgPipelineTest, AConnectionLostWhileQueuedFailsEveryTransactionNotCommitted) {
  PGconn* holder = PQconnectdb(uri.c_str());
  PGresult* locked = PQexec(holder, "begin; lock table EMAILS in exclusive mode");
  ASSERT_EQ(PQresultStatus(locked), PGRES_COMMAND_OK) << PQresultErrorMessage(locked);
  PQclear(locked);
  const std::vector<TMail> mails = Mails(5);
  for (const TMail& mail : mails) {
    auto params = db->SQLParams(kInsert);
    params->ParamByName("u").SetString(mail.uidl);
    params->ParamByName("a").SetInteger(1);
    ASSERT_TRUE(db->QueueTransaction("wqInsMail", kInsert, *params)) << db->LastError;
  }
  Raw("select pg_terminate_backend(" + std::to_string(PQbackendPID(db->Handle())) + ")::text");
  for (size_t i = 0; i < mails.size(); ++i) {
    EXPECT_EQ(db->CollectTransaction(), TOutcome::Failed) << i;
    EXPECT_THAT(db->LastError, StartsWith("ExecSQLWithParams \"wqInsMail\": ")) << i;
  }
  PQclear(PQexec(holder, "rollback"));
  PQfinish(holder);
  EXPECT_EQ(Count(), 0);
  ASSERT_TRUE(InsertUidl("next")) << db->LastError;
  EXPECT_EQ(StoreAll(*db, Mails(70))[69].outcome, TOutcome::Committed);
  EXPECT_EQ(Count(), 71);
}

// Two checks of one account at once, one from the newest mail down: a mail
// the other holds uncommitted is waited for until its sync point, which is
// already on its way, so neither waits on the other in a circle.
TEST_F(TPgPipelineTest, TwoManagersStoringTheSameMailsInOppositeOrderEachStoreEveryMailOnce) {
  constexpr int kMails = 400;
  std::vector<TMail> up = Mails(kMails), down(up.rbegin(), up.rend());
  TPostgresDatabase other(uri);
  std::vector<TCollected> first, second;
  std::string failure;
  std::latch start(2);
  auto run = [&](TPostgresDatabase& manager, const std::vector<TMail>& mails,
                 std::vector<TCollected>& collected) {
    start.arrive_and_wait();
    try {
      collected = StoreAll(manager, mails);
    } catch (const std::exception& e) {
      failure = e.what();
    }
  };
  std::thread a(run, std::ref(*db), std::cref(up), std::ref(first));
  std::thread b(run, std::ref(other), std::cref(down), std::ref(second));
  a.join();
  b.join();
  ASSERT_EQ(failure, "");
  ASSERT_EQ(first.size(), static_cast<size_t>(kMails));
  ASSERT_EQ(second.size(), static_cast<size_t>(kMails));
  for (int i = 0; i < kMails; ++i) {
    const TCollected& mine = first[i];
    const TCollected& theirs = second[kMails - 1 - i];
    EXPECT_NE(mine.outcome, TOutcome::Failed) << mine.error;
    EXPECT_NE(theirs.outcome, TOutcome::Failed) << theirs.error;
    EXPECT_NE(mine.outcome == TOutcome::Committed, theirs.outcome == TOutcome::Committed)
        << "mail " << i << " committed by exactly one";
  }
  EXPECT_EQ(Count(), kMails);
}

// A check killed with transactions on their way: every mail whose commit
// had returned is stored, at most those in flight besides, each whole.
TEST_F(TPgPipelineTest, KilledWithTransactionsOnTheirWayLeavesTheCommittedOnesWhole) {
  constexpr int kReported = 300;
  const std::string header(1500, 'h');
  const std::string sql =
      "insert into EMAILS (EML_UIDL, EML_ACCOUNTID, EML_HEADER) values (:u, 1, :h)";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    TPostgresDatabase own(uri);
    size_t queued = 0;
    for (int i = 0;; ++i) {
      if (queued == static_cast<size_t>(own.PipelineDepth())) {
        if (own.CollectTransaction() != TOutcome::Committed) ::_exit(2);
        --queued;
        if (::write(fds[1], "c", 1) != 1) ::_exit(3);
      }
      auto params = own.SQLParams(sql);
      params->ParamByName("u").SetString("u" + std::to_string(i));
      params->ParamByName("h").SetBlobText(header);
      if (!own.QueueTransaction("wqInsMail", sql, *params)) ::_exit(4);
      ++queued;
    }
  }
  ::close(fds[1]);
  int reported = 0;
  char c;
  while (reported < kReported && ::read(fds[0], &c, 1) == 1) ++reported;
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_EQ(reported, kReported) << "the child ended by itself: " << status;
  // What the child collected after the last byte read here is still in the pipe.
  int collected = reported;
  while (::read(fds[0], &c, 1) == 1) ++collected;
  ::close(fds[0]);
  // The server still runs the commits the killed child had sent: count once
  // no session but the test's own is busy there.
  const std::string others =
      "select count(*) from pg_stat_activity where datname = current_database() and pid <> "
      "pg_backend_pid() and backend_type = 'client backend' and state <> 'idle'";
  for (int i = 0; i < 1000 && Raw(others) != "0"; ++i) ::usleep(10000);

  const int stored = Count();
  EXPECT_GE(stored, collected);
  EXPECT_LE(stored, collected + db->PipelineDepth() + 1);
  EXPECT_EQ(Count(" where length(EML_HEADER) = 1500"), stored);
  EXPECT_EQ(Raw("select count(*) from EMAILS where EML_UIDL not in (select 'u' || g from "
                "generate_series(0, " +
                std::to_string(stored - 1) + ") g)"),
            "0")
      << "the stored ones are the first, in order";
}

}  // namespace
}  // namespace kelvor::test
