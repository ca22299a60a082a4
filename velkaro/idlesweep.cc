#include "velkaro/idlesweep.h"

namespace velkaro {

void IdleSweep::Bind(const asio::any_io_executor &executor) {
  if (!timer_)
    timer_.emplace(executor);
}

void IdleSweep::Join(Member &m) {
  if (m.slot_ != Member::out)
    return;
  m.sweep_ = this;
  m.slot_ = members_.size();
  members_.push_back(&m);
  arm();
}

void IdleSweep::Leave(Member &m) {
  if (m.slot_ == Member::out)
    return;
  Member *last = members_.back();
  members_[m.slot_] = last;
  last->slot_ = m.slot_;
  members_.pop_back();
  m.slot_ = Member::out;
}

// The members go before their io_context; whatever is still watched then is let go.
void IdleSweep::shutdown() {
  for (Member *m : members_) {
    m->slot_ = Member::out;
    m->sweep_ = nullptr;
  }
  members_.clear();
  timer_.reset();
}

void IdleSweep::arm() {
  if (armed_ || members_.empty() || !timer_)
    return;
  armed_ = true;
  timer_->expires_after(period_);
  timer_->async_wait([this](const asio::error_code &ec) {
    armed_ = false;
    if (ec != asio::error::operation_aborted)
      sweep();
  });
}

void IdleSweep::sweep() {
  const TimePoint cutoff = std::chrono::steady_clock::now() - period_;
  // A member parked leaves its slot to the last one, which is looked at next.
  for (std::size_t slot = 0; slot < members_.size();) {
    Member &m = *members_[slot];
    if (m.ParkIfIdleSince(cutoff))
      Leave(m);
    else
      ++slot;
  }
  arm();
}

} // namespace velkaro
