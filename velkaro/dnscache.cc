/*
 * Answers sit in a list ordered by use, and a hash index finds them through iterators into it.
 */
#include "velkaro/dnscache.h"

#include <utility>

namespace velkaro {

const DnsAnswer *DnsCache::Find(std::string_view name, Clock::time_point now) {
  auto found = index_.find(name);
  if (found == index_.end())
    return nullptr;
  Entries::iterator it = found->second;
  if (it->expires <= now) {
    erase(it);
    return nullptr;
  }
  // Relinks the node without moving it, so the index's iterator and key stay valid.
  entries_.splice(entries_.begin(), entries_, it);
  return &it->answer;
}

void DnsCache::Put(std::string_view name, DnsAnswer answer, Clock::time_point expires) {
  if (capacity_ == 0)
    return;
  // Goes before the eviction, so replacing a name in a full cache costs no other entry.
  if (auto found = index_.find(name); found != index_.end())
    erase(found->second);
  while (index_.size() >= capacity_)
    erase(std::prev(entries_.end()));
  entries_.push_front(Entry{std::string(name), std::move(answer), expires});
  index_.emplace(entries_.front().name, entries_.begin());
}

void DnsCache::Reset(std::size_t capacity) {
  index_.clear();
  entries_.clear();
  capacity_ = capacity;
}

void DnsCache::erase(Entries::iterator it) {
  // The index goes first, as its key views the name freed next.
  index_.erase(it->name);
  entries_.erase(it);
}

} // namespace velkaro
