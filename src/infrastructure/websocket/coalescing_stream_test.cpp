#include "infrastructure/websocket/coalescing_stream.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <memory>
#include <string>
#include <vector>

namespace corvane::websocket {
namespace {

namespace net = boost::asio;
using boost::system::error_code;

// The layer below: records each write it is given; can hold the completion of the next one, or
// fail every write.
class RecordingLayer {
 public:
  using executor_type = net::io_context::executor_type;
  explicit RecordingLayer(net::io_context& ioc) : ioc_(ioc) {}
  executor_type get_executor() { return ioc_.get_executor(); }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return net::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& data) {
          writes.push_back(boost::beast::buffers_to_string(data));
          std::size_t n = fail ? 0 : net::buffer_size(data);
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          auto complete = [this, h, n] { net::post(ioc_, [h, n, ec = fail] { (*h)(ec, n); }); };
          if (hold) {
            hold = false;
            release = complete;
          } else {
            complete();
          }
        },
        token, buffers);
  }
  template <class Buffers, class Token>
  auto async_read_some(const Buffers&, Token&&);  // never used here

  std::vector<std::string> writes;
  bool hold = false;
  std::function<void()> release;
  error_code fail;

 private:
  net::io_context& ioc_;
};

struct Written {
  int count = 0;
  error_code ec;
  auto Handler() {
    return [this](error_code e, std::size_t = 0) {
      ++count;
      ec = e;
    };
  }
};

TEST(CoalescingStreamTest, GatheredWritesGoOutAsOneAndLaterOnesQueueBehindAFlushUnderWay) {
  net::io_context ioc;
  CoalescingStream<RecordingLayer> stream(ioc);
  auto& below = stream.next_layer();

  Written plain;
  stream.async_write_some(net::buffer(std::string_view("a")), plain.Handler());
  ioc.run();
  ioc.restart();
  EXPECT_EQ(below.writes, (std::vector<std::string>{"a"}));  // not gathering: passed through
  EXPECT_EQ(plain.count, 1);

  stream.Gather();
  Written gathered;
  for (std::string_view part : {"b", "cd", "e"})
    stream.async_write_some(net::buffer(part), gathered.Handler());
  ioc.run();
  ioc.restart();
  EXPECT_EQ(gathered.count, 3);  // complete at once, nothing written yet
  EXPECT_EQ(below.writes.size(), 1u);
  below.hold = true;
  Written flushed;
  stream.Flush(flushed.Handler());
  ioc.run();
  ioc.restart();
  EXPECT_EQ(below.writes, (std::vector<std::string>{"a", "bcde"}));
  EXPECT_EQ(flushed.count, 0);  // its write is held

  // A frame written while the flush is under way (a pong Beast writes itself) waits behind it.
  Written pong;
  stream.async_write_some(net::buffer(std::string_view("P")), pong.Handler());
  ioc.run();
  ioc.restart();
  EXPECT_EQ(pong.count, 1);
  EXPECT_EQ(below.writes.size(), 2u);
  below.release();
  ioc.run();
  ioc.restart();
  EXPECT_EQ(below.writes, (std::vector<std::string>{"a", "bcde", "P"}));
  EXPECT_EQ(flushed.count, 1);
  EXPECT_FALSE(flushed.ec);

  // Flushing nothing completes, never inline.
  Written empty;
  stream.Gather();
  stream.Flush(empty.Handler());
  EXPECT_EQ(empty.count, 0);
  ioc.run();
  ioc.restart();
  EXPECT_EQ(empty.count, 1);
  EXPECT_EQ(below.writes.size(), 3u);
}

TEST(CoalescingStreamTest, AFailedFlushFailsItAndEveryLaterWrite) {
  net::io_context ioc;
  CoalescingStream<RecordingLayer> stream(ioc);
  auto& below = stream.next_layer();
  below.fail = net::error::broken_pipe;
  stream.Gather();
  Written gathered;
  stream.async_write_some(net::buffer(std::string_view("x")), gathered.Handler());
  Written flushed;
  stream.Flush(flushed.Handler());
  ioc.run();
  ioc.restart();
  EXPECT_EQ(flushed.count, 1);
  EXPECT_EQ(flushed.ec, net::error::broken_pipe);
  Written later;
  stream.async_write_some(net::buffer(std::string_view("y")), later.Handler());
  ioc.run();
  EXPECT_EQ(later.count, 1);
  EXPECT_EQ(later.ec, net::error::broken_pipe);
  EXPECT_EQ(below.writes, (std::vector<std::string>{"x"}));
}

}  // namespace
}  // namespace corvane::websocket
