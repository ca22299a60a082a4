#include "velkaro-server/redislink.h"

#include <sys/ioctl.h>

#include <asio/post.hpp>

namespace velkaro::server {
namespace {

// Bytes the socket holds unread. asio's waits are edge-triggered, and hiredis reads once per
// call, so what one read left behind must be read before waiting again.
int unread(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
}

} // namespace

RedisLink::RedisLink(Private, asio::io_context &context, redisAsyncContext *redis, Gone gone)
    : context_(context), redis_(redis), socket_(context), gone_(std::move(gone)) {}

Result<std::shared_ptr<RedisLink>> RedisLink::Connect(asio::io_context &context,
                                                      const RedisAddress &address, Gone gone) {
  redisAsyncContext *redis = address.path.empty()
                                 ? redisAsyncConnect(address.host.c_str(), address.port)
                                 : redisAsyncConnectUnix(address.path.c_str());
  if (redis == nullptr)
    return Error(std::make_error_code(std::errc::not_enough_memory));
  if (redis->err != 0) {
    Error err{std::string(redis->errstr)};
    redisAsyncFree(redis);
    return err;
  }
  auto link = std::make_shared<RedisLink>(Private{}, context, redis, std::move(gone));
  asio::error_code ec;
  link->socket_.assign(redis->c.fd, ec);
  if (ec) {
    link->closing_ = true;
    redisAsyncFree(redis);
    return Error(ec);
  }
  redis->ev.data = link.get();
  redis->ev.addRead = addRead;
  redis->ev.delRead = delRead;
  redis->ev.addWrite = addWrite;
  redis->ev.delWrite = delWrite;
  redis->ev.cleanup = cleanup;
  link->waitReadable();
  return link;
}

bool RedisLink::Send(std::span<const Command> commands, void *data) {
  if (redis_ == nullptr || closing_)
    return false;
  const bool owedNothing = redis_->replies.head == nullptr;
  inSend_ = true;
  // hiredis refuses a command only on a connection that is closing, which was checked above
  // and nothing here starts, or when memory runs out.
  for (const Command &command : commands)
    redisAsyncFormattedCommand(redis_, command.reply, data, command.formatted.data(),
                               command.formatted.size());
  inSend_ = false;
  // Alone, the commands leave at once, so that Redis works on them while the thread goes on;
  // behind replies still owed, they wait for the next turn of the loop and leave in one write
  // with the others of this turn.
  if (!writing_) {
    if (owedNothing)
      write();
    else
      writeNextTurn();
  }
  return true;
}

void RedisLink::Close() {
  if (redis_ == nullptr || closing_)
    return;
  closing_ = true;
  // Within a reply hiredis defers the free to the callback's end; the cleanup hook follows then.
  redisAsyncFree(redis_);
}

void RedisLink::addRead(void *self) { static_cast<RedisLink *>(self)->waitReadable(); }

// hiredis has something to write: commands (which Send writes itself), or the rest of a write.
void RedisLink::addWrite(void *self) {
  auto *link = static_cast<RedisLink *>(self);
  if (link->inWrite_)
    link->writeAgain_ = true;
  else if (!link->inSend_ && !link->writing_)
    link->writeNextTurn();
}

void RedisLink::waitThen(Wait type, bool &pending, void (RedisLink::*then)()) {
  if (pending || redis_ == nullptr)
    return;
  pending = true;
  socket_.async_wait(type, [self = shared_from_this(), &pending, then](const asio::error_code &ec) {
    pending = false;
    if (!ec)
      (self.get()->*then)();
  });
}

void RedisLink::nextTurnThen(bool &pending, void (RedisLink::*then)()) {
  pending = true;
  asio::post(context_, [self = shared_from_this(), &pending, then] {
    pending = false;
    (self.get()->*then)();
  });
}

void RedisLink::cleanup(void *self) {
  auto *link = static_cast<RedisLink *>(self);
  std::string why = link->redis_->errstr[0] != '\0' ? link->redis_->errstr : "connection closed";
  link->redis_ = nullptr;
  // hiredis closes the descriptor itself; the waits on it end with operation_aborted.
  link->socket_.release();
  if (!link->closing_ && link->gone_)
    asio::post(link->context_, [gone = std::move(link->gone_), why = std::move(why)]() mutable {
      gone(std::move(why));
    });
}

// Only a write that could not finish waits for the socket, as an edge-triggered wait for a
// socket that is writable already would never end.
void RedisLink::write() {
  if (redis_ == nullptr)
    return;
  inWrite_ = true;
  writeAgain_ = false;
  redisAsyncHandleWrite(redis_);
  inWrite_ = false;
  if (redis_ != nullptr && writeAgain_)
    waitWritable();
}

// A few reads at a time, so that a flood of replies does not keep the thread from its
// connections; what is left is read at the next turn.
void RedisLink::read() {
  constexpr int readsPerTurn = 16;
  for (int i = 0; i < readsPerTurn && redis_ != nullptr; ++i) {
    redisAsyncHandleRead(redis_);
    if (redis_ == nullptr || unread(redis_->c.fd) == 0) {
      waitReadable();
      return;
    }
  }
  if (redis_ != nullptr)
    nextTurnThen(reading_, &RedisLink::read);
}

} // namespace velkaro::server
