/*
 * Reference-counted strings, each in one malloc block, with null standing for the empty string:
 * creation sets the count to 1 and the release that brings it to 0 frees the block.
 */
#include "kelvor/KelvorString.h"

#include <cstdlib>
#include <cstring>
#include <new>

// One block: the count, the length, the bytes and a closing zero.
struct KelvorStringRec {
  size_t refs;
  size_t length;
  char data[1];
};

extern "C" {

KelvorString KelvorStringCreate(const char* data, size_t length) {
  if (length == 0) return nullptr;
  auto* rec =
      static_cast<KelvorStringRec*>(std::malloc(offsetof(KelvorStringRec, data) + length + 1));
  // A failed allocation also gives null, which the accessors then read as empty.
  if (!rec) return nullptr;
  rec->refs = 1;
  rec->length = length;
  std::memcpy(rec->data, data, length);
  rec->data[length] = '\0';
  return rec;
}

KelvorString KelvorStringRetain(KelvorString s) {
  if (s) ++s->refs;
  return s;
}

void KelvorStringRelease(KelvorString s) {
  if (s && --s->refs == 0) std::free(s);
}

const char* KelvorStringData(KelvorString s) {
  return s ? s->data : "";
}

size_t KelvorStringLength(KelvorString s) {
  return s ? s->length : 0;
}
}
