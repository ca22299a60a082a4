/*
 * Relays a port's client datagrams to their destinations and the replies back, on the thread of
 * its io_context. On the way up a batch is received, decrypted, checked for repeated IVs and
 * queued on the socket of each client's association; datagrams to a name wait there until a lookup
 * ends. On the way down Replies seals what an association's socket received and sends it from the
 * client-facing socket. Associations stand in a table by client and in a list from idlest to
 * newest, from which eviction and expiry take them. Open must be followed by Start.
 */
#include "velkaro-server/udprelay.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <future>
#include <span>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>

#include "velkaro-server/dial.h"
#include "velkaro/addr.h"
#include "velkaro/addresspart.h"
#include "velkaro/log.h"
#include "velkaro/spawn.h"

namespace velkaro::server {
namespace {

using asio::ip::udp;

using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

// Batches one socket may take before the thread's other sockets get a turn.
constexpr int maxRounds = 4;
// Datagrams to a name that wait for it to resolve; more are dropped.
constexpr std::size_t maxWaiting = 8;
// How long a name's address is used before it is resolved again.
constexpr std::chrono::seconds nameLifetime{30};

// An IPv4-mapped address as the IPv4 address it is, so that it goes out of the IPv4 socket and
// its replies match.
asio::ip::address unmapped(const asio::ip::address &address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  return address;
}

} // namespace

std::size_t UdpRelay::ClientKeyHash::operator()(const ClientKey &key) const {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  std::memcpy(&high, key.ip.data(), 8);
  std::memcpy(&low, key.ip.data() + 8, 8);
  // The address goes in as two 64-bit words and the port into the low bits. The shifts and the
  // multiplication then spread each difference over the whole word, so that clients with
  // neighbouring addresses or ports do not crowd into a few buckets.
  std::uint64_t h = (high * 0x9E3779B97F4A7C15ull) ^ (low + 0xC2B2AE3D27D4EB4Full) ^ key.port;
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  return static_cast<std::size_t>(h ^ (h >> 32));
}

// An IPv4 client gets the IPv4-mapped form, so its key is the same whether the socket is an IPv4
// one or an IPv6 one that also takes IPv4. Insertion and removal both go through here and have to
// agree.
UdpRelay::ClientKey UdpRelay::keyOf(const udp::endpoint &client) {
  ClientKey key;
  const asio::ip::address address = client.address();
  key.ip = address.is_v4()
               ? asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4()).to_bytes()
               : address.to_v6().to_bytes();
  key.port = client.port();
  return key;
}

UdpRelay::UdpRelay(asio::io_context &ctx, udp::socket socket)
    : ctx_(ctx), thread_(ServerThread::Of(ctx.get_executor())), socket_(std::move(socket)),
      expiry_(ctx) {}

Result<std::shared_ptr<UdpRelay>> UdpRelay::Open(asio::io_context &ctx,
                                                 const udp::endpoint &endpoint, bool shared) {
  udp::socket socket(ctx);
  asio::error_code ec;
  socket.open(endpoint.protocol(), ec);
  // This option and the next only work when set before the bind. With IPv6-only off, the
  // unspecified IPv6 address receives IPv4 clients too.
  if (!ec && endpoint.protocol() == udp::v6() && endpoint.address().is_unspecified())
    socket.set_option(asio::ip::v6_only(false), ec);
  // Each socket that shares the port needs the option, the first one included, or the later binds
  // fail.
  if (!ec && shared)
    socket.set_option(ReusePort(true), ec);
  if (!ec)
    socket.bind(endpoint, ec);
  if (!ec)
    socket.non_blocking(true, ec);
  udp::endpoint local;
  if (!ec)
    local = socket.local_endpoint(ec);
  if (ec) {
    asio::error_code ignored;
    socket.close(ignored);
    return Error(ec);
  }
  auto relay = std::make_shared<UdpRelay>(ctx, std::move(socket));
  relay->localAddr_ = local;
  return relay;
}

