// kelvor-host redecode [--user ID] [--dry-run]
//
// Derives subject, sender and recipients of the stored mails again from
// their stored header (EML_HEADER), with the decoder of this version, and
// stores the texts that differ: for offices whose rows were decoded by an
// older one. Nothing else of a row is touched. Rows go in batches by EML_ID,
// each batch in one transaction, so a run that is stopped leaves every batch
// either done or untouched, and a second run finds only what is left.
// --dry-run changes nothing and shows a sample of what would change.

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Commands.h"
#include "Cp1251.h"
#include "MailMessage.h"
#include "Options.h"
#include "StoredTexts.h"
#include "VisibleText.h"

namespace kelvor::cli {
namespace {

constexpr int kBatch = 500;
constexpr int kSample = 10;

struct TStoredRow {
  int id = 0;
  std::string header;
  TStoredTexts stored;
};

// The header block as it was stored, every line ended by CR LF.
TStoredTexts Redecoded(const std::string& header) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < header.size()) {
    std::size_t end = header.find('\n', start);
    if (end == std::string::npos) end = header.size();
    std::size_t cut = end;
    if (cut > start && header[cut - 1] == '\r') --cut;
    lines.push_back(header.substr(start, cut - start));
    start = end + 1;
  }
  TMailMessage message;
  message.ParseHeader(lines);
  return StoredTexts(message);
}

bool Differs(const TStoredTexts& a, const TStoredTexts& b) {
  return a.subject != b.subject || a.fromMail != b.fromMail || a.fromName != b.fromName ||
         a.to != b.to;
}

// The rows after lastId, at most one batch. Integers only go into the text.
std::vector<TStoredRow> ReadBatch(THostManager& db, const int* user, int lastId) {
  std::string sql =
      "Select e.EML_ID, e.EML_HEADER, e.EML_SUBJECT, e.EML_FROMMAIL, e.EML_FROMNAME, e.EML_TO "
      "from EMAILS e";
  if (user != nullptr) {
    sql += " join EMAIL_ACCOUNTS ea on ea.EMACC_ID = e.EML_ACCOUNTID where ea.EMACC_USERID = " +
           std::to_string(*user) + " and";
  } else {
    sql += " where";
  }
  sql += " e.EML_ID > " + std::to_string(lastId) + " order by e.EML_ID limit " +
         std::to_string(kBatch);
  TDataSet& ds = db.OpenQuery("cliRedecode", sql, 1, 0);
  std::vector<TStoredRow> rows;
  for (ds.First(); !ds.Eof(); ds.Next()) {
    TStoredRow row;
    row.id = ds.Fields(0).AsInteger();
    row.header = ds.Fields(1).AsString();
    row.stored = {ds.Fields(2).AsString(), ds.Fields(3).AsString(), ds.Fields(4).AsString(),
                  ds.Fields(5).AsString()};
    rows.push_back(std::move(row));
  }
  return rows;
}

struct TChange {
  int id;
  TStoredTexts texts;
};

void StoreBatch(THostManager& db, const std::vector<TChange>& changes) {
  static const std::string sql =
      "Update EMAILS set EML_SUBJECT = :pSUBJECT, EML_FROMMAIL = :pFROMMAIL, EML_FROMNAME = "
      ":pFROMNAME, EML_TO = :pTO where EML_ID = :pID";
  if (!db.StartTransaction()) throw std::runtime_error(db.LastError);
  try {
    for (const TChange& change : changes) {
      std::unique_ptr<TParams> params = db.SQLParams(sql);
      params->ParamByName("pSUBJECT").SetString(change.texts.subject);
      params->ParamByName("pFROMMAIL").SetString(change.texts.fromMail);
      params->ParamByName("pFROMNAME").SetString(change.texts.fromName);
      params->ParamByName("pTO").SetString(change.texts.to);
      params->ParamByName("pID").SetInteger(change.id);
      if (!db.ExecSQLWithParams("cliRedecodeRow", sql, *params)) {
        throw std::runtime_error(db.LastError);
      }
    }
    db.Commit(true);
  } catch (...) {
    db.Rollback(true);
    throw;
  }
}

// One line of outside text, safe on a terminal.
std::string Shown(const std::string& cp1251) {
  std::string text = Cp1251ToUtf8(cp1251);
  for (char& c : text) {
    if (c == '\t' || c == '\r' || c == '\n') c = ' ';
  }
  return VisibleText(text);
}

void PrintSample(const TStoredRow& row, const TStoredTexts& now) {
  const struct {
    const char* column;
    const std::string& before;
    const std::string& after;
  } fields[] = {{"EML_SUBJECT", row.stored.subject, now.subject},
                {"EML_FROMMAIL", row.stored.fromMail, now.fromMail},
                {"EML_FROMNAME", row.stored.fromName, now.fromName},
                {"EML_TO", row.stored.to, now.to}};
  for (const auto& f : fields) {
    if (f.before == f.after) continue;
    std::printf("%d\t%s\t%s\t%s\n", row.id, f.column, Shown(f.before).c_str(),
                Shown(f.after).c_str());
  }
}

}  // namespace

int RunRedecode(THostManager& db, const std::vector<std::string>& args) {
  const TOptions options(args, {"--user"}, {"--dry-run"});
  const bool dryRun = options.Has("--dry-run");
  const bool hasUser = options.Has("--user");
  const int user = hasUser ? options.Integer("--user") : 0;
  int lastId = 0, examined = 0, changed = 0;
  for (;;) {
    const std::vector<TStoredRow> rows = ReadBatch(db, hasUser ? &user : nullptr, lastId);
    if (rows.empty()) break;
    std::vector<TChange> changes;
    for (const TStoredRow& row : rows) {
      ++examined;
      if (row.header.empty()) continue;  // a download that failed: nothing to decode
      TStoredTexts now = Redecoded(row.header);
      if (!Differs(now, row.stored)) continue;
      if (dryRun && changed < kSample) PrintSample(row, now);
      ++changed;
      changes.push_back({row.id, std::move(now)});
    }
    if (!dryRun && !changes.empty()) StoreBatch(db, changes);
    lastId = rows.back().id;
  }
  std::printf("%d of %d rows %s\n", changed, examined, dryRun ? "would change" : "changed");
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace kelvor::cli
