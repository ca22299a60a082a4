#include "velkaro/deadlines.h"

#include <utility>

namespace velkaro {

void Deadlines::Bind(const asio::any_io_executor &executor) {
  if (!timer_)
    timer_.emplace(executor);
}

void Deadlines::Watch(Waiter &w, TimePoint deadline) {
  if (w.slot_ != Waiter::unwatched) {
    const std::size_t slot = w.slot_;
    const TimePoint before = heap_[slot].deadline;
    heap_[slot].deadline = deadline;
    if (deadline < before)
      siftUp(slot);
    else
      siftDown(slot);
  } else {
    heap_.push_back(Entry{deadline, &w});
    w.slot_ = heap_.size() - 1;
    siftUp(w.slot_);
  }
  arm();
}

void Deadlines::Forget(Waiter &w) {
  if (w.slot_ != Waiter::unwatched)
    removeAt(w.slot_);
}

// The connections go before their io_context; whatever still waits then is let go.
void Deadlines::shutdown() {
  for (Entry &entry : heap_)
    entry.waiter->slot_ = Waiter::unwatched;
  heap_.clear();
  timer_.reset();
}

void Deadlines::place(std::size_t slot, Entry entry) {
  entry.waiter->slot_ = slot;
  heap_[slot] = entry;
}

void Deadlines::siftUp(std::size_t slot) {
  Entry entry = heap_[slot];
  while (slot > 0) {
    const std::size_t parent = (slot - 1) / 2;
    if (heap_[parent].deadline <= entry.deadline)
      break;
    place(slot, heap_[parent]);
    slot = parent;
  }
  place(slot, entry);
}

void Deadlines::siftDown(std::size_t slot) {
  Entry entry = heap_[slot];
  for (;;) {
    std::size_t child = 2 * slot + 1;
    if (child >= heap_.size())
      break;
    if (child + 1 < heap_.size() && heap_[child + 1].deadline < heap_[child].deadline)
      ++child;
    if (entry.deadline <= heap_[child].deadline)
      break;
    place(slot, heap_[child]);
    slot = child;
  }
  place(slot, entry);
}

void Deadlines::removeAt(std::size_t slot) {
  heap_[slot].waiter->slot_ = Waiter::unwatched;
  const Entry last = heap_.back();
  heap_.pop_back();
  if (slot == heap_.size())
    return;
  place(slot, last);
  siftUp(slot);
  siftDown(last.waiter->slot_);
}

// The timer only ever moves earlier here; a wait that outlived the deadline it was set for
// finds the next one when it ends, so forgetting a waiter costs no timer call.
void Deadlines::arm() {
  if (heap_.empty() || heap_.front().deadline >= armedFor_)
    return;
  armedFor_ = heap_.front().deadline;
  timer_->expires_at(armedFor_); // a pending wait ends with operation_aborted
  timer_->async_wait([this](const asio::error_code &ec) {
    if (ec != asio::error::operation_aborted)
      expire();
  });
}

void Deadlines::expire() {
  armedFor_ = TimePoint::max();
  const TimePoint now = std::chrono::steady_clock::now();
  while (!heap_.empty() && heap_.front().deadline <= now) {
    Waiter &w = *heap_.front().waiter;
    removeAt(0);
    w.Expired();
  }
  arm();
}

} // namespace velkaro
