#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "velkaro-server/conncount.h"
#include "velkaro-server/iothreads.h"
#include "velkaro-server/metrics.h"
#include "velkaro-server/replaymemory.h"
#include "velkaro/config.h"
#include "velkaro/encrypt.h"
#include "velkaro/listener.h"
#include "velkaro/log.h"

namespace velkaro::server {

// The configuration a reload replaces whole while the ports read it.
using CurrentConfig = std::atomic<std::shared_ptr<const Config>>;

// What every port shares with the others; the Server owns all of it.
struct PortServices {
  IoThreads &threads;
  const CurrentConfig &config;
  ConnCount &connections;
  ReplayMemory &replayMemory;
  Metrics &metrics;
  DebugLog debug;
};

// One configured port and everything it has: its TCP listener on one I/O thread, its template
// cipher, its counts and its state. Only the port registry opens and closes one.
//
// The cipher is made on the first client, from the method of the configuration current then,
// and is only touched on the listener's thread; the port's UDP side, once it has one, sits
// beside the listener on that thread and shares it.
class Port final : public AcceptHandler, public std::enable_shared_from_this<Port> {
public:
  enum class State {
    opening, // made, not yet listening
    serving, // listening and accepting
    failed,  // could not be listened on
    closing, // closed, or being closed: no new client; those accepted go on
  };

  Port(PortServices services, std::string name, std::string password);
  Port(const Port &) = delete;
  Port &operator=(const Port &) = delete;

  // Listens on the port its name gives and starts accepting; the error when it cannot listen,
  // and the port has then failed.
  Error Open(const ListenOptions &options);
  // Stops accepting and returns once the socket is closed, so that the port can be bound again
  // at once. Connections already accepted go on.
  void Close();

  const std::string &name() const { return name_; }
  // The password the port was opened with.
  const std::string &password() const { return password_; }
  State state() const { return state_; }
  asio::ip::tcp::endpoint LocalAddr() const;

  asio::io_context &NextContext() override { return services_.threads.next(); }
  void Accepted(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint &peer) override;
  std::chrono::milliseconds MakeRoom(std::chrono::milliseconds backoff) override;

private:
  PortServices services_;
  const std::string name_; // the port text of the configuration, unchanged
  const std::string password_;
  State state_ = State::opening;
  std::shared_ptr<Listener> tcp_;
  std::shared_ptr<PortStats> stats_;
  // Of the listener's thread, set on its first client.
  std::shared_ptr<PortCounters> acceptCounters_;
  std::shared_ptr<Cipher> cipher_; // none until the first client
};

} // namespace velkaro::server
