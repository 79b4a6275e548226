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

#ifdef __cplusplus
}
#endif

#endif
