#pragma once

#include <atomic>
#include <cstdint>

namespace velkaro {

// A count that one thread raises and any thread may read. With a single writer the add needs no
// locked instruction: a relaxed load and store cost what a plain add does, yet a reader on another
// thread never sees a torn value.
class Counter {
public:
  void Add(std::uint64_t n) {
    value_.store(value_.load(std::memory_order_relaxed) + n, std::memory_order_release);
  }
  std::uint64_t Load() const { return value_.load(std::memory_order_acquire); }

private:
  std::atomic<std::uint64_t> value_{0};
};

} // namespace velkaro
