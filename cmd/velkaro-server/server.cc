#include "velkaro-server/server.h"

#include <utility>

#include "velkaro/timeouts.h"

namespace velkaro::server {

Server::Server(std::string configFile, DebugLog debug)
    : configFile_(std::move(configFile)), debug_(debug), config_(std::make_shared<const Config>()) {
}

Server::~Server() { ioThreads_.Stop(); }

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

void Server::shedFirstWith(std::function<std::size_t()> shed) {
  std::lock_guard lock(shedMutex_);
  shedFirst_ = std::move(shed);
}

std::size_t Server::shedFirst() {
  std::lock_guard lock(shedMutex_);
  return shedFirst_ ? shedFirst_() : 0;
}

} // namespace velkaro::server
