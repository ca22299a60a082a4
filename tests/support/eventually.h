#pragma once

#include <chrono>
#include <thread>

namespace velkaro::test {

// True once done() holds, polling every 2 ms for at most bound.
template <class Done>
bool Eventually(Done done, std::chrono::milliseconds bound = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

} // namespace velkaro::test
