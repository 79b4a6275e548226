// The waits of the socket and TLS transports: a deadline's time left, and
// poll() on one socket until it is ready or the deadline has passed.
#pragma once

#include <chrono>
#include <functional>

namespace kelvor {

// The milliseconds to the deadline, rounded up, so that a wait that times out
// has reached its deadline; 0 once it passed, INT_MAX at most.
int RemainingMs(std::chrono::steady_clock::time_point deadline);

// Waits for events on fd until the deadline; false when it passed, with
// revents what poll() reported otherwise. EINTR does not shorten the wait.
// With onWait the wait runs in slices of kWaitSliceMs, onWait before each.
// Throws TPop3Error when poll() fails.
bool WaitFor(int fd, short events, std::chrono::steady_clock::time_point deadline, short& revents,
             const std::function<void()>& onWait = {});

inline bool WaitFor(int fd, short events, std::chrono::steady_clock::time_point deadline,
                    const std::function<void()>& onWait) {
  short revents = 0;
  return WaitFor(fd, events, deadline, revents, onWait);
}

}  // namespace kelvor
