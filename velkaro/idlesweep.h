#pragma once

#include <chrono>
#include <cstddef>
#include <limits>
#include <optional>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/execution_context.hpp>
#include <asio/steady_timer.hpp>

#include "velkaro/deadlines.h"

namespace velkaro {

// The tunnels of one io_context that moved bytes lately, looked over by a single timer once a
// period: one that has moved nothing for a period is parked, which lets go of what its next bytes
// can have again, and leaves the sweep until it wakes. The busy path pays nothing for it but the
// stamp of its last byte, which the tunnel keeps anyway; with no member left the timer stops.
// Used only from the thread that runs the io_context.
class IdleSweep final : public asio::execution_context::service {
public:
  static inline asio::execution_context::id id;
  static constexpr std::chrono::nanoseconds defaultPeriod = std::chrono::seconds(1);

  // Something that may be parked while idle; it leaves the sweep when it goes.
  class Member {
  public:
    // Parks when nothing moved since cutoff; whether it did.
    virtual bool ParkIfIdleSince(TimePoint cutoff) = 0;

  protected:
    Member() = default;
    ~Member() { LeaveSweep(); }
    Member(const Member &) = delete;
    Member &operator=(const Member &) = delete;

    // Back in the sweep that parked it, unless it is watched still; none once its io_context
    // shut down. Cheap enough for every wake-up.
    void Rejoin() {
      if (sweep_ != nullptr && slot_ == out)
        sweep_->Join(*this);
    }
    void LeaveSweep() {
      if (sweep_ != nullptr)
        sweep_->Leave(*this);
    }

  private:
    friend class IdleSweep;
    static constexpr std::size_t out = std::numeric_limits<std::size_t>::max();
    IdleSweep *sweep_ = nullptr; // the one it joined, until that shuts down
    std::size_t slot_ = out;     // its place among the members
  };

  explicit IdleSweep(asio::execution_context &context,
                     std::chrono::nanoseconds period = defaultPeriod)
      : service(context), period_(period) {}

  // Makes the timer with executor, the io_context's, unless it has one.
  void Bind(const asio::any_io_executor &executor);

  // Watches m from now on, unless it is watched.
  void Join(Member &m);
  void Leave(Member &m);

  std::size_t members() const { return members_.size(); }

private:
  void shutdown() override;
  void arm();
  void sweep();

  const std::chrono::nanoseconds period_;
  std::vector<Member *> members_;
  std::optional<asio::steady_timer> timer_; // made with the first executor that asks
  bool armed_ = false;
};

} // namespace velkaro