void UdpRelay::Start(const PortServices &services, std::string port, DatagramCipher cipher,
                     std::shared_ptr<PortStats> stats, std::size_t shares) {
  config_ = &services.config;
  debug_ = services.debug;
  port_ = std::move(port);
  cipher_.emplace(std::move(cipher));
  filter_ = services.replayMemory.filter();
  stats_ = std::move(stats);
  shares_ = std::max<std::size_t>(1, shares);
  // The rest runs on the relay's own thread, whose counters it picks. Close may have come first,
  // so closed_ is looked at before the first wait.
  asio::post(ctx_, [self = shared_from_this()] {
    self->counted_ = PortStats::OfThread(self->stats_, self->thread_.index());
    if (!self->closed_)
      self->waitDatagrams(false);
  });
}

void UdpRelay::Close() {
  auto closeHere = [this] {
    closed_ = true;
    asio::error_code ignored;
    socket_.close(ignored);
    expiry_.cancel();
    // end moves idlest_ on to the next association, so the loop finishes with both list and table
    // empty.
    while (idlest_ != nullptr)
      end(*idlest_, false);
  };
  // On the relay's own thread the work has to be done directly: waiting there for a handler of the
  // same thread would never end. From another thread the wait lasts until the context has run the
  // handler, which is also why the handler may capture locals by reference.
  if (ctx_.get_executor().running_in_this_thread()) {
    closeHere();
    return;
  }
  std::promise<void> closed;
  asio::dispatch(ctx_, [&] {
    closeHere();
    closed.set_value();
  });
  closed.get_future().wait();
}

// afterEmpty may be true only when the last receive proved the queue empty. After a failed receive
// datagrams may still be queued, and no new readiness edge would announce them.
void UdpRelay::waitDatagrams(bool afterEmpty) {
  if (afterEmpty)
    socket_.Drained(udp::socket::wait_read);
  socket_.AsyncWaitReady(udp::socket::wait_read,
                         [self = shared_from_this()](const asio::error_code &ec) {
                           if (!ec && !self->closed_)
                             self->datagramsReady();
                         });
}

void UdpRelay::datagramsReady() {
  UdpBatch &batch = thread_.udpBatch();
  const std::shared_ptr<const Config> settings = config_->load();
  for (int round = 0; round < maxRounds; ++round) {
    const UdpBatch::Received received = batch.Receive(socket_.native_handle(), 0);
    fromClients(batch, received.count, *settings);
    // The flush has to come before the next Receive: queued payloads must keep their bytes until
    // they are sent, and Receive writes into the same slots again.
    count(Way::up, batch.Flush());
    if (received.count < UdpBatch::size) {
      waitDatagrams(received.empty);
      return;
    }
  }
  // After 4 full rounds, 128 datagrams, more may be queued. The relay posts itself behind the
  // handlers already waiting instead of waiting for readiness.
  asio::post(ctx_, [self = shared_from_this()] {
    if (!self->closed_)
      self->datagramsReady();
  });
}

void UdpRelay::fromClients(UdpBatch &batch, std::size_t n, const Config &settings) {
  const TimePoint now = std::chrono::steady_clock::now();
  // All opened first, so that their IVs go through the replay filter together.
  std::array<OpenedDatagram, UdpBatch::size> opened;
  std::array<std::size_t, UdpBatch::size> slotOf;
  std::array<ConstBytes, UdpBatch::size> ivs;
  std::size_t valid = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const Bytes slot = batch.slot(i);
    const std::size_t length = batch.length(i);
    // The last argument is the room left in the slot behind the datagram.
    Result<OpenedDatagram> one = OpenDatagram(*cipher_, slot.first(length), slot.size() - length);
    if (!one) {
      drop(one.error() == errc::addr_type ? UdpDropReason::addr_type : UdpDropReason::short_);
      continue;
    }
    opened[valid] = *one;
    ivs[valid] = one->iv;
    // The arrays are packed, so slotOf leads back to the sender. When the second of three
    // datagrams fails to open, slotOf holds 0 and 2, and the datagram at position 1 takes its
    // sender from slot 2.
    slotOf[valid++] = i;
  }
  // Only a datagram that decrypted to a destination has its IV remembered, so that garbage
  // cannot fill the filter.
  std::array<bool, UdpBatch::size> fresh;
  // Without a filter, or with a cipher that has no IV, nothing overwrites these and every valid
  // datagram passes.
  fresh.fill(true);
  if (filter_ != nullptr && cipher_->ivLen() > 0)
    filter_->RememberEach(std::span(ivs).first(valid), std::span(fresh).first(valid));
  for (std::size_t k = 0; k < valid; ++k) {
    if (!fresh[k])
      drop(UdpDropReason::repeated_iv);
    else
      fromClient(opened[k], batch.from(slotOf[k]), settings, now);
  }
}

