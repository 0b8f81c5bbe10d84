#include "domain/mavlink/data_channel_endpoint.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace corvane::mavlink {

using media::webrtc::DataChannel;
using media::webrtc::DataChannelMessage;
using media::webrtc::DataChannelState;

DataChannelEndpoint::DataChannelEndpoint(const logging::Logger& logger)
    : logger_(logger.WithField("component", "webrtc-endpoint")) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  closed_ctx_ = ctx;
  close_ = cancel;
  // The sender is owned by the endpoint and joined before it goes.
  sender_ = base::Task("mavlink webrtc sender", [this](std::stop_token) { runSenderLoop(); });
  if (!sender_.Joinable()) (void)Close();  // no thread to send with (reported): a closed endpoint
}

DataChannelEndpoint::~DataChannelEndpoint() {
  (void)Close();  // a destructor has nobody to tell
  sender_.Join();
}

std::shared_ptr<DataChannelEndpoint> NewDataChannelEndpoint(const logging::Logger& logger) {
  return std::make_shared<DataChannelEndpoint>(logger);
}

base::Status DataChannelEndpoint::Close() {
  {
    base::MutexLock lock(mu_);
    if (is_closed_) return base::Ok();
    is_closed_ = true;
    close_();
    read_chan_.Close();
  }
  {
    base::MutexLock lock(out_mu_);
    out_closed_ = true;
    out_.clear();
    out_cv_.notify_all();
    // A batch the sender is sending ends (at the frame under way) before Close returns.
    if (sender_id_.load() != std::this_thread::get_id())
      out_cv_.wait(lock, [&]() CORVANE_REQUIRES(out_mu_) { return !sending_; });
  }
  auto closed = logger_;
  if (const auto dropped = Dropped(); dropped > 0) closed = closed.WithField("dropped", dropped);
  if (const auto dropped = InboundDropped(); dropped > 0)
    closed = closed.WithField("inbound_dropped", dropped);
  closed.Info("Closed WebRTC MAVLink endpoint");
  return base::Ok();
}

base::Result<std::size_t> DataChannelEndpoint::Read(std::span<std::uint8_t> buffer) {
  base::MutexLock read_lock(read_mu_);
  if (rest_at_ >= rest_.size()) {
    if (closed_ctx_.Done()) return base::Fail(ErrEndOfStream());
    auto msg = read_chan_.Receive(closed_ctx_);
    if (!msg || closed_ctx_.Done()) return base::Fail(ErrEndOfStream());
    inbound_bytes_.fetch_sub(msg->size(), std::memory_order_relaxed);
    rest_ = std::move(*msg);
    rest_at_ = 0;
  }
  const std::size_t n = std::min(buffer.size(), rest_.size() - rest_at_);
  if (n > 0) std::memcpy(buffer.data(), rest_.data() + rest_at_, n);
  rest_at_ += n;
  if (rest_at_ >= rest_.size()) {
    rest_.clear();
    rest_at_ = 0;
  }
  bytes_read_.fetch_add(static_cast<std::int64_t>(n));
  return n;
}

