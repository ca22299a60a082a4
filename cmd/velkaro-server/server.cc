#include "velkaro-server/server.h"

#include <utility>

#include "velkaro/timeouts.h"

namespace velkaro::server {

Server::Server(std::string configFile, DebugLog debug)
    : configFile_(std::move(configFile)), debug_(debug), config_(std::make_shared<const Config>()) {
}

Server::~Server() {
  ioThreads_.Stop();
  // Its connections wait on the contexts, which go with ioThreads_.
  replayMemory_.shared().Stop();
}

void Server::applyConfig(std::shared_ptr<const Config> config) {
  readTimeout.store(timeoutOf(config->Timeout));
  requestTimeout.store(timeoutOf(config->RequestTimeout.value_or(config->Timeout)));
  config_.store(std::move(config));
}

std::int64_t Server::countConnection() {
  std::lock_guard lock(countMutex_);
  const std::int64_t count = connCnt_.fetch_add(1) + 1;
  if (count < nextLogConnCnt_)
    return 0;
  const std::int64_t reached = nextLogConnCnt_;
  nextLogConnCnt_ += 100;
  return reached;
}

} // namespace velkaro::server
