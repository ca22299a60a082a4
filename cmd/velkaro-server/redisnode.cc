/*
 * Pipelines checks over one Redis connection and pairs each reply with the front of a queue, as
 * replies come in sending order. Connecting sends the script first, and checks follow without
 * waiting for its reply. Losing the connection leads to down(), which closes the link, answers the
 * queue and arms the retry that connects again. The queue and flags have no lock, so this relies
 * on running on the context's thread.
 */
#include "velkaro-server/redisnode.h"

#include <algorithm>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "velkaro-server/rediscommand.h"
#include "velkaro-server/sharedbloom.h"
#include "velkaro/log.h"

namespace velkaro::server {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds minBackoff = 100ms;
constexpr std::chrono::milliseconds maxBackoff = 5s;

} // namespace

void SharedCheck::Answer(SharedAnswer answer) {
  // Stored before the cancel, so that a resumed Wait finds it; when the answer comes first, Wait
  // skips the timer.
  answer_ = answer;
  answered_.cancel();
}

asio::awaitable<SharedAnswer> SharedCheck::Wait() {
  if (!answer_) {
    // A deadline that never comes leaves the cancel to end the wait, which ec reports instead of
    // an exception.
    answered_.expires_at(asio::steady_timer::time_point::max());
    asio::error_code ec;
    co_await answered_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return answer_.value_or(SharedAnswer::error);
}

RedisNode::RedisNode(asio::io_context &context, RedisAddress address,
                     std::chrono::milliseconds timeout, RedisNodeCounters &counters,
                     std::atomic<int> &threadsDown)
    : context_(context), address_(std::move(address)), timeout_(timeout), counters_(counters),
      threadsDown_(threadsDown), oldestDue_(context), retry_(context), backoff_(minBackoff) {}

RedisNode::~RedisNode() {
  oldestDue_.cancel();
  retry_.cancel();
  // Close runs the owed callbacks on this node before it returns; the loop answers whatever they
  // left.
  if (std::shared_ptr<RedisLink> link = std::move(link_))
    link->Close();
  while (!pending_.empty())
    answer(SharedAnswer::error);
}

void RedisNode::Start() {
  asio::post(context_, [this] { connect(); });
}

void RedisNode::connect() {
  // News of an end is posted and can come late: connection 1 is given up at 2 and replaced by 3,
  // so its news no longer matches.
  const std::uint64_t generation = ++generation_;
  Result<std::shared_ptr<RedisLink>> link =
      RedisLink::Connect(context_, address_, [this, generation](std::string why) {
        if (generation == generation_)
          down(SharedAnswer::error, why);
      });
  if (!link) {
    down(SharedAnswer::error, link.error().message());
    return;
  }
  link_ = std::move(*link);
  loadScript();
}

// Redis answers in order, so the script is loaded before the first check behind it runs.
void RedisNode::loadScript() {
  RedisCommand load;
  load.Arg("SCRIPT").Arg("LOAD").Arg(SharedBloom::Script());
  const std::string formatted = std::move(load).Formatted();
  const RedisLink::Command command[] = {{formatted, scriptLoaded}};
  if (!link_->Send(command, this))
    down(SharedAnswer::error, "cannot send the script");
}

void RedisNode::scriptLoaded(redisAsyncContext *, void *reply, void *self) {
  auto *node = static_cast<RedisNode *>(self);
  const auto *loaded = static_cast<const redisReply *>(reply);
  if (loaded == nullptr)
    return; // the connection went, and down() tells why
  if (loaded->type != REDIS_REPLY_STRING || SharedBloom::ScriptSHA1() != loaded->str) {
    node->down(SharedAnswer::error,
               fmt::format("script not loaded: {}", loaded->type == REDIS_REPLY_ERROR
                                                        ? std::string_view(loaded->str)
                                                        : "unexpected reply"));
    return;
  }
  // Reset only here, so a server that connects but refuses the script still meets a growing
  // back-off.
  node->backoff_ = minBackoff;
  node->counters_.up.store(true, std::memory_order_relaxed);
  if (!node->wasUp_ && node->threadsDown_.fetch_sub(1) == 1)
    log::Printf("replay memory node {} up\n", node->address_.text);
  node->wasUp_ = true;
}

void RedisNode::Check(std::shared_ptr<SharedCheck> check, std::string_view command) {
  // Queued before sending, because a failed write can run the callback within Send, which pops
  // this entry.
  pending_.push_back({std::move(check), std::chrono::steady_clock::now()});
  const RedisLink::Command sent[] = {{command, replied}};
  if (link_ == nullptr || !link_->Send(sent, this)) {
    answer(SharedAnswer::error);
    return;
  }
  watchOldest();
}

void RedisNode::replied(redisAsyncContext *, void *reply, void *self) {
  auto *node = static_cast<RedisNode *>(self);
  // A connection given up has answered its checks already.
  if (node->pending_.empty())
    return;
  const auto *answered = static_cast<const redisReply *>(reply);
  if (answered == nullptr) {
    node->answer(node->failWith_);
    return;
  }
  if (answered->type == REDIS_REPLY_INTEGER) {
    node->answer(answered->integer == 1 ? SharedAnswer::seen : SharedAnswer::fresh);
    return;
  }
  node->answer(SharedAnswer::error);
  // A SCRIPT FLUSH, or a failover to a server that never had the script.
  if (answered->type == REDIS_REPLY_ERROR &&
      std::string_view(answered->str).starts_with("NOSCRIPT"))
    node->loadScript();
}

void RedisNode::answer(SharedAnswer answer) {
  const Pending done = std::move(pending_.front());
  pending_.pop_front();
  counters_.checks[static_cast<std::size_t>(answer)].Add(1);
  counters_.seconds.Observe(std::chrono::steady_clock::now() - done.sent);
  done.check->Answer(answer);
}

// One timer for the oldest open check only: the others were sent after it, so none is due
// before it.
void RedisNode::watchOldest() {
  if (watching_ || pending_.empty())
    return;
  watching_ = true;
  oldestDue_.expires_at(pending_.front().sent + timeout_);
  // With a time-out of 200 ms and checks sent at 0 and 50, the timer fires at 200; if the first
  // was answered, the second is not due and the timer is set again for 250.
  oldestDue_.async_wait([this](const asio::error_code &ec) {
    watching_ = false;
    if (!ec && !pending_.empty() &&
        pending_.front().sent + timeout_ <= std::chrono::steady_clock::now()) {
      down(SharedAnswer::timeout, fmt::format("no answer within {} ms", timeout_.count()));
      return;
    }
    watchOldest();
  });
}

void RedisNode::down(SharedAnswer why, const std::string &reason) {
  ++generation_;
  // Set before Close, whose null replies read it in replied(). Within a reply callback they come
  // later and find the queue already emptied by the loop below.
  failWith_ = why;
  if (std::shared_ptr<RedisLink> link = std::move(link_))
    link->Close();
  while (!pending_.empty())
    answer(why);
  failWith_ = SharedAnswer::error;
  oldestDue_.cancel();
  counters_.up.store(false, std::memory_order_relaxed);
  // wasUp_ counts this thread once however many retries fail; a previous count of 0 marks the
  // first thread to lose the node.
  if (wasUp_ && threadsDown_.fetch_add(1) == 0)
    log::Printf("replay memory node {} down: {}\n", address_.text, reason);
  wasUp_ = false;
  retry_.expires_after(backoff_);
  retry_.async_wait([this](const asio::error_code &ec) {
    if (!ec)
      connect();
  });
  // Doubled after arming, so successive failures wait 100, 200, 400, 800, 1600, 3200 and then 5000
  // ms.
  backoff_ = std::min(backoff_ * 2, maxBackoff);
}

} // namespace velkaro::server