void UdpRelay::fromClient(const OpenedDatagram &opened, const udp::endpoint &client,
                          const Config &settings, TimePoint now) {
  const AddressPart &part = opened.destination;
  const ConstBytes payload = opened.payload;

  // A name can only be held against the forbidden destinations once it is resolved, so it gets its
  // association first. A forbidden address is dropped below before an association is made or
  // refreshed for it.
  if (part.type == addrTypeDomain) {
    toName(associationFor(client, settings, now), part.name, part.port, payload, settings, now);
    return;
  }
  const asio::ip::address destination = unmapped(part.address());
  if (settings.ForbiddenDestinations.Forbids(destination))
    return drop(UdpDropReason::forbidden);
  sendTo(associationFor(client, settings, now), {destination, part.port}, payload, settings);
}

Association &UdpRelay::associationFor(const udp::endpoint &client, const Config &settings,
                                      TimePoint now) {
  const ClientKey key = keyOf(client);
  auto found = table_.find(key);
  if (found == table_.end()) {
    // The limit is for the whole port and is split among its relays: 1000 over 4 gives 250 each. A
    // limit of 2 over 4 would give 0, so each relay is allowed at least one.
    const auto cap =
        std::max<std::size_t>(1, static_cast<std::size_t>(settings.UdpMaxAssociations) / shares_);
    if (table_.size() >= cap && idlest_ != nullptr) {
      // Datagrams queued for the evicted one's socket go before it closes.
      count(Way::up, thread_.udpBatch().Flush());
      end(*idlest_, true);
    }
    found = table_.emplace(key, std::make_shared<Association>(*this, ctx_, client)).first;
    counted_->udpAssociationsOpened.Add(1);
    if (debug_)
      debug_.Printf("udp association {} on port {}\n", AddrText(client), port_);
  }
  Association &association = *found->second;
  // touch puts the association in the list before armExpiry looks there for the idlest.
  touch(association, now);
  armExpiry(std::chrono::seconds(settings.UdpTimeout));
  return association;
}

void UdpRelay::sendTo(Association &association, const udp::endpoint &destination,
                      ConstBytes payload, const Config &settings) {
  Result<int> fd = association.socketFor(destination.address(), settings);
  if (!fd)
    return drop(UdpDropReason::send);
  if (settings.UdpRestrictReplies)
    association.Allow(destination.address());
  // Queue may first flush earlier datagrams and report them. Every turn ends with a flush, so
  // those are this relay's own and are rightly counted as going up.
  count(Way::up, thread_.udpBatch().Queue(*fd, payload, destination, payload.size()));
}

void UdpRelay::toName(Association &association, std::string_view name, std::uint16_t port,
                      ConstBytes payload, const Config &settings, TimePoint now) {
  if (const auto &known = association.resolved();
      known && known->name == name && known->until > now) {
    sendTo(association, {known->address, port}, payload, settings);
    return;
  }
  std::vector<Association::Waiting> &waiting = association.waiting();
  if (waiting.size() == maxWaiting)
    return drop(UdpDropReason::resolve);
  // The payload is copied because its slot is used again long before the lookup ends. A line that
  // is not empty has a lookup under way, so only the first datagram to join starts one.
  waiting.push_back({std::string(name), port, {payload.begin(), payload.end()}});
  if (waiting.size() == 1)
    resolve(association.shared_from_this());
}

