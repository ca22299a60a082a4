/*
 * Runs c-ares lookups on an asio event loop. Resolve starts a query; c-ares then tells sockState
 * which sockets it wants to read or write, watch keeps a Watch for each, and arm turns the wish
 * into asio waits. A finished wait or the timer leads to process, where c-ares moves its queries
 * on and may call answered and sockState again. Handlers given to asio hold the channel weakly, so
 * an outstanding wait does not keep it alive.
 */
#include "velkaro/areschannel.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>

#include <netinet/in.h>
#include <sys/socket.h>

#include "velkaro/addr.h"

namespace velkaro {
namespace {

class AresCategory : public std::error_category {
public:
  const char *name() const noexcept override { return "c-ares"; }
  std::string message(int value) const override { return ares_strerror(value); }
};

Error aresError(int status) { return Error(std::error_code(status, ares_category())); }

// Takes any family but AF_INET for IPv6, so answered skips other families first. asio wants an
// IPv4 number in host order but IPv6 bytes in network order, hence ntohl on one side only.
asio::ip::address addressOf(const sockaddr *sa) {
  if (sa->sa_family == AF_INET) {
    const auto *in = reinterpret_cast<const sockaddr_in *>(sa);
    return asio::ip::address_v4(ntohl(in->sin_addr.s_addr));
  }
  const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(sa);
  asio::ip::address_v6::bytes_type bytes;
  std::copy_n(in6->sin6_addr.s6_addr, bytes.size(), bytes.begin());
  return asio::ip::address_v6(bytes, in6->sin6_scope_id);
}

// host:port texts as c-ares reads them, an IPv6 address in brackets.
std::string serversText(const std::vector<asio::ip::udp::endpoint> &servers) {
  std::string text;
  for (const asio::ip::udp::endpoint &server : servers) {
    if (!text.empty())
      text += ',';
    text += JoinHostPort(server.address().to_string(), std::to_string(server.port()));
  }
  return text;
}

} // namespace

// Error categories are compared by address, so all codes must share this one object.
const std::error_category &ares_category() {
  static const AresCategory category;
  return category;
}

// One c-ares socket and the waits on it. It is shared because a wait's handler may still hold it
// after watches_ has dropped it.
struct AresChannel::Watch {
  Watch(const asio::any_io_executor &executor, ares_socket_t s) : descriptor(executor, s), fd(s) {}

