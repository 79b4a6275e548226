/* The exported functions of libKelvorMailClientDLL.
 *
 * A host opens one session with LoadMailDLL, then calls GetUserNewMails,
 * ChooseMail and SetEmailUsed in any order and number, and ends the session
 * with UnloadMailDLL. Every call must come from the host's user-interface
 * thread, the one that owns the QApplication. No exception ever leaves one of
 * these functions.
 *
 * A check lets window messages through, and message boxes run their own
 * loop, so host code (a timer, a close handler) may run while an operation
 * of the library is on the stack. Called then:
 *   GetUserNewMails  is refused (returns 0, shows nothing), as the window's
 *                    own check, preview and delete are: they would share the
 *                    running operation's connection.
 *   SetEmailUsed     records the document as always.
 *   ChooseMail       shows the window once the operation has returned.
 *   UnloadMailDLL    ends the session at once: the operation stops where it
 *                    next gets control back, storing and showing nothing
 *                    more, and the session's objects are freed once it has
 *                    returned. From the return of UnloadMailDLL on, the
 *                    library neither calls the database manager nor reads a
 *                    dataset of it: the host may free the manager then.
 *   LoadMailDLL      ends the open session as UnloadMailDLL does and opens
 *                    the new one once the operation has returned; until then
 *                    the exports are refused, but for ChooseMail, which is
 *                    shown in the new session.
 * From inside the registration callback the session is the host's to use:
 * SetEmailUsed works there, and a LoadMailDLL there opens the new session
 * once the window's command has returned.
 *
 * Unloading the library (dlclose, process exit) neither opens nor closes a
 * session: a host ends its session with UnloadMailDLL while its QApplication
 * still exists. */
#ifndef KELVOR_KELVORMAILCLIENT_H
#define KELVOR_KELVORMAILCLIENT_H

#include <stdint.h>

#include "KelvorString.h"

#ifdef __cplusplus
class THostDatabase;
extern "C" {
#else
typedef struct THostDatabase THostDatabase;
#endif

/* The host's registration callback. The strings are valid until it returns;
 * a host that keeps one retains it or copies it.
 *   documentKind  0 incoming, 1 outgoing, 2 internal
 *   reserved      always 0
 *   commandTag    701, 702, 704, 705, 709, 710, 718 or 719
 *   mailId        EML_ID of the mail
 *   emlPath       full path of the .eml file with the whole message; never
 *                 empty, never deleted by the library */
typedef void (*TMailSelectedProc)(int32_t documentKind, int32_t reserved, int32_t commandTag,
                                  int32_t mailId, KelvorString subject, KelvorString fromMail,
                                  KelvorString fromName, KelvorString emlPath);

/* Opens a session for the user on the host's connected database manager.
 * appWindow is the host's top-level window id (X11), or 0 for none; the
 * callback may be null. A session still open is ended first. */
KELVOR_API void LoadMailDLL(THostDatabase* database, int32_t userId, uint32_t appWindow,
                            TMailSelectedProc callback);
/* Downloads the new mail of all the user's accounts; 1 when a POP3 session
 * could be opened on at least one of them, 0 otherwise or without a session. */
KELVOR_API uint8_t GetUserNewMails(void);
/* Shows the mail window without blocking: mode 0 register, 1 attach. */
KELVOR_API void ChooseMail(int32_t mode);
/* Records on the mail the document registered from it; 0 without a session. */
KELVOR_API uint8_t SetEmailUsed(int32_t mailId, int32_t documentId);
/* Ends the session; harmless without one. The host may free the database
 * manager once this has returned. */
KELVOR_API void UnloadMailDLL(void);

/* Optional, for a host that runs checks unattended and keeps a log (the
 * reference host's "check"). A host that never calls SetMailCheckOptions, or
 * calls it with 0 and a null report, gets the library exactly as without it:
 * the same statements, in the same order, the same messages.
 *
 * mailCheckAccountOptions: GetUserNewMails and the window's refresh read the
 * host's table EMAIL_ACCOUNT_OPTIONS. A disabled account is not checked (the
 * account label says so), and an account with retention days set has its
 * old mails deleted on the server at the end of its check, as DeleteMessage
 * deletes one: by UIDL, only what the server still lists, the rows hidden.
 * Ages count from the table EMAIL_RETENTION_CLOCK, which the check keeps.
 * A database without the tables is checked as if they were empty.
 * mailCheckRetentionDryRun: retention deletes nothing and hides nothing; the
 * report lists the mails it would delete.
 *
 * report, when not null, is called on the host's thread at the end of every
 * account's check with what became of it. The strings are valid until it
 * returns. The setting holds for every later session of the process. */
enum { mailCheckAccountOptions = 1, mailCheckRetentionDryRun = 2 };
/* TMailAccountReport.outcome */
enum {
  mailCheckOk = 0,
  mailCheckDisabled = 1,
  mailCheckNoHost = 2,
  mailCheckUnreachable = 3,
  mailCheckTls = 4,
  mailCheckLoginRefused = 5,
  mailCheckServerError = 6,
  mailCheckDatabaseError = 7
};
typedef struct TMailAccountReport {
  int32_t accountId;
  int32_t outcome;
  /* New rows stored; retention deletions (with the dry run: mails due). */
  int32_t stored;
  int32_t deleted;
  KelvorString mail;    /* EMACC_MAIL */
  KelvorString message; /* the first message the check showed, or empty; it
                         * names no password */
  /* The mails retention deleted (or, dry run, would delete): one line each,
   * "EML_ID<TAB>UIDL<TAB>reason" with reason registered, refused or age. */
  KelvorString retained;
} TMailAccountReport;
typedef void (*TMailAccountCheckedProc)(const TMailAccountReport* report);
KELVOR_API void SetMailCheckOptions(uint32_t options, TMailAccountCheckedProc report);

/* Optional, for a host that gives OAuth2 access tokens (an account whose host
 * text asks for ?auth=xoauth2 or ?auth=oauthbearer). A host that never calls
 * SetMailTokenProvider gets the library exactly as without it; a token
 * account is then not logged in, with a message that says so.
 *
 * proc is called on the host's thread, inside the export that connects,
 * every time a token account connects (the library keeps no token beyond
 * the connection and stores none):
 *   accountId     EMACC_ID
 *   mail, login   EMACC_MAIL and EMACC_USER; valid until proc returns
 *   forceRefresh  0 the first time; 1 when the server refused the token (or
 *                 the one given had expired by expiresAt) and a fresh one is
 *                 asked for once more, to be tried on the same connection
 *   token         proc stores there a string made with KelvorStringCreate
 *                 (one reference, which passes to the library; it releases
 *                 it), or leaves it null when it has no token
 *   expiresAt     proc may store there the token's end in seconds since
 *                 1970 (UTC); 0, as on entry, for not known
 * proc returns 1 when it gave a token, 0 when it has none (the login then
 * fails without anything sent; a token it stored anyway is released).
 * It must not call the library's exports. A null proc removes the provider.
 * The setting holds for the session open now and every later one. */
typedef uint8_t (*TMailTokenProc)(int32_t accountId, KelvorString mail, KelvorString login,
                                  uint8_t forceRefresh, KelvorString* token, int64_t* expiresAt);
KELVOR_API void SetMailTokenProvider(TMailTokenProc proc);

#ifdef __cplusplus
}
#endif

#endif
