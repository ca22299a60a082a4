/*
 * Runs a private redis-server as a child process and queries it through hiredis. Start builds the
 * arguments, waits for the child's ready line and fills address_; Stop, Pause and Resume work by
 * signals. Command and Formatted each pass a sender to reply, which opens a connection for that
 * call alone, and Info parses what Command returns. No connection outlives a call, so queries work
 * again after a Stop and Start.
 */
#include "support/redis.h"

#include <chrono>
#include <csignal>
#include <functional>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>
#include <hiredis/hiredis.h>

#include "support/destination.h"

namespace velkaro::test {
namespace {

using namespace std::chrono_literals;

struct ContextFree {
  void operator()(redisContext *c) const { redisFree(c); }
};
struct ReplyFree {
  void operator()(redisReply *r) const { freeReplyObject(r); }
};

// Nested arrays flatten by recursion and nil gives an empty element: "a", 7, nil becomes "a 7 ".
// An error reply takes the default case, so its message comes back like any other text.
std::string text(const redisReply &reply) {
  switch (reply.type) {
  case REDIS_REPLY_INTEGER:
    return std::to_string(reply.integer);
  case REDIS_REPLY_NIL:
    return "";
  case REDIS_REPLY_ARRAY: {
    std::string elements;
    for (std::size_t i = 0; i < reply.elements; ++i)
      elements += (i == 0 ? "" : " ") + text(*reply.element[i]);
    return elements;
  }
  default:
    return std::string(reply.str, reply.len);
  }
}

} // namespace

RedisServer::RedisServer(Listen listen) : listen_(listen) { Start(); }

void RedisServer::Start() {
  // A free port may be taken before the server binds it: a few tries.
  for (int tries = 0; tries < 5; ++tries) {
    std::vector<std::string> args = {
        "--save", "", "--appendonly", "no", "--dir", dir_.path().string(), "--daemonize", "no"};
    if (listen_ == Listen::unixSocket) {
      const std::string socket = (dir_ / "redis.sock").string();
      args.insert(args.end(), {"--port", "0", "--unixsocket", socket});
      address_ = "unix:" + socket;
    } else {
      // A later Start tries the earlier port first, which keeps the address; a failed try picks
      // another.
      if (port_ == 0 || tries > 0)
        port_ = FreeServerPort();
      args.insert(args.end(), {"--port", std::to_string(port_), "--bind", "127.0.0.1"});
      address_ = fmt::format("127.0.0.1:{}", port_);
    }
    process_ = std::make_unique<Process>("/usr/bin/redis-server", args, dir_.path().string());
    const char *ready = listen_ == Listen::unixSocket ? "ready to accept connections at"
                                                      : "Ready to accept connections";
    if (process_->WaitForStdout(ready, 10s))
      return;
    process_->Signal(SIGKILL);
    process_->WaitExit(5s);
  }
  throw std::runtime_error("redis-server did not start: " + process_->Stdout());
}

void RedisServer::Stop() {
  if (process_ == nullptr)
    return;
  Resume();
  process_->Signal(SIGKILL);
  process_->WaitExit(10s);
  process_.reset();
}

// Stop leaves process_ null, so this and Resume need a started server.
void RedisServer::Pause() { process_->Signal(SIGSTOP); }
void RedisServer::Resume() { process_->Signal(SIGCONT); }

std::optional<std::string>
RedisServer::reply(const std::function<void *(redisContext &)> &send) const {
  const timeval second{1, 0};
  std::unique_ptr<redisContext, ContextFree> c(
      listen_ == Listen::unixSocket
          ? redisConnectUnixWithTimeout((dir_ / "redis.sock").c_str(), second)
          : redisConnectWithTimeout("127.0.0.1", port_, second));
  // hiredis reports a failed connection through err in a context that is not null, so both need a
  // check.
  if (c == nullptr || c->err != 0 || redisSetTimeout(c.get(), second) != REDIS_OK)
    return std::nullopt;
  std::unique_ptr<redisReply, ReplyFree> reply(static_cast<redisReply *>(send(*c)));
  if (reply == nullptr)
    return std::nullopt;
  return text(*reply);
}

std::optional<std::string> RedisServer::Command(const std::vector<std::string> &args) const {
  std::vector<const char *> argv;
  std::vector<std::size_t> lengths;
  // The lengths travel beside the pointers, so an argument may hold zero bytes.
  for (const std::string &arg : args) {
    argv.push_back(arg.data());
    lengths.push_back(arg.size());
  }
  return reply([&](redisContext &c) {
    return redisCommandArgv(&c, static_cast<int>(args.size()), argv.data(), lengths.data());
  });
}

std::optional<std::string> RedisServer::Formatted(std::string_view command) const {
  return reply([&](redisContext &c) -> void * {
    void *answer = nullptr;
    // The append only fills the output buffer; redisGetReply sends it and blocks for one reply.
    if (redisAppendFormattedCommand(&c, command.data(), command.size()) != REDIS_OK ||
        redisGetReply(&c, &answer) != REDIS_OK)
      return nullptr;
    return answer;
  });
}

std::optional<std::int64_t> RedisServer::Info(const std::string &section,
                                              const std::string &field) const {
  std::optional<std::string> info = Command({"INFO", section});
  if (!info)
    return std::nullopt;
  std::istringstream lines(*info);
  const std::string prefix = field + ":";
  // The colon in the prefix keeps used_memory from matching used_memory_rss. INFO lines end in CR
  // LF and getline leaves the CR, where stoll stops.
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with(prefix))
      return std::stoll(line.substr(prefix.size()));
  return std::nullopt;
}

} // namespace velkaro::test
