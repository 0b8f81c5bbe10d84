#include "domain/mavlink/node.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/service_notify.h"
#include "base/task.h"
#include "base/thread_checker.h"
#include "domain/mavlink/serial_device.h"

namespace corvane::mavlink {

const base::Error& ErrEndOfStream() {
  static const base::Error err = base::Error::Sentinel("EOF");
  return err;
}

const base::Error& ErrClosedPipe() {
  static const base::Error err = base::Error::Sentinel("io: read/write on closed pipe");
  return err;
}

std::string NodeEvent::TypeName() const {
  switch (type) {
    case Type::kChannelOpen:
      return "EventChannelOpen";
    case Type::kChannelClose:
      return "EventChannelClose";
    case Type::kParseError:
      return "EventParseError";
    case Type::kFrame:
      break;
  }
  return "EventFrame";
}

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using boost::system::error_code;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadBuffer = 4096;
// Datagrams per recvmmsg and sendmmsg call.
constexpr std::size_t kRecvBatch = 64;
constexpr std::size_t kSendBatch = 64;

struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};

base::Result<HostPort> ParseHostPort(const std::string& address) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    return base::Fail(fmt::format("invalid address \"{}\": expected host:port", address));
  }
  HostPort hp;
  hp.host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return base::Fail(fmt::format("invalid address \"{}\": invalid port", address));
  }
  hp.port = static_cast<std::uint16_t>(value);
  return hp;
}

// IPv4 only, as the endpoints are written.
template <typename Protocol>
base::Result<typename Protocol::endpoint> Resolve(asio::io_context& io, const HostPort& hp) {
  error_code ec;
  auto addr = asio::ip::make_address_v4(hp.host, ec);
  if (!ec) return typename Protocol::endpoint(addr, hp.port);
  typename Protocol::resolver resolver(io);
  auto results = resolver.resolve(Protocol::v4(), hp.host, std::to_string(hp.port), ec);
  if (ec || results.empty()) {
    return base::Fail(fmt::format("lookup {}: {}", hp.host, ec ? ec.message() : "no address"));
  }
  return results.begin()->endpoint();
}

// Room for bursts: a UDP peer that sends faster than one wake-up of the I/O thread drains would
// otherwise lose datagrams in the kernel. The system's limit caps it.
void SetBuffers(udp::socket& socket) {
  error_code ignored;
  socket.set_option(asio::socket_base::receive_buffer_size(1 << 20), ignored);
  socket.set_option(asio::socket_base::send_buffer_size(1 << 20), ignored);
}

// Buffers to read up to kRecvBatch datagrams with one recvmmsg. Large: kept on the heap.
class DatagramBatch {
 public:
  DatagramBatch() : buffers_(kRecvBatch * kReadBuffer) {}

  // Reads what is waiting, without waiting: how many datagrams, or -1 with errno set.
  int Receive(int fd) {
    for (std::size_t k = 0; k < kRecvBatch; ++k) {
      iov_[k] = {buffers_.data() + k * kReadBuffer, kReadBuffer};
      msgs_[k] = {};
      msgs_[k].msg_hdr.msg_iov = &iov_[k];
      msgs_[k].msg_hdr.msg_iovlen = 1;
      msgs_[k].msg_hdr.msg_name = &from_[k];
      msgs_[k].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    }
    return ::recvmmsg(fd, msgs_.data(), kRecvBatch, MSG_DONTWAIT, nullptr);
  }
  // Datagram `k` of the last Receive (cut at kReadBuffer bytes, as one receive would).
  std::span<const std::uint8_t> Data(std::size_t k) const {
    return {buffers_.data() + k * kReadBuffer, std::min<std::size_t>(msgs_[k].msg_len, kReadBuffer)};
  }
  udp::endpoint From(std::size_t k) const {
    udp::endpoint from;
    const auto len = std::min<std::size_t>(msgs_[k].msg_hdr.msg_namelen, from.capacity());
    std::memcpy(from.data(), &from_[k], len);
    from.resize(len);
    return from;
  }

 private:
  std::vector<std::uint8_t> buffers_;
  std::array<iovec, kRecvBatch> iov_{};
  std::array<mmsghdr, kRecvBatch> msgs_{};
  std::array<sockaddr_storage, kRecvBatch> from_{};
};

std::optional<speed_t> BaudConstant(int baud) {
  switch (baud) {
    case 1200:
      return B1200;
    case 2400:
      return B2400;
    case 4800:
      return B4800;
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    case 230400:
      return B230400;
    case 460800:
      return B460800;
    case 500000:
      return B500000;
    case 576000:
      return B576000;
    case 921600:
      return B921600;
    case 1000000:
      return B1000000;
    case 1152000:
      return B1152000;
    case 1500000:
      return B1500000;
    case 2000000:
      return B2000000;
    case 2500000:
      return B2500000;
    case 3000000:
      return B3000000;
    case 3500000:
      return B3500000;
    case 4000000:
      return B4000000;
    default:
      return std::nullopt;
  }
}

