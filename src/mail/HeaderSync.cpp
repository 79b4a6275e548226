// The header download of one account's sync: which mails of the server's
// listing are new, their headers in one batch, each stored as it comes, and
// what to do when one of them fails.

#include <algorithm>
#include <any>
#include <string_view>
#include <unordered_set>

#include "Ascii.h"
#include "Cp1251.h"
#include "KelMailClient.h"

namespace kelvor {
namespace {

bool Before(const TMailUIDL& a, const TMailUIDL& b) {
  return TMailClient::CompareUidl(a, b) < 0;
}

bool Folded(const TMailUIDL& a, const TMailUIDL& b) {
  return TMailClient::CompareUidl(a, b) == 0;
}

// The indices of the server entries whose mail is not stored yet, in order.
// A server entry is stored when its id is, exactly; an id that differs only
// in case stands for it only when that stored id has no exact twin on the
// server: "abc" and "ABC" side by side are two mails. Both lists are sorted
// with the ids folded, so ids equal but for case stand together in each and
// one pass over both does.
std::vector<size_t> NewOnServer(const TMailUIDLList& server, const TMailUIDLList& stored) {
  std::vector<size_t> fresh;
  size_t i = 0, j = 0;
  while (i < server.size()) {
    while (j < stored.size() && Before(*stored[j], *server[i])) ++j;
    size_t groupEnd = i + 1;
    while (groupEnd < server.size() && Folded(*server[groupEnd], *server[i])) ++groupEnd;
    size_t storedEnd = j;
    while (storedEnd < stored.size() && Folded(*stored[storedEnd], *server[i])) ++storedEnd;
    auto onServer = [&](const std::string& uidl) {
      for (size_t k = i; k < groupEnd; ++k)
        if (server[k]->uidl == uidl) return true;
      return false;
    };
    bool storedWithoutTwin = false;
    for (size_t k = j; k < storedEnd && !storedWithoutTwin; ++k)
      storedWithoutTwin = !onServer(stored[k]->uidl);
    for (size_t k = i; k < groupEnd; ++k) {
      bool storedExactly = false;
      for (size_t m = j; m < storedEnd && !storedExactly; ++m)
        storedExactly = stored[m]->uidl == server[k]->uidl;
      if (!storedExactly && !storedWithoutTwin) fresh.push_back(k);
    }
    i = groupEnd;
    j = storedEnd;
  }
  return fresh;
}

// Thrown from a reply handler to end the batch.
struct TBatchStopped {};

// A refusal with the response code SYS/TEMP or IN-USE (RFC 3206) is the
// server failing for now (a file it cannot read for a while, a mailbox
// another session holds), not a verdict on the message.
bool IsTemporaryFailure(const std::string& error) {
  const std::string upper = AsciiUpper(error);
  return upper.find("-ERR [SYS/TEMP]") != std::string::npos ||
         upper.find("-ERR [IN-USE]") != std::string::npos;
}

// How many of the duplicated ids a message names.
constexpr size_t kNamedDuplicates = 5;

}  // namespace

TMailClient::THeaderSync::THeaderSync(TMailClient& client, int32_t accountId)
    : client_(client), accountId_(accountId) {}

std::string TMailClient::THeaderSync::Account() const {
  return W1251("\r\nХост ") + client_.pop3.Host + "\r\n" + W1251("Акаунт ") + client_.pop3.Username;
}

std::string TMailClient::THeaderSync::Quoted(const std::string& uidl) const {
  return QuotedReply(uidl, client_.pop3.Password);
}

void TMailClient::THeaderSync::StepTo(size_t end) {
  for (; stepped_ < end; ++stepped_)
    if (client_.progressBar) client_.progressBar->StepIt();
}

void TMailClient::THeaderSync::Store(size_t index, bool downloaded, const TPreparedMail& mail) {
  const TMailUIDL& entry = *client_.serverUidls[index];
  result_ = downloaded;
  client_.StoreMail(mail, accountId_, entry.uidl);
  if (client_.progressBar) client_.progressBar->ShowStored(++storedCount_, freshCount_);
  if (!downloaded)
    client_.Tell(W1251("Грешка при изтегляне на хедър съобщение с идентификатор ") +
                 Quoted(entry.uidl) + "\r" + W1251("от ") + client_.pop3.Host + " " +
                 client_.pop3.Username);
}

bool TMailClient::THeaderSync::Queue(size_t index, const TPreparedMail& mail) {
  if (!pipeline_ || mail.failure) return false;
  if (queued_.size() >= depth_) {
    FinishOldest();
    if (client_.abandoned) throw TBatchStopped();
  }
  std::unique_ptr<TParams> params;
  try {
    params = client_.store.InsertParams(mail.row, accountId_, client_.serverUidls[index]->uidl);
  } catch (const std::exception&) {
    return false;  // stored at once, where the failure is reported as ever
  }
  // Refused, nothing of it was queued: it is stored at once.
  if (!TMailStore::QueueInsert(*pipeline_, *params)) return false;
  queued_.push_back(index);
  return true;
}

// What Store does for a downloaded mail, once its transaction has ended.
void TMailClient::THeaderSync::FinishOldest() {
  const size_t index = queued_.front();
  queued_.pop_front();
  const THostPipeline::TOutcome outcome = pipeline_->CollectTransaction();
  StepTo(index);
  result_ = true;
  if (outcome != THostPipeline::TOutcome::Committed)
    client_.StoredAfterAll(accountId_, client_.serverUidls[index]->uidl, client_.store.LastError());
  if (client_.progressBar) client_.progressBar->ShowStored(++storedCount_, freshCount_);
  StepTo(index + 1);
}

// An unload there ends it: the manager collects what is left itself.
void TMailClient::THeaderSync::FinishQueued() {
  while (!queued_.empty() && !client_.abandoned) FinishOldest();
  queued_.clear();
}

// A server that gives one id to two messages would have the second stored
// under the first one's id, where it could never be told apart: only the
// first is kept, and the user is told once per account which ids they are.
std::vector<size_t> TMailClient::THeaderSync::Fresh() {
  const TMailUIDLList& server = client_.serverUidls;
  // Views of the listing's own ids, which stay put while this runs: no copy
  // of every id before the first header is asked for.
  std::unordered_set<std::string_view> listed;
  listed.reserve(server.size());
  std::vector<std::string> twice;
  std::vector<bool> duplicate(server.size(), false);
  for (size_t i = 0; i < server.size(); ++i) {
    if (listed.insert(server[i]->uidl).second) continue;
    duplicate[i] = true;
    // Only the first few are named: the search stays short, however many.
    if (twice.size() <= kNamedDuplicates &&
        std::find(twice.begin(), twice.end(), server[i]->uidl) == twice.end())
      twice.push_back(server[i]->uidl);
  }
  if (!twice.empty() && client_.duplicatesTold.insert(accountId_).second) {
    std::string named;
    for (size_t i = 0; i < twice.size() && i < kNamedDuplicates; ++i)
      named += (i ? ", " : "") + Quoted(twice[i]);
    if (twice.size() > kNamedDuplicates) named += ", ...";
    client_.Tell(W1251("Сървърът дава един и същ идентификатор (UIDL) на повече от едно писмо: ") +
                 named + Account() + "\r\n" +
                 W1251("Записва се само първото писмо с този идентификатор."));
  }
  std::vector<size_t> fresh;
  for (size_t index : NewOnServer(server, client_.storedUidls))
    if (!duplicate[index] && !handled_.count(server[index]->uidl)) fresh.push_back(index);
  return fresh;
}

bool TMailClient::THeaderSync::Run() {
  if (!client_.lastConnectSucceeded) {
    // Without a session every header fails at once; each gets its row, as
    // a failed download does.
    TMailMessage message;
    std::vector<size_t> fresh = Fresh();
    freshCount_ = static_cast<int>(fresh.size());
    if (client_.progressBar) client_.progressBar->ShowStored(0, freshCount_);
    for (size_t index : fresh) {
      if (client_.abandoned) break;
      StepTo(index);
      bool downloaded = client_.RetrieveHeader(client_.serverUidls[index]->number, message);
      Store(index, downloaded, PrepareMail(message));
      StepTo(index + 1);
    }
  } else {
    // Each stored mail may let host code run (a message box), and an unload
    // there ends the run at once, with nothing more shown.
    while (Batch() && !client_.abandoned && Reopen()) {
    }
    if (client_.abandoned) return result_;
    TellWhatIsLeft();
  }
  StepTo(client_.serverUidls.size());
  return result_;
}

// True when a header passed its bound: its row is stored, and the mails
// after it want a new session.
bool TMailClient::THeaderSync::Batch() {
  const std::vector<size_t> fresh = Fresh();
  if (client_.abandoned) return false;
  freshCount_ = storedCount_ + static_cast<int>(fresh.size());
  if (client_.progressBar) client_.progressBar->ShowStored(storedCount_, freshCount_);
  std::vector<int32_t> numbers;
  numbers.reserve(fresh.size());
  for (size_t index : fresh) numbers.push_back(client_.serverUidls[index]->number);
  // Parsing and decoding need nothing but the lines: they are done on the
  // POP3 client's reader thread while the mail before is being stored.
  auto prepare = [](const std::vector<std::string>& lines) -> std::any {
    TMailMessage parsed;
    parsed.ParseHeader(lines);
    return PrepareMail(parsed);
  };
  // Over a network the mails' transactions go out together where the host
  // can (each still ending in its own commit); otherwise one by one.
  pipeline_ = client_.store.Pipeline(depth_);
  bool reopen = false;
  try {
    client_.pop3.RetrieveHeaders(
        numbers, prepare, [&](size_t k, const std::string& error, bool overBound, std::any& ready) {
          if (client_.abandoned) throw TBatchStopped();
          size_t index = fresh[k];
          handled_.insert(client_.serverUidls[index]->uidl);
          if (error.empty() && Queue(index, std::any_cast<TPreparedMail&>(ready))) return;
          FinishQueued();
          if (client_.abandoned) throw TBatchStopped();
          StepTo(index);
          if (error.empty()) {
            Store(index, true, std::any_cast<TPreparedMail&>(ready));
          } else if (!overBound && !client_.pop3.Connected()) {
            // The connection is gone: no header after it can come.
            result_ = false;
            lostError_ = error;
            notDownloaded_ += fresh.size() - k;
            throw TBatchStopped();
          } else if (!overBound && IsTemporaryFailure(error)) {
            // Nothing is stored: the next check asks for it again.
            result_ = false;
            if (skipped_++ == 0) firstSkipped_ = error;
          } else {
            // The server refused this header, or it passed its bound: a row
            // of its own keeps it from being asked again.
            client_.Tell(W1251("Грешка при изтегляне на хедър ") + error);
            Store(index, false, PrepareMail(TMailMessage()));
            if (overBound) {
              reopen = k + 1 < fresh.size();
              throw TBatchStopped();
            }
          }
          StepTo(index + 1);
        });
  } catch (const TBatchStopped&) {
  }
  FinishQueued();
  return reopen;
}

// The session the bound closed is opened again, with a new listing (the
// numbers of one session mean nothing in the next).
bool TMailClient::THeaderSync::Reopen() {
  const std::string host = client_.pop3.Host, user = client_.pop3.Username,
                    password = client_.pop3.Password;
  if (!client_.ConnectAccount(host, user, password)) return false;
  if (!client_.GetServerSideUIDls() || client_.ListingRefused()) return false;
  stepped_ = 0;
  if (client_.progressBar) {
    client_.progressBar->SetMax(static_cast<int>(client_.serverUidls.size()));
    client_.progressBar->SetPosition(0);
  }
  return true;
}

// Once the connection is gone, or the server refused some headers for now,
// nothing is stored for the mails not downloaded (the next check gets
// them), and the user is told once for the account.
void TMailClient::THeaderSync::TellWhatIsLeft() {
  const std::string left = W1251("Неизтеглени писма: ") +
                           std::to_string(notDownloaded_ + skipped_) +
                           W1251(". Ще бъдат изтеглени при следващата проверка.");
  const std::string skipped = skipped_ ? firstSkipped_ + "\r\n" : std::string();
  if (!lostError_.empty())
    client_.Tell(W1251("Връзката със сървъра прекъсна по време на проверката ") + Account() +
                 "\r\n" + skipped + lostError_ + "\r\n" + left);
  else if (skipped_)
    client_.Tell(W1251("Сървърът временно отказа да изпрати хедъри на писма ") + Account() +
                 "\r\n" + skipped + left);
}

}  // namespace kelvor
