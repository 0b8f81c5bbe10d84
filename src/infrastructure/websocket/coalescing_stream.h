// A stream layer under Beast's WebSocket stream that gathers what several frame writes produce and
// sends it with one write of the layer below.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

namespace corvane::websocket {

// Passes reads and writes through to `Next`, except between Gather and Flush: writes made then
// (one message's frames, or several messages') are copied into a buffer and complete at once, and
// Flush sends the buffer with one write of `Next`. Writes made while that write is under way (a
// pong or close frame Beast writes by itself) are buffered behind it and sent after it, so every
// byte leaves in the order it was written. After a failed flush every buffered or later write
// fails with that error.
//
// Thread-safety: none; every operation runs on the stream's one I/O thread, as Beast's own.
template <class Next>
class CoalescingStream {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit CoalescingStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }
  executor_type get_executor() { return next_.get_executor(); }

  // From now on writes are buffered until Flush.
  void Gather() { gathering_ = true; }

  // Ends the gathering and writes what is buffered; `handler(error_code)` runs once all of it
  // (and whatever was buffered behind it) is written, or the first write failed. Never inline.
  template <class Handler>
  void Flush(Handler&& handler) {
    gathering_ = false;
    waiters_.emplace_back(std::forward<Handler>(handler));
    if (!flushing_) writePending();
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& data) {
          if (!gathering_ && !flushing_ && !failed_) {
            next_.async_write_some(data, std::move(handler));
            return;
          }
          std::size_t n = 0;
          if (!failed_) {
            n = boost::asio::buffer_size(data);
            pending_.commit(boost::asio::buffer_copy(pending_.prepare(n), data));
          }
          auto ex = boost::asio::get_associated_executor(handler, next_.get_executor());
          boost::asio::post(ex, boost::beast::bind_front_handler(std::move(handler), failed_, n));
        },
        token, buffers);
  }

  // Beast's closing handshake ends with the teardown of the layer below.
  template <class TeardownHandler>
  friend void async_teardown(boost::beast::role_type role, CoalescingStream& stream,
                             TeardownHandler&& handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream.next_, std::forward<TeardownHandler>(handler));
  }
  friend void teardown(boost::beast::role_type role, CoalescingStream& stream,
                       boost::system::error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, stream.next_, ec);
  }

 private:
  // Writes the buffer; repeats while more was buffered meanwhile, then tells the waiters.
  void writePending() {
    if (failed_ || pending_.size() == 0) {
      flushing_ = false;
      auto waiters = std::move(waiters_);
      waiters_.clear();
      for (auto& w : waiters) boost::asio::post(next_.get_executor(), std::bind(std::move(w), failed_));
      return;
    }
    flushing_ = true;
    sending_.consume(sending_.size());
    std::swap(sending_, pending_);
    boost::asio::async_write(next_, sending_.data(), [this](boost::system::error_code ec, std::size_t) {
      if (ec) failed_ = ec;
      writePending();
    });
  }

  Next next_;
  bool gathering_ = false;
  bool flushing_ = false;                                                // a write of `sending_` is under way
  boost::system::error_code failed_;                                     // the first failed flush
  boost::beast::flat_buffer pending_;                                    // written since, not sent yet
  boost::beast::flat_buffer sending_;                                    // being sent
  std::vector<std::function<void(boost::system::error_code)>> waiters_;  // of Flush
};

}  // namespace corvane::websocket