// Opens a serial device raw, non-blocking and for this process alone: TIOCEXCL keeps other
// opens out, and the flock also keeps out a second open of the same device in this process or
// by a privileged process, whatever path names it. Every open (the first and each reopen) checks
// the path first (CheckSerialDevice) and opens the terminal it resolved, and the opened file must
// be that same terminal, so an entry swapped in between is refused too.
base::Result<int> OpenSerial(const std::string& device, int baud) {
  const auto speed = BaudConstant(baud);
  if (!speed) return base::Fail(fmt::format("open {}: unsupported baud rate {}", device, baud));
  auto refused = [&](const std::string& why) {
    return base::Fail(fmt::format("refused serial device: {}: {}", device, why));
  };
  // A device that is not there (unplugged) fails as the open does.
  struct stat entry {};
  if (::lstat(device.c_str(), &entry) != 0)
    return base::Fail(fmt::format("open {}: {}", device, std::strerror(errno)));
  auto resolved = CheckSerialDevice(device, false);
  if (!resolved) return base::Fail(base::Wrap(resolved.error(), "refused serial device"));
  struct stat checked {};
  if (::stat(resolved->c_str(), &checked) != 0) return refused(std::strerror(errno));
  const int fd = ::open(resolved->c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::Fail(fmt::format("open {}: {}", device, std::strerror(errno)));
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || !S_ISCHR(opened.st_mode) || opened.st_rdev != checked.st_rdev ||
      opened.st_ino != checked.st_ino || ::isatty(fd) != 1) {
    ::close(fd);
    return refused("not a terminal");
  }
  auto fail = [&](const char* what) {
    const int e = errno;
    ::close(fd);
    return base::Fail(fmt::format("open {}: {}: {}", device, what, std::strerror(e)));
  };
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      ::close(fd);
      return base::Fail(fmt::format("open {}: device is in use", device));
    }
    return fail("flock");
  }
  if (::ioctl(fd, TIOCEXCL) != 0) return fail("TIOCEXCL");
  termios tio{};
  if (::tcgetattr(fd, &tio) == 0) {
    ::cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    ::cfsetispeed(&tio, *speed);
    ::cfsetospeed(&tio, *speed);
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) return fail("tcsetattr");
  } else if (errno != ENOTTY) {
    return fail("tcgetattr");
  }
  return fd;
}

class NodeImpl;

// A node channel with its own writer queue.
class ChannelBase : public NodeChannel, public std::enable_shared_from_this<ChannelBase> {
 public:
  ChannelBase(NodeImpl& node, Dialect dialect, std::size_t queue_cap)
      : node_(node), parser_(dialect), queue_cap_(queue_cap) {}

  // Queues a frame for writing; drops it while the queue is full. Any thread.
  virtual void Enqueue(const std::shared_ptr<const Frame>& frame) = 0;
  // Ends the channel's I/O. Any thread; idempotent.
  virtual void Close() = 0;

  std::uint64_t Dropped() const override { return dropped_.load(std::memory_order_relaxed); }

  // Whether its reader may wait for room in the event queue (a thread of its own), rather than
  // drop (the I/O thread, which serves every channel).
  virtual bool MayWait() const { return false; }
  // Parses received bytes into node events. Called from the channel's reader only.
  void Received(std::span<const std::uint8_t> data);

  void Touch() { last_rx_.store(std::chrono::steady_clock::now().time_since_epoch().count()); }
  std::chrono::steady_clock::time_point LastReceived() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last_rx_.load()));
  }

 protected:
  NodeImpl& node_;
  FrameParser parser_;
  const std::size_t queue_cap_;
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::chrono::steady_clock::rep> last_rx_{
      std::chrono::steady_clock::now().time_since_epoch().count()};
};

// A channel whose writes run on the I/O thread, one at a time, from its queue.
class AsioChannel : public ChannelBase {
 public:
  AsioChannel(NodeImpl& node, asio::io_context& io, Dialect dialect, std::size_t queue_cap)
      : ChannelBase(node, dialect, queue_cap), io_(io) {}

  // While a reader on the I/O thread delivers what it read, the write starts when it is done,
  // together with whatever else it queued; otherwise through a post.
  void Enqueue(const std::shared_ptr<const Frame>& frame) override;

  void Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      queue_.clear();
    }
    // Inline when already on the I/O thread, so a node that stops closes every socket before
    // its I/O context goes.
    asio::dispatch(io_,
                   [self = std::static_pointer_cast<AsioChannel>(shared_from_this())] { self->CloseIO(); });
  }

  bool IsClosed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 protected:
  using Batch = std::vector<std::shared_ptr<const Frame>>;
  // On the I/O thread: starts writing the frames, in order, and calls `done` when written.
  virtual void AsyncWrite(std::shared_ptr<Batch> frames, std::function<void(error_code)> done) = 0;
  // On the I/O thread: closes the socket or descriptor, which ends its reads.
  virtual void CloseIO() = 0;
  // On the I/O thread: a write failed.
  virtual void OnWriteError(error_code) { Close(); }

  asio::io_context& io_;

 public:
  // Takes whatever is queued in one go, so a busy channel costs one write per batch. On the I/O
  // thread.
  void WriteNext() {
    auto batch = std::make_shared<Batch>();
    {
      std::lock_guard lock(mu_);
      if (closed_ || queue_.empty()) {
        writing_ = false;
        return;
      }
      batch->assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
      queue_.clear();
    }
    AsyncWrite(std::move(batch),
               [self = std::static_pointer_cast<AsioChannel>(shared_from_this())](error_code ec) {
                 if (ec) {
                   self->OnWriteError(ec);
                   std::lock_guard lock(self->mu_);
                   self->writing_ = false;
                   return;
                 }
                 self->WriteNext();
               });
  }

 private:
  mutable std::mutex mu_;
  std::deque<std::shared_ptr<const Frame>> queue_;
  bool writing_ = false;
  bool closed_ = false;
};

