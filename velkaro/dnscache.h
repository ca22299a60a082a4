#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio/ip/address.hpp>

#include "velkaro/error.h"

namespace velkaro {

using Addresses = std::vector<asio::ip::address>;

// What is known of a name: its addresses, or, for a name without any, why not.
struct DnsAnswer {
  std::shared_ptr<const Addresses> addresses; // none for a negative answer
  Error error;
};

// Answers by name, each until it expires, at most capacity of them: the least recently used goes
// first. One thread's alone, so a hit takes no lock. A capacity of 0 keeps nothing.
class DnsCache {
public:
  using Clock = std::chrono::steady_clock;

  explicit DnsCache(std::size_t capacity = 0) : capacity_(capacity) {}

  // The answer while it has not expired at now; an expired one is dropped.
  const DnsAnswer *Find(std::string_view name, Clock::time_point now);
  void Put(std::string_view name, DnsAnswer answer, Clock::time_point expires);
  // Forgets every answer and keeps at most capacity from now on.
  void Reset(std::size_t capacity);
  std::size_t size() const { return index_.size(); }

private:
  struct Entry {
    std::string name;
    DnsAnswer answer;
    Clock::time_point expires;
  };
  using Entries = std::list<Entry>; // the most recently used first

  void erase(Entries::iterator it);

  std::size_t capacity_;
  Entries entries_;
  std::unordered_map<std::string_view, Entries::iterator> index_; // keys view the entries' names
};

} // namespace velkaro
