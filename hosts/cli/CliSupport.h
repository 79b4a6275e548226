#pragma once

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Commands.h"
#include "OpenHostManager.h"
#include "Options.h"

namespace kelvor::cli {

// Command-line text is UTF-8; the library and the database manager speak
// Windows-1251.
std::string In(const std::string& utf8);
std::string Out(const std::string& cp1251);

// --db: ReadOnly where the command only reads, so that a SQLite file that
// may only be read still lists.
using hostdb::OpenHostManager;
using TAccess = THostManager::TAccess;

// A command-line text for the database: refused, rather than stored with
// "?" in it, when Windows-1251 cannot hold it.
std::string Stored(const std::string& what, const std::string& utf8);
void RefuseLineBreaks(const std::string& what, const std::string& text);
// A host text that may be stored as an account's: "" when good, otherwise
// why not (Windows-1251).
std::string UsableHostError(const std::string& cp1251);

// The password line from standard input; on a terminal asked for with a
// prompt and read without echo.
std::string ReadPassword();
// The password of --password-env VAR, or else from standard input, refused
// when empty, with a line break or outside Windows-1251. Windows-1251.
// A token account sends no password: without --password-env it gets an
// empty one, unasked, and an empty one is taken.
std::string AccountPassword(const TOptions& options, bool tokenAccount = false);

// Whether a (valid) host text logs in with a token (auth=xoauth2 or
// auth=oauthbearer) rather than a password.
bool IsTokenHost(const std::string& cp1251);

// A change of several statements, all of it or none.
template <typename F>
void InTransaction(THostManager& db, F&& change) {
  if (!db.StartTransaction()) throw std::runtime_error(db.LastError);
  try {
    change();
    db.Commit(true);
  } catch (...) {
    db.Rollback(true);
    throw;
  }
}

// A cell of outside text: one line, no tab to break the columns, and no
// control character for the terminal to act on.
std::string Clean(std::string text);
void PrintTable(const std::vector<std::string>& header, const std::vector<size_t>& widths,
                const std::vector<std::vector<std::string>>& rows, bool tsv);

}  // namespace kelvor::cli