// On the I/O thread, around a reader's delivery of what it read: the writes the frames start
// begin when it ends, one per channel.
class DeferWrites {
 public:
  explicit DeferWrites(NodeImpl& node);
  ~DeferWrites();
  DeferWrites(const DeferWrites&) = delete;
  DeferWrites& operator=(const DeferWrites&) = delete;

 private:
  NodeImpl& node_;
};

// A serial descriptor or a TCP socket.
template <typename Stream>
class StreamChannel final : public AsioChannel {
 public:
  StreamChannel(NodeImpl& node, asio::io_context& io, Dialect dialect, std::size_t cap, Stream stream,
                std::string type, std::string peer)
      : AsioChannel(node, io, dialect, cap),
        stream_(std::move(stream)),
        type_(std::move(type)),
        peer_(std::move(peer)) {}

  std::string TypeName() const override { return type_; }
  std::string Peer() const override { return peer_; }

  // Reads until the stream fails or is closed.
  asio::awaitable<void> ReadLoop() {
    std::array<std::uint8_t, kReadBuffer> buf{};
    for (;;) {
      if (!stream_) co_return;
      auto [ec, n] = co_await stream_->async_read_some(asio::buffer(buf), kAwait);
      if (ec || n == 0) co_return;
      Touch();
      DeferWrites defer(node_);
      Received(std::span<const std::uint8_t>(buf.data(), n));
    }
  }

 protected:
  void AsyncWrite(std::shared_ptr<Batch> frames, std::function<void(error_code)> done) override {
    if (!stream_) return done(asio::error::bad_descriptor);
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(frames->size());
    for (const auto& f : *frames) buffers.emplace_back(f->data.data(), f->size);
    asio::async_write(
        *stream_, buffers,
        [frames = std::move(frames), done = std::move(done)](error_code ec, std::size_t) { done(ec); });
  }
  void CloseIO() override { stream_.reset(); }

 private:
  std::optional<Stream> stream_;
  const std::string type_;
  const std::string peer_;
};

// A UDP peer: the client's connected socket, or one remote peer of a server's socket.
class UDPChannel final : public AsioChannel {
 public:
  UDPChannel(NodeImpl& node, asio::io_context& io, Dialect dialect, std::size_t cap,
             std::shared_ptr<udp::socket> socket, udp::endpoint peer, std::string type, bool owns_socket)
      : AsioChannel(node, io, dialect, cap),
        socket_(std::move(socket)),
        peer_(peer),
        type_(std::move(type)),
        owns_socket_(owns_socket) {}

  std::string TypeName() const override { return type_; }
  std::string Peer() const override {
    return fmt::format("{}:{}", peer_.address().to_string(), peer_.port());
  }
  const std::shared_ptr<udp::socket>& Socket() const { return socket_; }

  // Set by a server's channel to leave its peer table when it closes.
  std::function<void()> on_close;

 protected:
  // One datagram per frame, sent at once on the non-blocking socket, up to kSendBatch per
  // system call; when its buffer is full, the rest waits until it can be written.
  void AsyncWrite(std::shared_ptr<Batch> frames, std::function<void(error_code)> done) override {
    SendFrom(std::move(frames), 0, std::move(done));
  }
  void SendFrom(std::shared_ptr<Batch> frames, std::size_t i, std::function<void(error_code)> done) {
    std::array<mmsghdr, kSendBatch> msgs{};
    std::array<iovec, kSendBatch> iov{};
    while (i < frames->size()) {
      if (!socket_ || !socket_->is_open()) return done(asio::error::bad_descriptor);
      const std::size_t n = std::min(kSendBatch, frames->size() - i);
      for (std::size_t k = 0; k < n; ++k) {
        const auto& f = (*frames)[i + k];
        iov[k] = {const_cast<std::uint8_t*>(f->data.data()), f->size};
        msgs[k] = {};
        msgs[k].msg_hdr.msg_name = const_cast<sockaddr*>(peer_.data());
        msgs[k].msg_hdr.msg_namelen = static_cast<socklen_t>(peer_.size());
        msgs[k].msg_hdr.msg_iov = &iov[k];
        msgs[k].msg_hdr.msg_iovlen = 1;
      }
      const int sent =
          ::sendmmsg(socket_->native_handle(), msgs.data(), static_cast<unsigned>(n), MSG_DONTWAIT);
      if (sent > 0) {
        i += static_cast<std::size_t>(sent);
        continue;
      }
      const int e = sent < 0 ? errno : EAGAIN;
      if (e == EINTR) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        auto self = std::static_pointer_cast<UDPChannel>(shared_from_this());
        socket_->async_wait(udp::socket::wait_write, [self, frames, i, done](error_code wec) mutable {
          if (wec) return done(wec);
          self->SendFrom(std::move(frames), i, std::move(done));
        });
        return;
      }
      // A peer that is not listening (ICMP refused) is not a lost channel; that frame is lost.
      if (e == ECONNREFUSED) {
        ++i;
        continue;
      }
      return done(error_code(e, boost::system::system_category()));
    }
    done({});
  }
  void CloseIO() override {
    if (owns_socket_) {
      error_code ignored;
      socket_->close(ignored);
    }
    socket_.reset();
    if (on_close) std::exchange(on_close, nullptr)();
  }

 private:
  std::shared_ptr<udp::socket> socket_;
  const udp::endpoint peer_;
  const std::string type_;
  const bool owns_socket_;
};

