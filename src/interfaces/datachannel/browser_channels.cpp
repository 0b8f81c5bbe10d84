#include "interfaces/datachannel/browser_channels.h"

#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/mutex.h"

namespace corvane::datachannel {

using media::webrtc::DataChannel;
using media::webrtc::DataChannelMessage;
using media::webrtc::PeerConnection;

namespace {

// Which channel each peer connection has on each link. Weak throughout: an entry whose peer
// connection or channel has gone is dropped on the next look.
class ChannelTable {
 public:
  static ChannelTable& Instance() {
    static ChannelTable* table = new ChannelTable();  // never destroyed: no order at exit
    return *table;
  }

  std::shared_ptr<DataChannel> Find(const std::shared_ptr<PeerConnection>& pc, const std::string& link_id) {
    base::MutexLock lock(mu_);
    Prune();
    for (const auto& e : entries_) {
      if (e.link_id == link_id && e.pc.lock() == pc) return e.channel.lock();
    }
    return nullptr;
  }
  // Records `channel` for the pair; returns the channel it replaces, if any.
  std::shared_ptr<DataChannel> Put(const std::shared_ptr<PeerConnection>& pc, const std::string& link_id,
                                   const std::shared_ptr<DataChannel>& channel) {
    base::MutexLock lock(mu_);
    Prune();
    for (auto& e : entries_) {
      if (e.link_id == link_id && e.pc.lock() == pc) {
        auto old = e.channel.lock();
        e.channel = channel;
        return old;
      }
    }
    entries_.push_back({pc, link_id, channel});
    return nullptr;
  }
  std::shared_ptr<DataChannel> Take(const std::shared_ptr<PeerConnection>& pc, const std::string& link_id) {
    base::MutexLock lock(mu_);
    Prune();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->link_id == link_id && it->pc.lock() == pc) {
        auto channel = it->channel.lock();
        entries_.erase(it);
        return channel;
      }
    }
    return nullptr;
  }

 private:
  struct Entry {
    std::weak_ptr<PeerConnection> pc;
    std::string link_id;
    std::weak_ptr<DataChannel> channel;
  };
  // REQUIRES: mu_ is held.
  void Prune() CORVANE_REQUIRES(mu_) {
    std::erase_if(entries_, [](const Entry& e) { return e.pc.expired() || e.channel.expired(); });
  }

  base::Mutex mu_;
  std::vector<Entry> entries_ CORVANE_GUARDED_BY(mu_);
};

// Go's decoding of the three keys: absent or null leaves the zero value; a wrong type fails.
base::Status ReadText(const nlohmann::json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return base::Ok();
  if (!it->is_string())
    return base::Fail(
        fmt::format("json: cannot unmarshal {} into field {} of type string", it->type_name(), key));
  out = it->get<std::string>();
  return base::Ok();
}

}  // namespace

base::Status SetupMavlinkChannelWithRole(const logging::Logger& logger,
                                         const std::shared_ptr<PeerConnection>& pc,
                                         const std::shared_ptr<mavlink::Connection>& link,
                                         const std::string& role) {
  const std::string label = "mavlink/" + link->ID();
  auto created = pc->CreateDataChannel(label);
  if (!created) return base::Fail(base::Wrap(created.error(), "failed to create MAVLink data channel"));
  auto channel = *created;
  if (auto old = ChannelTable::Instance().Put(pc, link->ID(), channel)) link->RemoveDataChannel(old);
  link->AddDataChannelWithRole(channel, role);
  logger
      .WithFields({{"channel_name", label},
                   {"connection_id", link->ID()},
                   {"user_role", role},
                   {"channel_state", media::webrtc::ToString(channel->ReadyState())}})
      .Info("MAVLink data channel set up with user role");
  return base::Ok();
}

void RemoveMAVLinkChannel(const std::shared_ptr<PeerConnection>& pc,
                          const std::shared_ptr<mavlink::Connection>& link) {
  if (auto channel = ChannelTable::Instance().Take(pc, link->ID())) link->RemoveDataChannel(channel);
}

std::shared_ptr<DataChannel> MAVLinkChannelOf(const std::shared_ptr<PeerConnection>& pc,
                                              const mavlink::ConnectionID& link_id) {
  return ChannelTable::Instance().Find(pc, link_id);
}

base::Status webRTCDataChannelAdapter::Send(std::span<const std::uint8_t> bytes) {
  auto channel = channel_.lock();
  if (!channel) return base::Fail(media::webrtc::ErrDataChannelNotOpen());
  return channel->Send(bytes);
}

