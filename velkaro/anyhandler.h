#pragma once

#include <memory>
#include <utility>

namespace velkaro {

template <class Signature> class AnyHandler;

// A completion handler of any type, called at most once: what an operation keeps while it waits
// for something that asio does not know of, such as another library's callback.
template <class... Args> class AnyHandler<void(Args...)> {
public:
  AnyHandler() = default;
  template <class Handler>
  explicit AnyHandler(Handler handler)
      : held_(std::make_unique<Holder<Handler>>(std::move(handler))) {}

  explicit operator bool() const { return held_ != nullptr; }

  // The handler is let go of before it runs, so that it may start the next wait on this one.
  void operator()(Args... args) {
    std::unique_ptr<Base> held = std::move(held_);
    held->call(std::move(args)...);
  }

private:
  struct Base {
    virtual ~Base() = default;
    // By reference, so that a result is moved once on its way to the handler, not at each hop.
    virtual void call(Args &&...args) = 0;
  };
  template <class Handler> struct Holder final : Base {
    explicit Holder(Handler h) : handler(std::move(h)) {}
    void call(Args &&...args) override { std::move(handler)(std::forward<Args>(args)...); }
    Handler handler;
  };

  std::unique_ptr<Base> held_;
};

} // namespace velkaro
