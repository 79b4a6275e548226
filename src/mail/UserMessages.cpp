#include "UserMessages.h"

#include <cstdio>

#include "Cp1251.h"

namespace kelvor {
namespace {

// One message, one line group: CR LF and lone CR become line feeds so that a
// terminal or a log shows the lines the dialog would.
void Print(const char* kind, const std::string& text) {
  std::string utf8 = Cp1251ToUtf8(text);
  std::string out;
  out.reserve(utf8.size() + 16);
  out += kind;
  for (size_t i = 0; i < utf8.size(); ++i) {
    char c = utf8[i];
    if (c == '\r') {
      out += '\n';
      if (i + 1 < utf8.size() && utf8[i + 1] == '\n') ++i;
    } else {
      out += c;
    }
  }
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void TStdErrMessages::ErrorDialog(const std::string& text) {
  Print("error: ", text);
}

void TStdErrMessages::ShowMessage(const std::string& text) {
  Print("", text);
}

bool TStdErrMessages::AskYesNo(const std::string& text) {
  // Nobody can answer here: the question is shown and gets its negative answer.
  Print("", text);
  return false;
}

bool TStdErrMessages::InputQuery(const std::string& caption, const std::string& prompt,
                                 std::string& value) {
  return false;
}

}  // namespace kelvor
