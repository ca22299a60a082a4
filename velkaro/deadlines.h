#pragma once

#include <chrono>
#include <cstddef>
#include <limits>
#include <optional>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/execution_context.hpp>
#include <asio/steady_timer.hpp>

namespace velkaro {

// Deadlines are absolute points in time; the default value means none.
using TimePoint = std::chrono::steady_clock::time_point;

// The deadlines of one io_context's waiting connections, watched by a single timer, so that a
// connection costs no timer of its own: that matters with thousands of idle ones. A min-heap
// keeps the earliest first; as nearly every deadline is "now plus the same timeout", a new one
// usually lands at the bottom at once. Used only from the thread that runs the io_context.
class Deadlines final : public asio::execution_context::service {
public:
  static inline asio::execution_context::id id;

  // Something that waits, told once its deadline has passed.
  class Waiter {
  public:
    virtual void Expired() = 0;

  protected:
    ~Waiter() = default;

  private:
    friend class Deadlines;
    static constexpr std::size_t unwatched = std::numeric_limits<std::size_t>::max();
    std::size_t slot_ = unwatched; // its place in the heap
  };

  explicit Deadlines(asio::execution_context &context) : service(context) {}

  // Makes the timer with executor, the io_context's, unless it has one (a service is made
  // before any executor asks for it).
  void Bind(const asio::any_io_executor &executor);

  // Watches w until deadline, or moves its deadline there.
  void Watch(Waiter &w, TimePoint deadline);
  void Forget(Waiter &w);

private:
  struct Entry {
    TimePoint deadline;
    Waiter *waiter;
  };

  void shutdown() override;
  void place(std::size_t slot, Entry entry);
  void siftUp(std::size_t slot);
  void siftDown(std::size_t slot);
  void removeAt(std::size_t slot);
  void arm();
  void expire();

  std::vector<Entry> heap_;
  std::optional<asio::steady_timer> timer_; // made with the first executor that asks
  TimePoint armedFor_ = TimePoint::max();   // when the timer's pending wait ends; max for none
};

} // namespace velkaro
