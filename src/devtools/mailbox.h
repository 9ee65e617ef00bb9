// An awaitable queue: many senders, one receiver, no bound. Closing it wakes the receiver,
// drops what is queued and makes every later send fail. A receive may carry a deadline.
#pragma once

#include "platform/async.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

namespace velmora {

enum class MailboxEnd { kClosed, kTimedOut };

template <class T>
class Mailbox : public std::enable_shared_from_this<Mailbox<T>> {
 public:
  using Received = std::variant<T, MailboxEnd>;

  static std::shared_ptr<Mailbox> create() { return std::shared_ptr<Mailbox>(new Mailbox()); }

  // False when the mailbox is closed; the value is then given back through `value`.
  bool send(T& value) {
    std::unique_lock lk(mutex_);
    if (closed_)
      return false;
    if (waiter_) {
      auto waiter = std::move(*waiter_);
      waiter_.reset();
      lk.unlock();
      complete(std::move(waiter), Received(std::move(value)));
      return true;
    }
    items_.push_back(std::move(value));
    return true;
  }

  // `drop_queued` false keeps what is queued for the receiver (a sender that is done).
  void close(bool drop_queued = true) {
    std::deque<T> dropped;
    std::optional<Waiter> waiter;
    {
      std::lock_guard lk(mutex_);
      if (closed_)
        return;
      closed_ = true;
      if (drop_queued)
        dropped.swap(items_);
      waiter.swap(waiter_);
    }
    if (waiter)
      complete(std::move(*waiter), Received(MailboxEnd::kClosed));
    // `dropped` goes out of scope here, after the lock is released.
  }

  bool closed() const {
    std::lock_guard lk(mutex_);
    return closed_;
  }

  // The next value, or why there is none. Only one receive may wait at a time.
  Task<Received> receive(std::optional<std::chrono::steady_clock::duration> deadline = {}) {
    auto self = this->shared_from_this();
    // Named before the await: GCC 12 destroys owning temporaries of a co_await expression twice.
    auto initiation = [self, deadline](auto handler) {
      auto executor = asio::get_associated_executor(handler);
      Waiter waiter{executor, std::move(handler), nullptr};
      std::unique_lock lk(self->mutex_);
      if (!self->items_.empty()) {
        Received value(std::move(self->items_.front()));
        self->items_.pop_front();
        lk.unlock();
        complete(std::move(waiter), std::move(value));
        return;
      }
      if (self->closed_) {
        lk.unlock();
        complete(std::move(waiter), Received(MailboxEnd::kClosed));
        return;
      }
      if (deadline) {
        auto timer = std::make_shared<asio::steady_timer>(executor, *deadline);
        waiter.timer = timer;
        std::weak_ptr<Mailbox> weak = self;
        timer->async_wait([weak, timer = timer.get()](const boost::system::error_code& ec) {
          if (ec)
            return;
          if (auto mailbox = weak.lock())
            mailbox->time_out(timer);
        });
      }
      self->waiter_.emplace(std::move(waiter));
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Received)>(
        std::move(initiation), asio::use_awaitable);
  }

 private:
  struct Waiter {
    asio::any_io_executor executor;
    asio::any_completion_handler<void(Received)> handler;
    std::shared_ptr<asio::steady_timer> timer;
  };

  Mailbox() = default;

  static void complete(Waiter waiter, Received value) {
    if (waiter.timer)
      waiter.timer->cancel();
    auto executor = waiter.executor;
    asio::post(executor, [h = std::move(waiter.handler), v = std::move(value),
                          t = std::move(waiter.timer)]() mutable { std::move(h)(std::move(v)); });
  }

  void time_out(asio::steady_timer* timer) {
    std::unique_lock lk(mutex_);
    if (!waiter_ || waiter_->timer.get() != timer)
      return;
    auto waiter = std::move(*waiter_);
    waiter_.reset();
    lk.unlock();
    waiter.timer.reset();
    auto executor = waiter.executor;
    asio::post(executor, [h = std::move(waiter.handler)]() mutable {
      std::move(h)(Received(MailboxEnd::kTimedOut));
    });
  }

  mutable std::mutex mutex_;
  bool closed_ = false;
  std::deque<T> items_;
  std::optional<Waiter> waiter_;
};

// The sending end of a one-shot mailbox: sends at most one value, and closes the mailbox when
// it is dropped without having sent, so that the receiver learns that no value will come.
template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<Mailbox<T>> mailbox) : mailbox_(std::move(mailbox)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      drop();
      mailbox_ = std::move(other.mailbox_);
    }
    return *this;
  }
  ~OneShotSender() { drop(); }

  // Ignored when nobody waits any more.
  void send(T value) {
    if (!mailbox_)
      return;
    auto mailbox = std::move(mailbox_);
    (void)mailbox->send(value);
    mailbox->close(false);
  }

 private:
  void drop() {
    if (auto mailbox = std::move(mailbox_))
      mailbox->close();
  }
  std::shared_ptr<Mailbox<T>> mailbox_;
};

}  // namespace velmora