// A custom byte stream: its Read and Write block, so each has a thread of its own.
class CustomChannel final : public ChannelBase {
 public:
  CustomChannel(NodeImpl& node, Dialect dialect, std::size_t cap, std::shared_ptr<ByteStream> stream)
      : ChannelBase(node, dialect, cap),
        stream_(std::move(stream)),
        frames_(std::dynamic_pointer_cast<FrameStream>(stream_)),
        queue_(cap) {}

  std::string TypeName() const override { return "custom"; }
  std::string Peer() const override { return "custom"; }
  bool MayWait() const override { return true; }

  void Enqueue(const std::shared_ptr<const Frame>& frame) override {
    if (frames_) {
      if (!queue_.IsClosed() && !frames_->Offer(frame)) dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (queue_.TrySend(frame) == base::SendResult::kFull) dropped_.fetch_add(1, std::memory_order_relaxed);
  }
  void Close() override {
    queue_.Close();
    (void)stream_->Close();  // closing for good: the stream reports its own trouble
  }

  void Start();
  void Join() {
    reader_.Join();
    writer_.Join();
  }

 private:
  std::shared_ptr<ByteStream> stream_;
  std::shared_ptr<FrameStream> frames_;                // the stream, when it takes frames itself
  base::Channel<std::shared_ptr<const Frame>> queue_;  // for the writer, or closed alone
  base::Task reader_;
  base::Task writer_;
};

class Endpoint {
 public:
  virtual ~Endpoint() = default;
  // On the I/O thread, once: starts the endpoint's work.
  virtual void Run() = 0;
  // On the I/O thread: ends it (closing sockets ends the coroutines waiting on them).
  virtual void Shutdown() = 0;
};

class NodeImpl final : public Node {
 public:
  explicit NodeImpl(NodeConf conf)
      : conf_(std::move(conf)), work_(asio::make_work_guard(io_)), events_(conf_.event_queue) {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }
  ~NodeImpl() override { Stop(); }

  base::Status Open();

  base::Receiver<NodeEvent>& Events() override { return events_; }

  base::Status WriteFrameExcept(const std::shared_ptr<const Frame>& frame,
                                const NodeChannel* except) override {
    std::vector<std::shared_ptr<ChannelBase>> to;
    {
      std::lock_guard lock(mu_);
      if (stopped_) return base::Fail(ErrClosedPipe());
      to = channels_;
    }
    for (const auto& ch : to) {
      if (ch.get() != except) ch->Enqueue(frame);
    }
    return base::Ok();
  }

  void Stop() override;

  std::uint64_t DroppedEvents() const override { return dropped_events_.load(); }

  // A frame parsed from `from`'s bytes, to every other channel's queue (forwarding).
  void Forward(const Frame& frame, const ChannelBase* from) {
    auto shared = std::make_shared<const Frame>(frame);
    std::vector<std::shared_ptr<ChannelBase>> to;
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      to = channels_;
    }
    // Outside the lock: a channel's queue never runs under the node's.
    for (const auto& ch : to) {
      if (ch.get() != from) ch->Enqueue(shared);
    }
  }

  // ---- I/O thread only: writes deferred while a reader delivers what it read (DeferWrites) ----
  bool Deferring() const {
    io_thread_only_.Check();
    return deferring_;
  }
  // Starts `ch`'s write when the delivery ends, so the frames one read queued for it go out in
  // one write.
  void WriteLater(std::shared_ptr<AsioChannel> ch) {
    io_thread_only_.Check();
    to_write_.push_back(std::move(ch));
  }
  void BeginDeferring() {
    io_thread_only_.Check();
    deferring_ = true;
  }
  void EndDeferring() {
    io_thread_only_.Check();
    deferring_ = false;
    while (!to_write_.empty()) {
      std::swap(writing_now_, to_write_);
      for (auto& ch : writing_now_) ch->WriteNext();
      writing_now_.clear();
    }
  }

  // ---- for channels and endpoints ----
  const NodeConf& Conf() const { return conf_; }
  asio::io_context& IO() { return io_; }
  const base::Context& Scope() const { return ctx_; }
  bool Stopping() const {
    std::lock_guard lock(mu_);
    return stopped_;
  }

