#pragma once

#include <string>
#include <vector>

namespace kelvor::test {

// Which of the child's streams are a terminal.
enum class TTerminal { None, StdErr, StdInAndStdErr };

struct TRun {
  int status = -1;  // the exit code, or 128 + the signal
  std::string out;
  std::string err;   // what the terminal showed, when standard error is one
  bool echo = true;  // the terminal's echo as the child left it
};

struct TChild {
  std::vector<std::string> args;
  std::string input;
  // NAME=VALUE sets, NAME alone removes.
  std::vector<std::string> env;
  TTerminal terminal = TTerminal::None;
  // On a terminal the input is typed once this text has appeared.
  std::string typeAfter;
};

// Runs the program to its end, its standard streams on pipes or on a
// pseudo-terminal, and gives what it wrote.
TRun RunChild(const TChild& child);

}  // namespace kelvor::test
