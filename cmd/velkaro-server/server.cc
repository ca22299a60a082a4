#include "velkaro-server/server.h"

#include <utility>

#include "velkaro/timeouts.h"

namespace velkaro::server {

Server::Server(std::string configFile, DebugLog debug)
    : configFile_(std::move(configFile)), debug_(debug), config_(std::make_shared<const Config>()),
      ports_(PortServices{ioThreads_, config_, connections_, replayMemory_, metrics_, debug_,
                          firstToShed_}) {}

Server::~Server() { ioThreads_.Stop(); }

void Server::applyConfig(std::shared_ptr<const Config> config) {
  readTimeout.store(timeoutOf(config->Timeout));
  requestTimeout.store(timeoutOf(config->RequestTimeout.value_or(config->Timeout)));
  config_.store(std::move(config));
}

} // namespace velkaro::server
