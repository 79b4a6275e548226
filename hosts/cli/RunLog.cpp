/*
 * Writes log lines to standard error or, as datagrams, to a syslog socket. Choose settles the sink
 * from the option or the environment; Line then tries the socket when the sink is syslog and
 * writes to standard error if SendSyslog returns false. The socket is opened and closed for each
 * line, so no connection is kept between them.
 */
#include "RunLog.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "Commands.h"

namespace kelvor::cli {
namespace {

constexpr int kFacilityMail = 2;
constexpr int kSeverityError = 3;
constexpr int kSeverityInfo = 6;

std::string LocalTime(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[64];
  std::strftime(text, sizeof text, format, &local);
  return text;
}

}  // namespace

TRunLog::TSink TRunLog::Choose(const std::string* option) {
  if (option) {
    if (*option == "stderr") return TSink::StdErr;
    if (*option == "syslog") return TSink::Syslog;
    throw TUsageError{"--log takes stderr or syslog, not '" + *option + "'"};
  }
  // systemd gives every unit it starts an invocation id.
  const char* invocation = std::getenv("INVOCATION_ID");
  // An empty variable counts as unset.
  return invocation && *invocation ? TSink::Syslog : TSink::StdErr;
}

void TRunLog::Line(const std::string& text, bool failure) const {
  if (sink_ == TSink::Syslog && SendSyslog(text, failure)) return;
  std::string line = LocalTime("%Y-%m-%d %H:%M:%S") + " kelvor-host: " + text + "\n";
  // One write: the lines of users checked at once do not mix.
  ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
  (void)written;
}

bool TRunLog::SendSyslog(const std::string& text, bool failure) const {
  const char* path = std::getenv("KELVOR_SYSLOG_SOCKET");
  if (!path || !*path) path = "/dev/log";
  sockaddr_un address{};
  // sun_path must hold the closing zero too, so a path as long as the array is refused before
  // strcpy.
  if (std::strlen(path) >= sizeof address.sun_path) return false;
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path);
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Facility times 8 plus severity: 2 * 8 + 3 = 19 for a failure, 2 * 8 + 6 = 22 otherwise.
  const int priority = kFacilityMail * 8 + (failure ? kSeverityError : kSeverityInfo);
  // RFC 3164, as syslog(3) writes it; the journal reads it too.
  std::string datagram = "<" + std::to_string(priority) + ">" + LocalTime("%b %e %H:%M:%S") +
                         " kelvor-host[" + std::to_string(::getpid()) + "]: " + text;
  bool sent =
      ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&address),
               sizeof address) == static_cast<ssize_t>(datagram.size());
  ::close(fd);
  return sent;
}

}  // namespace kelvor::cli
