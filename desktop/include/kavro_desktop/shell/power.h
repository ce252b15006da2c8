// Sleep prevention: while a BusyGuard exists the computer does not go to idle
// sleep. On Linux the guard holds an "idle" inhibitor lock of systemd-logind
// (system bus), else a screen-saver inhibit cookie of the session; when
// neither answers it holds nothing and the work goes on.
#pragma once

#include <cstdint>
#include <optional>

namespace kavro_desktop::power {

class BusyGuard {
 public:
  // Takes the lock; never fails (a refusal is logged as a warning).
  static BusyGuard make();
  BusyGuard(BusyGuard&& other) noexcept;
  BusyGuard& operator=(BusyGuard&& other) noexcept;
  BusyGuard(const BusyGuard&) = delete;
  BusyGuard& operator=(const BusyGuard&) = delete;
  ~BusyGuard();

  // Whether a lock is held.
  bool holds() const { return fd_ >= 0 || cookie_.has_value(); }

 private:
  BusyGuard() = default;
  void release();
  int fd_ = -1;                          // logind inhibitor lock
  std::optional<std::uint32_t> cookie_;  // screen-saver inhibit cookie
};

}  // namespace kavro_desktop::power
