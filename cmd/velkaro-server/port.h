#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "velkaro-server/metrics.h"
#include "velkaro-server/portservices.h"
#include "velkaro-server/udpport.h"
#include "velkaro/config.h"
#include "velkaro/encrypt.h"
#include "velkaro/listener.h"
#include "velkaro/log.h"

namespace velkaro::server {

// One configured port and everything it has: its TCP listener on one I/O thread and the TCP
// template cipher, its UDP side (a socket per I/O thread, with a datagram cipher of its own),
// its counts, its mode and its state. Only the port registry opens and closes one.
//
// The TCP cipher is made on the first client, from the method of the configuration current
// then, and is only touched on the listener's thread.
class Port final : public AcceptHandler, public std::enable_shared_from_this<Port> {
public:
  enum class State {
    opening, // made, not yet listening
    serving, // listening and accepting
    failed,  // could not be listened on
    closing, // closed, or being closed: no new client; those accepted go on
  };

  Port(PortServices services, std::string name, std::string password, PortMode mode);
  Port(const Port &) = delete;
  Port &operator=(const Port &) = delete;

  // Listens on the port its name gives, with TCP, UDP or both as its mode says, and starts
  // serving; each side logs that it listens or why it cannot, and a port that cannot listen on
  // either side has failed and holds nothing open.
  bool Open(const ListenOptions &options);
  // Stops serving and returns once the sockets are closed, so that the port can be bound again
  // at once. TCP connections already accepted go on.
  void Close();

  const std::string &name() const { return name_; }
  // The password the port was opened with.
  const std::string &password() const { return password_; }
  PortMode mode() const { return mode_; }
  State state() const { return state_; }
  asio::ip::tcp::endpoint LocalAddr() const;
  asio::ip::udp::endpoint UdpAddr() const;

  asio::io_context &NextContext() override { return services_.threads.next(); }
  void Accepted(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint &peer) override;
  std::chrono::milliseconds MakeRoom(std::chrono::milliseconds backoff) override;

private:
  PortServices services_;
  const std::string name_; // the port text of the configuration, unchanged
  const std::string password_;
  const PortMode mode_;
  State state_ = State::opening;
  std::shared_ptr<Listener> tcp_; // none without TCP
  std::shared_ptr<UdpPort> udp_;  // none without UDP
  std::shared_ptr<PortStats> stats_;
  // Of the listener's thread.
  std::shared_ptr<PortCounters> acceptCounters_;
  std::shared_ptr<Cipher> cipher_; // none until the first client
};

} // namespace velkaro::server
