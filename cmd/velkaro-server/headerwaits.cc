/*
 * Threads the waiting connections of one context into a doubly linked list through the Wait
 * objects themselves. Building a Wait appends it at the newest end, and its destructor or
 * CloseOldest takes it out. Both paths keep oldestSince_ equal to the head's start time, which
 * other threads read without touching the list.
 */
#include "velkaro-server/headerwaits.h"

#include <chrono>

#include <asio/execution/context.hpp>
#include <asio/query.hpp>

namespace velkaro::server {
namespace {

struct Closer {
  void operator()(Connection *conn) const { conn->Close(); }
  void operator()(asio::ip::tcp::socket *socket) const {
    asio::error_code ignored;
    socket->close(ignored);
  }
};

} // namespace

HeaderWaits &HeaderWaits::Of(asio::execution_context &ctx) {
  return asio::use_service<HeaderWaits>(ctx);
}

HeaderWaits &HeaderWaits::Of(const asio::any_io_executor &executor) {
  return Of(asio::query(executor, asio::execution::context));
}

HeaderWaits::Wait::Wait(HeaderWaits &waits, Waiting waiting)
    : waits_(waits), waiting_(waiting), since_(std::chrono::steady_clock::now()),
      prev_(waits.newest_) {
  if (prev_ != nullptr)
    prev_->next_ = this;
  else
    waits.oldest_ = this;
  waits.newest_ = this;
  if (waits.oldest_ == this)
    waits.oldestSince_.store(since_, std::memory_order_relaxed);
}

HeaderWaits::Wait::~Wait() {
  if (listed_)
    waits_.unlink(*this);
}

// A null prev_ marks the head and a null next_ the tail, so each assignment patches either a
// neighbour or the list's own end. Clearing listed_ keeps the destructor from unlinking w twice.
void HeaderWaits::unlink(Wait &w) {
  const bool wasOldest = w.prev_ == nullptr;
  (wasOldest ? oldest_ : w.prev_->next_) = w.next_;
  (w.next_ != nullptr ? w.next_->prev_ : newest_) = w.prev_;
  w.listed_ = false;
  if (wasOldest)
    oldestSince_.store(oldest_ != nullptr ? oldest_->since_ : TimePoint::max(),
                       std::memory_order_relaxed);
}

std::size_t HeaderWaits::CloseOldest(TimePoint waitingSince, std::size_t atMost) {
  std::size_t closed = 0;
  // Waits are appended in time order, so the first one too young ends the search.
  for (; closed < atMost && oldest_ != nullptr && oldest_->since_ <= waitingSince; ++closed) {
    Wait &w = *oldest_;
    unlink(w);
    // Closing is idempotent: the handler's own close afterwards finds it done.
    std::visit(Closer{}, w.waiting_);
  }
  return closed;
}

} // namespace velkaro::server