void UdpRelay::resolve(std::shared_ptr<Association> association) {
  asio::co_spawn(ctx_, lookUp(shared_from_this(), std::move(association)),
                 Logged("udp name lookup"));
}

asio::awaitable<void> UdpRelay::lookUp(std::shared_ptr<UdpRelay> self,
                                       std::shared_ptr<Association> association) {
  // The name is copied because datagrams that arrive during the lookup may make the waiting line
  // reallocate. The shared pointers keep relay and association alive meanwhile, but either may
  // have ended by the time the lookup returns.
  const std::string name = association->waiting().front().name;
  Result<Addresses> addresses = co_await addressesOf(name, self->config_->load(), self->thread_);
  if (!self->closed_ && !association->ended())
    self->resolved(*association, name, addresses);
}

void UdpRelay::resolved(Association &association, const std::string &name,
                        const Result<Addresses> &addresses) {
  const std::shared_ptr<const Config> settings = config_->load();
  std::vector<asio::ip::address> allowed;
  if (addresses)
    for (const asio::ip::address &found : *addresses) {
      const asio::ip::address address = unmapped(found);
      if (!settings->ForbiddenDestinations.Forbids(address))
        allowed.push_back(address);
    }
  if (settings->PreferIPv4)
    std::stable_partition(allowed.begin(), allowed.end(),
                          [](const asio::ip::address &a) { return a.is_v4(); });
  // A lookup that succeeded but left no allowed address counts as forbidden, a failed one as
  // resolve. Neither is remembered, so the next datagram to the name starts over.
  const UdpDropReason failure = addresses ? UdpDropReason::forbidden : UdpDropReason::resolve;
  if (!allowed.empty())
    association.resolved() = Association::Resolved{name, allowed.front(),
                                                   std::chrono::steady_clock::now() + nameLifetime};

  // Those for this name leave the line; their payloads stay until the flush has sent them.
  std::vector<Association::Waiting> &waiting = association.waiting();
  // Both halves keep their order of arrival. With a, b, a waiting and a resolved, the two for a
  // are sent in order and b stays, to be looked up next.
  const auto others =
      std::stable_partition(waiting.begin(), waiting.end(),
                            [&](const Association::Waiting &w) { return w.name != name; });
  std::vector<Association::Waiting> ready(std::make_move_iterator(others),
                                          std::make_move_iterator(waiting.end()));
  waiting.erase(others, waiting.end());
  for (const Association::Waiting &w : ready) {
    if (allowed.empty())
      drop(failure);
    else
      sendTo(association, {allowed.front(), w.port}, w.payload, *settings);
  }
  count(Way::up, thread_.udpBatch().Flush());
  if (!waiting.empty())
    resolve(association.shared_from_this());
}

