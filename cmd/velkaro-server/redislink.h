#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <hiredis/async.h>

#include "velkaro/error.h"
#include "velkaro/redisaddress.h"

namespace velkaro::server {

// One connection to a Redis server: hiredis's asynchronous API, its socket waited on by the
// io_context of the thread that made it, which alone may use it. Replies come back in the order
// of their commands, so commands pipeline over the one connection.
class RedisLink : public std::enable_shared_from_this<RedisLink> {
public:
  // gone runs once, posted, with hiredis's reason, when the connection failed by itself (not
  // after Close).
  using Gone = std::function<void(std::string)>;
  static Result<std::shared_ptr<RedisLink>> Connect(asio::io_context &context,
                                                    const RedisAddress &address, Gone gone);
  RedisLink(const RedisLink &) = delete;
  RedisLink &operator=(const RedisLink &) = delete;
  ~RedisLink() { Close(); }

  struct Command {
    std::string_view formatted; // as RedisCommand formats it
    redisCallbackFn *reply;     // runs with hiredis's reply and data, or a null reply
  };
  // Sends commands, pipelined: at once when no reply is owed, else at the next turn of the loop
  // with the others of this turn. Each reply runs with a null reply when the connection went
  // first (even before this returns, when the write fails). False when the connection is gone
  // already, and nothing was sent.
  bool Send(std::span<const Command> commands, void *data);
  // Ends the connection; every reply still owed runs with a null reply before this returns.
  void Close();

private:
  struct Private {};

public:
  RedisLink(Private, asio::io_context &context, redisAsyncContext *redis, Gone gone);

private:
  // hiredis's event hooks.
  static void addRead(void *self);
  static void delRead(void *) {}
  static void addWrite(void *self);
  static void delWrite(void *) {}
  static void cleanup(void *self);

  using Wait = asio::posix::stream_descriptor::wait_type;
  // One wait at a time each way, marked by pending: then runs once the socket is ready for type,
  // or at the next turn of the loop.
  void waitThen(Wait type, bool &pending, void (RedisLink::*then)());
  void nextTurnThen(bool &pending, void (RedisLink::*then)());
  void waitReadable() { waitThen(Wait::wait_read, reading_, &RedisLink::read); }
  void waitWritable() { waitThen(Wait::wait_write, writing_, &RedisLink::write); }
  void writeNextTurn() { nextTurnThen(writing_, &RedisLink::write); }
  void read();
  void write();

  asio::io_context &context_;
  redisAsyncContext *redis_; // null once hiredis has let it go
  asio::posix::stream_descriptor socket_;
  Gone gone_;
  bool reading_ = false;    // a readable wait is pending
  bool writing_ = false;    // a writable wait or a write is pending
  bool inSend_ = false;     // hiredis queues commands from within Send()
  bool inWrite_ = false;    // hiredis writes from within write()
  bool writeAgain_ = false; // hiredis asked to write again from within write()
  bool closing_ = false;
};

} // namespace velkaro::server