  void AddChannel(const std::shared_ptr<ChannelBase>& ch) {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      channels_.push_back(ch);
    }
    PushControl({NodeEvent::Type::kChannelOpen, ch, nullptr, {}});
  }
  // `report` false: the channel gives way to another of the same endpoint (a UDP server's peer
  // replaced at the cap), so the node's channels did not go, and no close event is raised.
  void RemoveChannel(const std::shared_ptr<ChannelBase>& ch, bool report = true) {
    {
      std::lock_guard lock(mu_);
      auto it = std::find(channels_.begin(), channels_.end(), ch);
      if (it == channels_.end()) return;
      channels_.erase(it);
      if (stopped_ || !report) return;
    }
    PushControl({NodeEvent::Type::kChannelClose, ch, nullptr, {}});
  }

  std::size_t ChannelCount() const override {
    std::lock_guard lock(mu_);
    return channels_.size();
  }

  // A frame from the I/O thread: dropped when the queue is full, so no peer ever waits.
  void PushFrame(NodeEvent ev) {
    if (events_.TrySend(std::move(ev)) == base::SendResult::kFull) dropped_events_.fetch_add(1);
  }
  // A frame from a custom stream's reader, which may wait for room.
  void PushFrameWaiting(NodeEvent ev) {
    (void)events_.Send(ctx_, std::move(ev));  // refused only once the node stops
  }
  // Channel events are never dropped: with the queue full they go in as soon as there is room.
  void PushControl(NodeEvent ev) {
    if (events_.TrySendFrom(ev) != base::SendResult::kFull) return;
    events_.OnRoom([this, ev = std::move(ev)]() mutable { PushControl(std::move(ev)); });
  }

  // Closes the channel when nothing arrives for the idle time-out. Ends when the channel does.
  asio::awaitable<void> Watchdog(std::shared_ptr<AsioChannel> ch) {
    asio::steady_timer timer(io_);
    const auto idle = conf_.idle_timeout;
    const auto step = std::max<std::chrono::steady_clock::duration>(idle / 8, std::chrono::milliseconds(5));
    while (!ch->IsClosed()) {
      timer.expires_after(step);
      auto [ec] = co_await timer.async_wait(kAwait);
      if (ec || Stopping()) co_return;
      if (std::chrono::steady_clock::now() - ch->LastReceived() >= idle) {
        ch->Close();
        co_return;
      }
    }
  }

  asio::awaitable<void> Pause() {
    asio::steady_timer timer(io_);
    timer.expires_after(conf_.reconnect_pause);
    co_await timer.async_wait(kAwait);
  }

  void Spawn(asio::awaitable<void> task) {
    asio::co_spawn(io_, std::move(task), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        base::RunGuarded("mavlink node", [&] { throw std::runtime_error(ex.what()); });
      } catch (...) {
      }
    });
  }

 private:
  NodeConf conf_;
  // Run by one thread: what it posts to itself takes no lock and no wake-up of the reactor.
  std::unique_ptr<asio::io_context> io_holder_ = std::make_unique<asio::io_context>(1);
  asio::io_context& io_ = *io_holder_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  base::Channel<NodeEvent> events_;
  base::Context ctx_ = base::Context::Background();
  base::Context::CancelFunc cancel_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<ChannelBase>> channels_;
  std::vector<std::shared_ptr<Endpoint>> endpoints_;
  std::vector<std::shared_ptr<CustomChannel>> customs_;
  // I/O thread only: channels whose write starts when the delivery ends (WriteLater).
  base::ThreadChecker io_thread_only_{"MAVLink node's write deferral"};
  bool deferring_ = false;
  std::vector<std::shared_ptr<AsioChannel>> to_write_;
  std::vector<std::shared_ptr<AsioChannel>> writing_now_;
  bool stopped_ = false;
  std::atomic<std::uint64_t> dropped_events_{0};
  std::uint64_t watch_ = 0;  // the I/O thread's place under the watchdog
  base::Task io_thread_;
};

// Delivers what a channel's parser finds as node events.
class EventSink final : public FrameParser::Sink {
 public:
  EventSink(NodeImpl& node, std::shared_ptr<ChannelBase> ch, bool may_wait)
      : node_(node), ch_(std::move(ch)), may_wait_(may_wait) {}
  void OnFrame(const Frame& frame) override {
    if (node_.Conf().forward) return node_.Forward(frame, ch_.get());
    NodeEvent ev{NodeEvent::Type::kFrame, ch_, std::make_shared<const Frame>(frame), {}};
    if (may_wait_) {
      node_.PushFrameWaiting(std::move(ev));
    } else {
      node_.PushFrame(std::move(ev));
    }
  }
  void OnParseError(const ParseError& error) override {
    node_.PushFrame({NodeEvent::Type::kParseError, ch_, nullptr, error});
  }

 private:
  NodeImpl& node_;
  std::shared_ptr<ChannelBase> ch_;
  bool may_wait_;
};

DeferWrites::DeferWrites(NodeImpl& node) : node_(node) { node_.BeginDeferring(); }
DeferWrites::~DeferWrites() { node_.EndDeferring(); }

void AsioChannel::Enqueue(const std::shared_ptr<const Frame>& frame) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (queue_.size() >= queue_cap_) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    queue_.push_back(frame);
    if (writing_) return;
    writing_ = true;
  }
  auto self = std::static_pointer_cast<AsioChannel>(shared_from_this());
  if (io_.get_executor().running_in_this_thread() && node_.Deferring()) {
    node_.WriteLater(std::move(self));
  } else {
    asio::post(io_, [self = std::move(self)] { self->WriteNext(); });
  }
}