UdpRelay::Turn UdpRelay::Replies(Association &association, int fd) {
  UdpBatch &batch = thread_.udpBatch();
  const std::shared_ptr<const Config> settings = config_->load();
  const std::size_t ivLen = cipher_->ivLen();
  for (int round = 0; round < maxRounds; ++round) {
    const UdpBatch::Received received = batch.Receive(fd, UdpBatch::headroom);
    const std::size_t n = received.count;
    if (n > 0)
      touch(association, std::chrono::steady_clock::now());
    for (std::size_t i = 0; i < n; ++i) {
      udp::endpoint source = batch.from(i);
      source.address(unmapped(source.address()));
      // A reply from an address the client has not sent to is skipped without being counted,
      // though it has already refreshed the association.
      if (settings->UdpRestrictReplies && !association.Allowed(source.address()))
        continue;
      // The IV and the source's address part go in front of the reply, where the slot left room.
      const Bytes slot = batch.slot(i);
      std::array<std::uint8_t, maxIPAddressPartSize> part;
      const std::size_t partLen = PutAddressPart(source, part);
      // With a 16-byte IV and a 7-byte part, start is 64 - 7 - 16 = 41: the IV takes bytes 41 to
      // 56, the part 57 to 63, and the reply stays where it was received, at 64. IV and part
      // together must not exceed the headroom, or this unsigned subtraction wraps around.
      const std::size_t start = UdpBatch::headroom - partLen - ivLen;
      std::copy_n(part.begin(), partLen, slot.begin() + UdpBatch::headroom - partLen);
      const Bytes datagram = slot.subspan(start, ivLen + partLen + batch.length(i));
      if (cipher_->Seal(datagram, slot.size() - start - datagram.size())) {
        drop(UdpDropReason::send);
        continue;
      }
      // The reply leaves by the port's own socket, so the client sees it come from where it sent
      // to. Only the payload length is counted, without IV and address part.
      count(Way::down,
            batch.Queue(socket_.native_handle(), datagram, association.client(), batch.length(i)));
    }
    count(Way::down, batch.Flush());
    if (n < UdpBatch::size)
      return received.empty ? Turn::empty : Turn::failed;
  }
  return Turn::more;
}

// For an association that is not in the list, with both links null, this changes nothing; touch
// relies on that for a new one.
void UdpRelay::unlink(Association &association) {
  if (association.older != nullptr)
    association.older->newer = association.newer;
  if (association.newer != nullptr)
    association.newer->older = association.older;
  if (idlest_ == &association)
    idlest_ = association.newer;
  if (newest_ == &association)
    newest_ = association.older;
  association.older = association.newer = nullptr;
}

// Moves the association to the newest end: touching a in a, b, c gives b, c, a. The list thus
// stays sorted by lastActive, which lets expire stop at the first association still in time.
void UdpRelay::touch(Association &association, TimePoint now) {
  association.lastActive = now;
  if (newest_ == &association)
    return;
  unlink(association);
  association.older = newest_;
  if (newest_ != nullptr)
    newest_->newer = &association;
  newest_ = &association;
  if (idlest_ == nullptr)
    idlest_ = &association;
}

// The list holds bare pointers, so the association leaves it before the table lets go. keyOf
// returns a copy of the key, so erase does not read from the association it destroys.
void UdpRelay::end(Association &association, bool evicted) {
  unlink(association);
  association.End();
  counted_->udpAssociationsEnded.Add(1);
  if (evicted)
    drop(UdpDropReason::evicted);
  // Last: the table may hold the only reference.
  table_.erase(keyOf(association.client()));
}

// One timer serves all associations and is set for the idlest. Activity does not move it: with a
// timeout of 300 seconds and an association active at 0 and again at 100, it fires at 300, ends
// nothing and is set for 400.
void UdpRelay::armExpiry(std::chrono::seconds timeout) {
  if (expiryArmed_ || idlest_ == nullptr)
    return;
  expiryArmed_ = true;
  expiry_.expires_at(idlest_->lastActive + timeout);
  expiry_.async_wait([self = shared_from_this()](const asio::error_code &ec) {
    // Cleared first, so that armExpiry at the end of expire can set the timer again.
    self->expiryArmed_ = false;
    if (!ec && !self->closed_)
      self->expire();
  });
}

void UdpRelay::expire() {
  const auto timeout = std::chrono::seconds(config_->load()->UdpTimeout);
  const TimePoint now = std::chrono::steady_clock::now();
  while (idlest_ != nullptr && idlest_->lastActive + timeout <= now)
    end(*idlest_, false);
  armExpiry(timeout);
}

void UdpRelay::count(Way way, const UdpBatch::Sent &sent) {
  (way == Way::up ? counted_->udpDatagramsUp : counted_->udpDatagramsDown).Add(sent.datagrams);
  (way == Way::up ? counted_->udpBytesUp : counted_->udpBytesDown).Add(sent.bytes);
  for (std::size_t i = 0; i < sent.failed; ++i)
    drop(UdpDropReason::send);
}

} // namespace velkaro::server
