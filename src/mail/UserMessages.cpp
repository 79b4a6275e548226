#include "UserMessages.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "Cp1251.h"
#include "VisibleText.h"

namespace kelvor {
namespace {

// Characters of the progress line now on standard error; 0 when none is.
size_t gProgressWidth = 0;

size_t Characters(const std::string& utf8) {
  size_t count = 0;
  for (char c : utf8)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  return count;
}

// The line, cut to the terminal's width: a line that wrapped could not be
// redrawn in place.
std::string FitToTerminal(const std::string& utf8) {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col < 2) return utf8;
  const size_t room = size.ws_col - 1u;
  size_t count = 0;
  for (size_t i = 0; i < utf8.size(); ++i) {
    if ((static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80 && count++ == room)
      return utf8.substr(0, i);
  }
  return utf8;
}

// Overwrites the progress line with the text (padded over what it covered).
void DrawProgress(const std::string& utf8) {
  std::string line = FitToTerminal(utf8);
  size_t width = Characters(line);
  std::string out = "\r" + line;
  if (width < gProgressWidth) {
    out.append(gProgressWidth - width, ' ');
    out += "\r" + line;
  }
  gProgressWidth = width;
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

void ClearProgress() {
  if (gProgressWidth == 0) return;
  DrawProgress("");
}

// One message, one line group: CR LF and lone CR become line feeds so that a
// terminal or a log shows the lines the dialog would. A message may quote a
// server's reply: its control characters are shown, not obeyed.
void Print(const char* kind, const std::string& text) {
  std::string utf8 = Cp1251ToUtf8(text);
  std::string lines;
  lines.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size(); ++i) {
    char c = utf8[i];
    if (c == '\r') {
      lines += '\n';
      if (i + 1 < utf8.size() && utf8[i + 1] == '\n') ++i;
    } else {
      lines += c;
    }
  }
  ClearProgress();
  std::string out = kind + VisibleText(lines, true) + '\n';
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

TTerminalProgress::~TTerminalProgress() {
  ClearProgress();
}

void TTerminalProgress::SetText(const std::string& text) {
  account_ = VisibleText(Cp1251ToUtf8(text));
  if (account_.empty()) {
    ClearProgress();
  } else {
    Draw(account_ + ": checking", true);
  }
}

void TTerminalProgress::ShowStored(int stored, int fresh) {
  Draw(account_ + ": " + std::to_string(stored) + " of " + std::to_string(fresh) +
           " new headers stored",
       stored == 0 || stored == fresh);
}

void TTerminalProgress::Draw(const std::string& utf8, bool force) {
  // A terminal is redrawn at most ten times a second; the first and the last
  // count always show.
  long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
  if (!force && now - lastDrawMs_ < 100) return;
  lastDrawMs_ = now;
  DrawProgress(utf8);
}

}  // namespace kelvor
