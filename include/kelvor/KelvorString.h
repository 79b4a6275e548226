/* Reference-counted 8-bit strings that cross the boundary between the mail
 * client library and its host.
 *
 * Text is Windows-1251. A null handle is the empty string, and every
 * function accepts one. Either side may retain a string it was handed and
 * must release every reference it took or created; the bytes are freed when
 * the last reference goes. The count is not atomic: strings belong to the
 * host's user-interface thread, like every other call of the library. */
#ifndef KELVOR_KELVORSTRING_H
#define KELVOR_KELVORSTRING_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(KELVOR_BUILDING_LIBRARY)
#define KELVOR_API __attribute__((visibility("default")))
#else
#define KELVOR_API
#endif

typedef struct KelvorStringRec* KelvorString;

/* A new string with one reference holding a copy of the bytes; null for an
 * empty text. The bytes may contain zero bytes. */
KELVOR_API KelvorString KelvorStringCreate(const char* data, size_t length);
/* Takes a further reference; returns its argument. */
KELVOR_API KelvorString KelvorStringRetain(KelvorString s);
/* Drops one reference. */
KELVOR_API void KelvorStringRelease(KelvorString s);
/* The bytes, followed by a zero byte that is not counted; "" for null. */
KELVOR_API const char* KelvorStringData(KelvorString s);
KELVOR_API size_t KelvorStringLength(KelvorString s);

#ifdef __cplusplus
}
#endif

#endif
