/*
 * Turns one fixed deadline into a series of poll() timeouts: each round asks for the time still
 * left, so neither a finished slice nor a signal extends the whole wait.
 */
#include "TransportWait.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "Transport.h"

namespace kelvor {

using TClock = std::chrono::steady_clock;

int RemainingMs(TClock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - TClock::now());
  return left.count() < 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), INT_MAX));
}

bool WaitFor(int fd, short events, TClock::time_point deadline, short& revents,
             const std::function<void()>& onWait) {
  for (;;) {
    if (onWait) onWait();
    int timeout = RemainingMs(deadline);
    if (onWait) timeout = std::min(timeout, kWaitSliceMs);
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, timeout);
    if (rc > 0) {
      // These may be POLLERR or POLLHUP, which poll() reports unasked, so true does not promise
      // the requested event.
      revents = p.revents;
      return true;
    }
    if (rc == 0) {
      // Only the slice ran out: with 120 ms left, the rounds wait 50, 50 and about 20.
      if (onWait && TClock::now() < deadline) continue;
      return false;
    }
    if (errno != EINTR) throw TPop3Error(std::string("poll failed: ") + std::strerror(errno));
  }
}

}  // namespace kelvor