base::Result<std::size_t> DataChannelEndpoint::Write(std::span<const std::uint8_t> bytes) {
  {
    base::MutexLock lock(mu_);
    if (is_closed_) return base::Fail(ErrClosedPipe());
  }
  base::MutexLock lock(out_mu_);
  out_cv_.wait(lock,
               [&]() CORVANE_REQUIRES(out_mu_) { return out_closed_ || out_.size() < kOutboundCapacity; });
  if (out_closed_) return base::Fail(ErrClosedPipe());
  const bool was_empty = out_.empty();
  out_.push_back({nullptr, std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
  lock.unlock();
  if (was_empty) out_cv_.notify_all();
  return bytes.size();
}

bool DataChannelEndpoint::Offer(std::shared_ptr<const Frame> frame) {
  bool was_empty = false;
  bool full = false;
  {
    base::MutexLock lock(out_mu_);
    if (out_closed_) return false;
    full = out_.size() >= kOutboundCapacity;
    if (!full) {
      was_empty = out_.empty();
      out_.push_back({std::move(frame), {}});
    }
  }
  if (full) {
    countDrop("Browsers' MAVLink queue full, dropping frames", {});
    return false;
  }
  // A sender that is busy takes this one with the rest of its next batch, unwoken.
  if (was_empty) out_cv_.notify_all();
  return true;
}

void DataChannelEndpoint::countDrop(const char* message, const std::string& channel_label) {
  const auto dropped = dropped_.fetch_add(1, std::memory_order_relaxed) + 1;
  auto held = drop_reports_.Allow();
  if (!held) return;
  auto line = logger_.WithFields({{"dropped", dropped}, {"suppressed", *held}});
  if (!channel_label.empty()) line = line.WithField("channel_id", channel_label);
  line.Warn(message);
}

void DataChannelEndpoint::publish() { published_ = std::make_shared<const std::vector<Entry>>(entries_); }

void DataChannelEndpoint::SetDataChannel(const std::shared_ptr<DataChannel>& channel) {
  SetDataChannelWithRole(channel, kRoleEditor);
}

void DataChannelEndpoint::SetDataChannelWithRole(const std::shared_ptr<DataChannel>& channel,
                                                 const std::string& role) {
  if (!channel) return;
  const std::string label = channel->Label();
  std::size_t total = 0;
  {
    base::MutexLock lock(mu_);
    auto it =
        std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.channel == channel; });
    if (it != entries_.end()) {
      it->role = role;
    } else {
      entries_.push_back({channel, label, role});
    }
    publish();
    total = entries_.size();
  }
  logger_
      .WithFields({{"channel_label", label},
                   {"user_role", role},
                   {"channel_state", media::webrtc::ToString(channel->ReadyState())},
                   {"total_channels", total}})
      .Info("WebRTC data channel connected to MAVLink endpoint");

  std::weak_ptr<DataChannelEndpoint> weak = weak_from_this();
  const DataChannel* identity = channel.get();
  channel->OnMessage([weak, identity, label](const DataChannelMessage& m) {
    auto self = weak.lock();
    if (!self) return;
    std::string role_now;
    bool attached = false;
    {
      base::MutexLock lock(self->mu_);
      for (const auto& e : self->entries_) {
        if (e.channel.get() == identity) {
          role_now = e.role;
          attached = true;
        }
      }
    }
    if (attached && role_now == kRoleViewer) {
      self->logger_.WithFields({{"channel_id", label}, {"user_role", role_now}, {"data_size", m.data.size()}})
          .Debug("Blocking MAVLink data from viewer - read-only access");
      return;
    }
    if (!attached) return;  // detached: what it still sends goes nowhere
    self->handleWebRTCMessage(m.data);
  });
  channel->OnOpen([weak, label, total] {
    if (auto self = weak.lock()) {
      self->logger_.WithFields({{"channel_label", label}, {"total_channels", total}})
          .Info("WebRTC data channel opened");
    }
  });
  channel->OnClose([weak, identity, label] {
    auto self = weak.lock();
    if (!self) return;
    std::size_t remaining = 0;
    {
      base::MutexLock lock(self->mu_);
      std::erase_if(self->entries_, [&](const Entry& e) { return e.channel.get() == identity; });
      self->publish();
      remaining = self->entries_.size();
    }
    self->logger_.WithFields({{"channel_label", label}, {"remaining_channels", remaining}})
        .Info("WebRTC data channel closed");
    if (remaining == 0)
      self->logger_.Debug("No WebRTC channels remaining, keeping endpoint open for future connections");
  });
}

void DataChannelEndpoint::handleWebRTCMessage(std::vector<std::uint8_t> bytes) {
  // Under the lock, so nothing is queued once Close has ended the queue; never waits.
  base::MutexLock lock(mu_);
  if (is_closed_) return;
  // Only this step adds to inbound_bytes_ (under mu_); Read only takes away, so the bound holds.
  const std::size_t size = bytes.size();
  if (inbound_bytes_.load(std::memory_order_relaxed) + size <= kInboundBytes) {
    inbound_bytes_.fetch_add(size, std::memory_order_relaxed);
    if (read_chan_.TrySend(std::move(bytes)) != base::SendResult::kFull) return;
    inbound_bytes_.fetch_sub(size, std::memory_order_relaxed);
  }
  const auto dropped = inbound_dropped_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (auto held = inbound_drop_reports_.Allow()) {
    logger_.WithFields({{"dropped", dropped}, {"suppressed", *held}})
        .Warn("Inbound MAVLink buffer full, dropping data");
  }
}

