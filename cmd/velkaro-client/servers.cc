/*
 * Ranks the tunnel servers by their recent connection failures. Failed and Answered record each
 * outcome, and Order turns the recorded retry times into indices, which refer to the configured
 * list.
 */
#include "velkaro-client/servers.h"

#include <algorithm>
#include <numeric>

namespace velkaro::client {

ServerList::ServerList(std::vector<Server> servers)
    : servers_(std::move(servers)), health_(servers_.size()), toldUnanswered_(servers_.size()) {}

std::vector<std::size_t> ServerList::Order(Clock::time_point now) const {
  std::vector<std::size_t> order(servers_.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  auto resting = [&](std::size_t i) { return health_[i].retryAt > now; };
  auto ready =
      std::stable_partition(order.begin(), order.end(), [&](std::size_t i) { return !resting(i); });
  // Only the resting tail is sorted; the ready servers ahead of it, and equal retry times within
  // it, keep the configured order.
  std::stable_sort(ready, order.end(), [&](std::size_t a, std::size_t b) {
    return health_[a].retryAt < health_[b].retryAt;
  });
  return order;
}

bool ServerList::Failed(std::size_t i, Clock::time_point now) {
  Health &health = health_[i];
  if (health.retryAt > now)
    return false;
  // Successive back-offs are 1, 2, 4, 8, 16 and 32 seconds, then 60, as 64 is over the cap.
  health.backoff = health.backoff == Clock::duration::zero()
                       ? Clock::duration(firstBackoff)
                       : std::min<Clock::duration>(health.backoff * 2, maxBackoff);
  health.retryAt = now + health.backoff;
  return true;
}

void ServerList::Answered(std::size_t i) { health_[i] = Health{}; }

bool ServerList::Unanswered(std::size_t i, Clock::time_point now) {
  std::optional<Clock::time_point> &told = toldUnanswered_[i];
  if (told && now - *told < unansweredEvery)
    return false;
  told = now;
  return true;
}

} // namespace velkaro::client
