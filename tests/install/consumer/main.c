/* A host in plain C: the exports and the string helpers link and work. */
#include <kelvor/KelvorMailClient.h>
#include <stdio.h>
#include <string.h>

int main(void) {
  KelvorString s = KelvorStringCreate("abc", 3);
  int ok = KelvorStringLength(s) == 3 && strcmp(KelvorStringData(s), "abc") == 0;
  KelvorStringRelease(s);
  ok = ok && GetUserNewMails() == 0 && SetEmailUsed(5, 9) == 0;
  UnloadMailDLL();
  printf(ok ? "consumer ok\n" : "consumer FAILED\n");
  return ok ? 0 : 1;
}