void ChannelBase::Received(std::span<const std::uint8_t> data) {
  EventSink sink(node_, shared_from_this(), MayWait());
  parser_.Push(data, sink);
}

void CustomChannel::Start() {
  auto self = std::static_pointer_cast<CustomChannel>(shared_from_this());
  std::weak_ptr<CustomChannel> weak = self;
  reader_ = base::Task("mavlink custom reader", [weak](std::stop_token) {
    auto ch = weak.lock();
    if (!ch) return;
    std::vector<std::uint8_t> buf(kReadBuffer);
    for (;;) {
      auto n = ch->stream_->Read(buf);
      if (!n || *n == 0) break;
      ch->Touch();
      ch->Received(std::span<const std::uint8_t>(buf.data(), *n));
    }
    ch->queue_.Close();
    ch->node_.RemoveChannel(ch);
  });
  if (frames_) return;
  writer_ = base::Task("mavlink custom writer", [weak](std::stop_token) {
    auto ch = weak.lock();
    if (!ch) return;
    while (auto frame = ch->queue_.Receive()) {
      if (!ch->stream_->Write((*frame)->Bytes())) break;
    }
  });
}

// Reads a readable UDP socket in batches until it has nothing more, handing each batch to
// `batch_read` (with its count); the writes a batch starts begin after it, and other work of the
// I/O thread runs between full batches. False when the socket failed or was closed.
template <typename OnBatch>
asio::awaitable<bool> ReceiveAll(NodeImpl& node, udp::socket& socket, DatagramBatch& batch,
                                 OnBatch batch_read) {
  for (;;) {
    if (!socket.is_open()) co_return false;
    const int n = batch.Receive(socket.native_handle());
    if (n < 0) {
      if (errno == EINTR || errno == ECONNREFUSED) continue;  // refused: nobody listens yet
      co_return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    {
      DeferWrites defer(node);
      batch_read(static_cast<std::size_t>(n));
    }
    // A short batch read all there was; what comes next raises the next wait.
    if (static_cast<std::size_t>(n) < kRecvBatch) co_return socket.is_open();
    co_await asio::post(node.IO(), asio::use_awaitable);
  }
}

class SerialEndpoint final : public Endpoint, public std::enable_shared_from_this<SerialEndpoint> {
 public:
  SerialEndpoint(NodeImpl& node, EndpointSerial conf) : node_(node), conf_(std::move(conf)) {}

  base::Status Open() {
    auto fd = OpenSerial(conf_.device, conf_.baud);
    if (!fd) return base::Fail(fd.error());
    fd_ = *fd;
    return base::Ok();
  }

  void Run() override { node_.Spawn(Loop(shared_from_this())); }
  void Shutdown() override {
    done_ = true;
    if (auto ch = current_.lock()) ch->Close();
  }
  ~SerialEndpoint() override {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  using Channel = StreamChannel<asio::posix::stream_descriptor>;

  static asio::awaitable<void> Loop(std::shared_ptr<SerialEndpoint> self) {
    auto& node = self->node_;
    while (!self->done_) {
      if (self->fd_ < 0) {
        co_await node.Pause();
        if (self->done_) co_return;
        auto fd = OpenSerial(self->conf_.device, self->conf_.baud);
        if (!fd) continue;
        self->fd_ = *fd;
      }
      asio::posix::stream_descriptor desc(node.IO(), std::exchange(self->fd_, -1));
      auto ch = std::make_shared<Channel>(node, node.IO(), node.Conf().dialect, node.Conf().channel_queue,
                                          std::move(desc), "serial", self->conf_.device);
      self->current_ = ch;
      node.AddChannel(ch);
      co_await ch->ReadLoop();
      ch->Close();
      node.RemoveChannel(ch);
      if (!self->done_) co_await node.Pause();
    }
  }

  NodeImpl& node_;
  const EndpointSerial conf_;
  int fd_ = -1;
  bool done_ = false;
  std::weak_ptr<AsioChannel> current_;
};

// What the TCP and UDP clients share: the host:port they reach, their current channel, the end.
class ClientEndpoint : public Endpoint {
 public:
  ClientEndpoint(NodeImpl& node, std::string address) : node_(node), address_(std::move(address)) {}

  base::Status Open() {
    auto hp = ParseHostPort(address_);
    if (!hp) return base::Fail(hp.error());
    hp_ = *hp;
    return base::Ok();
  }
  void Shutdown() override {
    done_ = true;
    if (auto ch = current_.lock()) ch->Close();
  }

 protected:
  NodeImpl& node_;
  const std::string address_;
  HostPort hp_;
  bool done_ = false;
  std::weak_ptr<AsioChannel> current_;
};

class TCPClientEndpoint final : public ClientEndpoint,
                                public std::enable_shared_from_this<TCPClientEndpoint> {
 public:
  TCPClientEndpoint(NodeImpl& node, const EndpointTCPClient& conf) : ClientEndpoint(node, conf.address) {}

  void Run() override { node_.Spawn(Loop(shared_from_this())); }
  void Shutdown() override {
    error_code ignored;
    if (connecting_) connecting_->close(ignored);
    ClientEndpoint::Shutdown();
  }

 private:
  using Channel = StreamChannel<tcp::socket>;

  static asio::awaitable<void> Loop(std::shared_ptr<TCPClientEndpoint> self) {
    auto& node = self->node_;
    while (!self->done_) {
      auto to = Resolve<tcp>(node.IO(), self->hp_);
      if (to) {
        auto socket = std::make_shared<tcp::socket>(node.IO());
        self->connecting_ = socket;
        auto [ec] = co_await socket->async_connect(*to, kAwait);
        self->connecting_.reset();
        if (self->done_) co_return;
        if (!ec) {
          error_code ignored;
          socket->set_option(tcp::no_delay(true), ignored);
          auto ch = std::make_shared<Channel>(node, node.IO(), node.Conf().dialect, node.Conf().channel_queue,
                                              std::move(*socket), "tcp-client", self->address_);
          self->current_ = ch;
          node.AddChannel(ch);
          node.Spawn(node.Watchdog(ch));
          co_await ch->ReadLoop();
          ch->Close();
          node.RemoveChannel(ch);
        }
      }
      if (!self->done_) co_await node.Pause();
    }
  }

  std::shared_ptr<tcp::socket> connecting_;
};

class UDPClientEndpoint final : public ClientEndpoint,
                                public std::enable_shared_from_this<UDPClientEndpoint> {
 public:
  UDPClientEndpoint(NodeImpl& node, const EndpointUDPClient& conf) : ClientEndpoint(node, conf.address) {}

  void Run() override { node_.Spawn(Loop(shared_from_this())); }

 private:
  static asio::awaitable<void> Loop(std::shared_ptr<UDPClientEndpoint> self) {
    auto& node = self->node_;
    while (!self->done_) {
      auto to = Resolve<udp>(node.IO(), self->hp_);
      error_code ec;
      auto socket = std::make_shared<udp::socket>(node.IO());
      if (to) socket->open(udp::v4(), ec);
      if (to && !ec) socket->connect(*to, ec);
      if (to && !ec) socket->non_blocking(true, ec);
      if (to && !ec) SetBuffers(*socket);
      if (to && !ec) {
        auto ch = std::make_shared<UDPChannel>(node, node.IO(), node.Conf().dialect,
                                               node.Conf().channel_queue, socket, *to, "udp-client", true);
        self->current_ = ch;
        node.AddChannel(ch);
        node.Spawn(node.Watchdog(ch));
        auto batch = std::make_unique<DatagramBatch>();
        bool open = true;
        while (open) {
          auto [rec] = co_await socket->async_wait(udp::socket::wait_read, kAwait);
          if (rec && rec != asio::error::connection_refused) break;
          open = co_await ReceiveAll(node, *socket, *batch, [&](std::size_t count) {
            ch->Touch();
            for (std::size_t k = 0; k < count; ++k) ch->Received(batch->Data(k));
          });
        }
        ch->Close();
        node.RemoveChannel(ch);
      }
      if (!self->done_) co_await node.Pause();
    }
  }
};

class UDPServerEndpoint final : public Endpoint, public std::enable_shared_from_this<UDPServerEndpoint> {
 public:
  UDPServerEndpoint(NodeImpl& node, EndpointUDPServer conf) : node_(node), conf_(std::move(conf)) {}

  base::Status Open() {
    auto hp = ParseHostPort(conf_.address);
    if (!hp) return base::Fail(hp.error());
    auto at = Resolve<udp>(node_.IO(), *hp);
    if (!at) return base::Fail(at.error());
    socket_ = std::make_shared<udp::socket>(node_.IO());
    error_code ec;
    socket_->open(udp::v4(), ec);
    if (!ec) socket_->bind(*at, ec);
    if (!ec) socket_->non_blocking(true, ec);
    if (!ec) SetBuffers(*socket_);
    if (ec) return base::Fail(fmt::format("listen udp {}: {}", conf_.address, ec.message()));
    return base::Ok();
  }
  void Run() override { node_.Spawn(Loop(shared_from_this())); }
  void Shutdown() override {
    error_code ignored;
    socket_->close(ignored);
    auto peers = std::move(peers_);
    for (auto& [at, ch] : peers) ch->Close();
  }

 private:
  static asio::awaitable<void> Loop(std::shared_ptr<UDPServerEndpoint> self) {
    auto batch = std::make_unique<DatagramBatch>();
    for (;;) {
      auto [ec] = co_await self->socket_->async_wait(udp::socket::wait_read, kAwait);
      if (ec && ec != asio::error::connection_refused) co_return;
      const bool open = co_await ReceiveAll(self->node_, *self->socket_, *batch, [&](std::size_t count) {
        for (std::size_t k = 0; k < count && self->socket_->is_open(); ++k)
          self->Datagram(batch->From(k), batch->Data(k));
      });
      if (!open) co_return;
    }
  }

  // One datagram from `from`: to its peer's channel, made on its first datagram.
  void Datagram(const udp::endpoint& from, std::span<const std::uint8_t> data) {
    auto self = shared_from_this();
    auto& node = node_;
    auto it = peers_.find(from);
    if (it == peers_.end()) {
      // At the cap the peer silent longest goes; its close leaves the table at once (inline on
      // this I/O thread).
      while (!peers_.empty() && peers_.size() >= std::max<std::size_t>(node.Conf().max_udp_peers, 1)) {
        auto oldest = std::min_element(peers_.begin(), peers_.end(), [](const auto& a, const auto& b) {
          return a.second->LastReceived() < b.second->LastReceived();
        });
        auto gone = oldest->second;
        peers_.erase(oldest);
        gone->Close();
      }
      auto ch = std::make_shared<UDPChannel>(node, node.IO(), node.Conf().dialect, node.Conf().channel_queue,
                                             self->socket_, from, "udp-server", false);
      std::weak_ptr<UDPServerEndpoint> weak = self;
      std::weak_ptr<UDPChannel> weak_ch = ch;
      ch->on_close = [weak, weak_ch, from, &node] {
        auto ep = weak.lock();
        auto c = weak_ch.lock();
        if (!c) return;
        bool listed = false;
        if (ep) {
          auto found = ep->peers_.find(from);
          listed = found != ep->peers_.end() && found->second == c;
          if (listed) ep->peers_.erase(found);
        }
        // A peer replaced at the cap left the table before its close: its place is taken.
        node.RemoveChannel(c, listed || !ep);
      };
      it = self->peers_.emplace(from, ch).first;
      node.AddChannel(ch);
      node.Spawn(node.Watchdog(ch));
    }
    it->second->Touch();
    it->second->Received(data);
  }

  NodeImpl& node_;
  const EndpointUDPServer conf_;
  std::shared_ptr<udp::socket> socket_;
  std::map<udp::endpoint, std::shared_ptr<UDPChannel>> peers_;
};

base::Status NodeImpl::Open() {
  for (const auto& conf : conf_.endpoints) {
    base::Status ok = base::Ok();
    std::visit(
        [&](const auto& c) {
          using T = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<T, EndpointSerial>) {
            auto ep = std::make_shared<SerialEndpoint>(*this, c);
            ok = ep->Open();
            if (ok) endpoints_.push_back(ep);
          } else if constexpr (std::is_same_v<T, EndpointTCPClient>) {
            auto ep = std::make_shared<TCPClientEndpoint>(*this, c);
            ok = ep->Open();
            if (ok) endpoints_.push_back(ep);
          } else if constexpr (std::is_same_v<T, EndpointUDPClient>) {
            auto ep = std::make_shared<UDPClientEndpoint>(*this, c);
            ok = ep->Open();
            if (ok) endpoints_.push_back(ep);
          } else if constexpr (std::is_same_v<T, EndpointUDPServer>) {
            auto ep = std::make_shared<UDPServerEndpoint>(*this, c);
            ok = ep->Open();
            if (ok) endpoints_.push_back(ep);
          } else {
            if (!c.stream) {
              ok = base::Fail("custom endpoint without a stream");
              return;
            }
            customs_.push_back(
                std::make_shared<CustomChannel>(*this, conf_.dialect, conf_.channel_queue, c.stream));
          }
        },
        conf);
    if (!ok) return ok;
  }
  io_thread_ = base::Task("mavlink node io", [this](std::stop_token) {
    for (;;) {
      try {
        io_.run();
        return;
      } catch (const std::exception& e) {
        base::RunGuarded("mavlink node io", [&] { throw std::runtime_error(e.what()); });
      }
    }
  });
  if (!io_thread_.Joinable()) return base::Fail("failed to start MAVLink node: cannot start a thread");
  // The watchdog answers for the I/O thread: it runs a posted beat while it makes progress.
  watch_ = base::Liveness::Process().Watch("mavlink node io", [this](const auto& heartbeat) {
    asio::post(io_, [beat = std::weak_ptr<base::Liveness::Heartbeat>(heartbeat)] {
      if (auto b = beat.lock()) b->Beat();
    });
  });
  asio::post(io_, [this] {
    for (auto& ep : endpoints_) ep->Run();
  });
  for (auto& ch : customs_) {
    AddChannel(ch);
    ch->Start();
  }
  return base::Ok();
}

void NodeImpl::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    channels_.clear();
  }
  base::Liveness::Process().Unwatch(std::exchange(watch_, 0));
  cancel_();
  events_.Close();
  for (auto& ch : customs_) ch->Close();
  for (auto& ch : customs_) ch->Join();
  if (io_thread_.Joinable()) {
    asio::post(io_, [this] {
      for (auto& ep : endpoints_) ep->Shutdown();
      io_.stop();
    });
    io_thread_.Join();
  } else {
    for (auto& ep : endpoints_) ep->Shutdown();
  }
  work_.reset();
  // Coroutines still waiting (timers, a connect) are destroyed with the I/O context, now, while
  // the endpoints and channels they refer to still live; every channel has let go of its socket.
  endpoints_.clear();
  io_holder_.reset();
}

}  // namespace

base::Result<std::unique_ptr<Node>> Node::Start(NodeConf conf) {
  auto node = std::make_unique<NodeImpl>(std::move(conf));
  if (auto ok = node->Open(); !ok) {
    node->Stop();
    return base::Fail(ok.error());
  }
  return std::unique_ptr<Node>(std::move(node));
}

}  // namespace corvane::mavlink