  asio::posix::stream_descriptor descriptor; // c-ares owns the socket: released, never closed
  const ares_socket_t fd;
  bool readable = false; // what c-ares waits for
  bool writable = false;
  bool readWaiting = false;
  bool writeWaiting = false;
  bool gone = false; // c-ares is done with the socket
};

// What c-ares carries through a lookup as the callback argument: allocated by Resolve, freed by
// answered.
struct AresChannel::Query {
  AresChannel &channel;
  Handler handler;
};

AresChannel::AresChannel(MadeByMake, const asio::any_io_executor &executor)
    : executor_(executor), timer_(executor) {}

Result<std::shared_ptr<AresChannel>> AresChannel::Make(const asio::any_io_executor &executor,
                                                       const Options &options) {
  static std::once_flag initialised;
  std::call_once(initialised, [] { ares_library_init(ARES_LIB_INIT_ALL); });

  auto made = std::make_shared<AresChannel>(MadeByMake{}, executor);
  ares_options settings{};
  settings.sock_state_cb = sockState;
  // c-ares keeps this bare pointer, which holds because the object stays where it is and its
  // destructor ends the channel.
  settings.sock_state_cb_data = made.get();
  settings.timeout = static_cast<int>(
      std::min<std::int64_t>(options.tryTimeout.count(), std::numeric_limits<int>::max()));
  settings.tries = options.tries;
  // A burst of new names sends its queries at once and their answers come back together; the
  // default receive buffer drops some of them, which then wait for a second try.
  settings.socket_receive_buffer_size = 1 << 20;
  const int mask =
      ARES_OPT_SOCK_STATE_CB | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_SOCK_RCVBUF;
  if (int status = ares_init_options(&made->channel_, &settings, mask); status != ARES_SUCCESS) {
    made->channel_ = nullptr;
    return aresError(status);
  }
  if (!options.servers.empty()) {
    const std::string servers = serversText(options.servers);
    if (int status = ares_set_servers_ports_csv(made->channel_, servers.c_str());
        status != ARES_SUCCESS)
      return aresError(status);
  }
  return made;
}

AresChannel::~AresChannel() {
  // Lookups still pending end with ARES_EDESTRUCTION and their sockets are let go through
  // sockState; what remains is released here.
  if (channel_ != nullptr)
    ares_destroy(channel_);
  for (auto &[fd, w] : watches_) {
    // Handlers that asio has yet to run see gone and leave the socket alone.
    w->gone = true;
    w->descriptor.release();
  }
}

void AresChannel::Resolve(const std::string &name, Handler handler) {
  auto query = std::make_unique<Query>(Query{*this, std::move(handler)});
  // Counted before the call, because answered may run inside it and count down again.
  ++pending_;
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  ares_getaddrinfo(channel_, name.c_str(), nullptr, &hints, answered, query.release());
  // The new query may time out sooner than what the timer was set for.
  armTimer();
}

void AresChannel::answered(void *arg, int status, int, ares_addrinfo *result) {
  std::unique_ptr<Query> query(static_cast<Query *>(arg));
  std::unique_ptr<ares_addrinfo, decltype(&ares_freeaddrinfo)> owned(result, ares_freeaddrinfo);
  // This comes from ares_destroy in the destructor: the query is freed, its handler unrun.
  if (status == ARES_EDESTRUCTION)
    return;
  // Done before the handler runs, so that pending() no longer counts this lookup there.
  --query->channel.pending_;
  if (status != ARES_SUCCESS) {
    query->handler(aresError(status));
    return;
  }
  Resolved resolved;
  // The shortest time wins: records of 300 and 60 seconds give 60. The starting maximum never gets
  // out, as a result without addresses ends in ARES_ENODATA below.
  int ttl = std::numeric_limits<int>::max();
  for (const ares_addrinfo_node *node = result->nodes; node != nullptr; node = node->ai_next) {
    if (node->ai_family != AF_INET && node->ai_family != AF_INET6)
      continue;
    const asio::ip::address address = addressOf(node->ai_addr);
    if (std::find(resolved.addresses.begin(), resolved.addresses.end(), address) ==
        resolved.addresses.end())
      resolved.addresses.push_back(address);
    ttl = std::min(ttl, node->ai_ttl);
  }
  if (resolved.addresses.empty()) {
    query->handler(aresError(ARES_ENODATA));
    return;
  }
  resolved.ttl = std::chrono::seconds(std::max(ttl, 0));
  query->handler(std::move(resolved));
}

void AresChannel::sockState(void *data, ares_socket_t fd, int readable, int writable) {
  static_cast<AresChannel *>(data)->watch(fd, readable != 0, writable != 0);
}

void AresChannel::watch(ares_socket_t fd, bool readable, bool writable) {
  auto found = watches_.find(fd);
  if (!readable && !writable) {
    // c-ares closes the socket next; its number may come back at once for another.
    if (found != watches_.end()) {
      found->second->gone = true;
      found->second->descriptor.release();
      watches_.erase(found);
    }
    return;
  }
  if (found == watches_.end())
    found = watches_.emplace(fd, std::make_shared<Watch>(executor_, fd)).first;
  found->second->readable = readable;
  found->second->writable = writable;
  arm(found->second);
}

void AresChannel::arm(const std::shared_ptr<Watch> &w) {
  // Makes the handler for one direction. It holds the Watch itself but the channel only weakly.
  auto ready = [self = weak_from_this(), w](bool read) {
    return [self, w, read](const asio::error_code &ec) {
      (read ? w->readWaiting : w->writeWaiting) = false;
      // Held until the handler ends, since a lookup's handler run by process may let go of the
      // last other reference to the channel.
      std::shared_ptr<AresChannel> channel = self.lock();
      if (w->gone || channel == nullptr || ec == asio::error::operation_aborted)
        return;
      channel->process(read ? w->fd : ARES_SOCKET_BAD, read ? ARES_SOCKET_BAD : w->fd);
      // An asio wait fires once, so it is renewed while c-ares still wants the direction. process
      // may have made c-ares close the socket, which gone tells.
      if (!w->gone)
        channel->arm(w);
    };
  };
  // c-ares may report a socket again while a wait is out; the flag keeps it to one wait per
  // direction.
  if (w->readable && !w->readWaiting) {
    w->readWaiting = true;
    w->descriptor.async_wait(asio::posix::descriptor_base::wait_read, ready(true));
  }
  if (w->writable && !w->writeWaiting) {
    w->writeWaiting = true;
    w->descriptor.async_wait(asio::posix::descriptor_base::wait_write, ready(false));
  }
}

void AresChannel::process(ares_socket_t readable, ares_socket_t writable) {
  // With ARES_SOCKET_BAD for both sockets, as the timer calls it, c-ares deals only with queries
  // that have timed out.
  ares_process_fd(channel_, readable, writable);
  armTimer();
}

void AresChannel::armTimer() {
  timeval left{};
  // A null result means that no query is waiting for a timeout.
  if (ares_timeout(channel_, nullptr, &left) == nullptr) {
    timer_.cancel();
    return;
  }
  // Setting a new expiry cancels the earlier wait, whose handler then returns on its error.
  timer_.expires_after(std::chrono::seconds(left.tv_sec) + std::chrono::microseconds(left.tv_usec));
  timer_.async_wait([self = weak_from_this()](const asio::error_code &ec) {
    if (ec)
      return;
    if (std::shared_ptr<AresChannel> channel = self.lock())
      channel->process(ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  });
}

} // namespace velkaro