base::Status rttMeasurer::processMessage(std::span<const std::uint8_t> bytes) {
  auto j = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
  std::string type, id;
  double timestamp = 0;
  base::Status ok = base::Ok();
  if (j.is_discarded() || !j.is_object()) {
    ok = base::Fail(j.is_discarded() ? "invalid character in RTT message: not JSON"
                                     : "json: cannot unmarshal non-object into rttMessage");
  } else {
    ok = ReadText(j, "type", type);
    if (ok) ok = ReadText(j, "id", id);
    if (ok) {
      auto it = j.find("timestamp");
      if (it != j.end() && !it->is_null()) {
        if (!it->is_number()) {
          ok = base::Fail(
              fmt::format("json: cannot unmarshal {} into field timestamp of type float64", it->type_name()));
        } else {
          timestamp = it->get<double>();
        }
      }
    }
  }
  if (!ok) {
    if (auto suppressed = failures_.Allow())
      logger_.WithFields({{"error", ok.error()}, {"suppressed", *suppressed}})
          .Error("Failed to parse RTT message");
    return ok;
  }
  if (type == "ping") return handlePing(id, timestamp);
  if (type == "pong") {
    logger_.WithField("id", id).Debug("Received pong");
    return base::Ok();
  }
  logger_.WithField("type", type).Warn("Unknown RTT message type");
  return base::Ok();
}

base::Status rttMeasurer::handlePing(const std::string& id, double timestamp) {
  nlohmann::ordered_json pong;
  pong["type"] = "pong";
  pong["id"] = id;
  pong["timestamp"] = timestamp;
  const std::string text = pong.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (auto ok = sender_->Send(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
      !ok) {
    logger_.WithField("error", ok.error()).Error("Failed to send pong");
    return ok;
  }
  logger_.WithField("id", id).Debug("Sent pong response");
  return base::Ok();
}

namespace {

// Answers the pings of a round-trip channel. Messages past the size bound are dropped unread; the
// failures of the rest are logged at most once a second.
void ServeRTT(const logging::Logger& logger, const std::shared_ptr<DataChannel>& channel) {
  auto measurer = std::make_shared<rttMeasurer>(
      std::make_shared<webRTCDataChannelAdapter>(std::weak_ptr<DataChannel>(channel)), logger);
  auto oversized = std::make_shared<base::RateLimiter>();
  auto failed = std::make_shared<base::RateLimiter>();
  channel->OnMessage([measurer, oversized, failed, logger](const DataChannelMessage& m) {
    if (m.data.size() > kMaxRTTMessageBytes) {
      if (auto suppressed = oversized->Allow())
        logger.WithFields({{"bytes", m.data.size()}, {"suppressed", *suppressed}})
            .Warn("RTT message too long, dropped");
      return;
    }
    if (auto ok = measurer->processMessage(m.data); !ok) {
      if (auto suppressed = failed->Allow())
        logger.WithFields({{"error", ok.error()}, {"suppressed", *suppressed}})
            .Error("Failed to process RTT message");
    }
  });
  channel->OnOpen([logger] { logger.Info("RTT channel opened"); });
  channel->OnClose([logger] { logger.Info("RTT channel closed"); });
}

}  // namespace

base::Status SetupRTTChannel(const logging::Logger& logger, const std::shared_ptr<PeerConnection>& pc) {
  auto created = pc->CreateDataChannel(kRTTChannelLabel);
  if (!created) return base::Fail(base::Wrap(created.error(), "failed to create RTT data channel"));
  ServeRTT(logger, *created);
  return base::Ok();
}

bool BrowserMayOpen(const std::string& label, mavlink::ConnectionManager* links) {
  if (label == kRTTChannelLabel) return true;
  constexpr std::string_view kMAVLinkPrefix = "mavlink/";
  if (!label.starts_with(kMAVLinkPrefix) || label.size() == kMAVLinkPrefix.size() || links == nullptr)
    return false;
  return static_cast<bool>(links->GetConnection(label.substr(kMAVLinkPrefix.size())));
}

void AcceptBrowserChannels(const logging::Logger& logger, const std::shared_ptr<PeerConnection>& pc,
                           std::weak_ptr<mavlink::ConnectionManager> links, const std::string& role) {
  pc->AcceptDataChannels(
      [links](const std::string& label) { return BrowserMayOpen(label, links.lock().get()); });
  pc->OnDataChannel([logger, links, role](const std::shared_ptr<DataChannel>& channel) {
    const std::string label = channel->Label();
    if (label == kRTTChannelLabel) {
      ServeRTT(logger, channel);
      return;
    }
    std::shared_ptr<mavlink::Connection> link;
    if (auto registry = links.lock()) {
      if (auto got = registry->GetConnection(label.substr(std::string_view("mavlink/").size()))) link = *got;
    }
    if (!link) {
      channel->Close();  // its link closed meanwhile
      return;
    }
    link->AddDataChannelWithRole(channel, role);
  });
}

}  // namespace corvane::datachannel