std::shared_ptr<DataChannel> DataChannelEndpoint::removeAt(std::size_t i) {
  auto channel = entries_[i].channel;
  const std::string label = entries_[i].label;
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
  publish();
  logger_.WithFields({{"channel_id", label}, {"remaining_channels", entries_.size()}})
      .Info("Removed WebRTC data channel from MAVLink endpoint");
  return channel;
}

void DataChannelEndpoint::RemoveDataChannel(const std::string& label) {
  std::shared_ptr<DataChannel> channel;
  {
    base::MutexLock lock(mu_);
    std::optional<std::size_t> pick;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].label != label) continue;
      if (!pick) pick = i;
      if (entries_[i].channel->ReadyState() != DataChannelState::kOpen) {
        pick = i;
        break;
      }
    }
    if (!pick) return;
    channel = removeAt(*pick);
  }
  if (channel->ReadyState() == DataChannelState::kOpen) channel->Close();
}

void DataChannelEndpoint::RemoveDataChannel(const std::shared_ptr<DataChannel>& channel) {
  if (!channel) return;
  {
    base::MutexLock lock(mu_);
    auto it =
        std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.channel == channel; });
    if (it == entries_.end()) return;
    (void)removeAt(static_cast<std::size_t>(it - entries_.begin()));  // the caller's own channel
  }
  if (channel->ReadyState() == DataChannelState::kOpen) channel->Close();
}

void DataChannelEndpoint::runSenderLoop() {
  sender_id_.store(std::this_thread::get_id());
  // Cleared, not dropped, after each batch: swapped with out_, its storage serves the next one.
  std::deque<Outbound> batch;
  for (;;) {
    bool was_full = false;
    {
      base::MutexLock lock(out_mu_);
      out_cv_.wait(lock, [&]() CORVANE_REQUIRES(out_mu_) { return out_closed_ || !out_.empty(); });
      if (out_closed_) return;
      was_full = out_.size() >= kOutboundCapacity;
      batch.swap(out_);
      sending_ = true;
    }
    if (was_full) out_cv_.notify_all();  // a Write waits for room
    std::shared_ptr<const std::vector<Entry>> channels;
    {
      base::MutexLock lock(mu_);
      if (!is_closed_) channels = published_;
    }
    for (const auto& msg : batch) {
      if (!channels || closed_ctx_.Done()) break;
      const auto bytes = msg.Bytes();
      std::int64_t sent = 0;
      // Send tells a channel that is not open (yet, or any more), so its state is read once per
      // frame, there; only a full one is asked again, since only an open one counts a drop.
      for (const auto& e : *channels) {
        if (e.channel->BufferedAmount() >= kChannelBufferBound) {
          if (e.channel->ReadyState() == DataChannelState::kOpen)
            countDrop("Browser's MAVLink data channel full, dropping frames", e.label);
          continue;
        }
        if (auto ok = e.channel->Send(bytes); !ok) {
          if (!ok.error().Is(media::webrtc::ErrDataChannelNotOpen())) {
            logger_.WithFields({{"error", ok.error()}, {"channel_id", e.label}})
                .Error("Failed to send MAVLink data via WebRTC");
          }
          continue;
        }
        ++sent;
      }
      bytes_written_.fetch_add(static_cast<std::int64_t>(bytes.size()) * sent);
    }
    batch.clear();
    {
      base::MutexLock lock(out_mu_);
      sending_ = false;
    }
    out_cv_.notify_all();  // Close waits for the batch
  }
}

std::pair<std::int64_t, std::int64_t> DataChannelEndpoint::Stats() const {
  return {bytes_read_.load(), bytes_written_.load()};
}

std::size_t DataChannelEndpoint::ChannelCount() const {
  base::MutexLock lock(mu_);
  return entries_.size();
}

}  // namespace corvane::mavlink
