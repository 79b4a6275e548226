#pragma once

#include <string>

namespace kelvor::cli {

// Where the lines of a check go: standard error, each with its local time,
// or syslog (the journal under systemd) as datagrams of facility mail on
// /dev/log, or the socket named by KELVOR_SYSLOG_SOCKET.
class TRunLog {
 public:
  enum class TSink { StdErr, Syslog };
  // --log stderr|syslog; without it syslog when systemd started the program,
  // standard error otherwise. Throws TUsageError for another value.
  static TSink Choose(const std::string* option);
  static const char* Name(TSink sink) { return sink == TSink::Syslog ? "syslog" : "stderr"; }

  explicit TRunLog(TSink sink) : sink_(sink) {}
  // One line (UTF-8, control characters already made visible) in one write;
  // a failure is an error line of its severity. Syslog that cannot be
  // reached falls back to standard error.
  void Line(const std::string& text, bool failure) const;

 private:
  bool SendSyslog(const std::string& text, bool failure) const;
  TSink sink_;
};

}  // namespace kelvor::cli
