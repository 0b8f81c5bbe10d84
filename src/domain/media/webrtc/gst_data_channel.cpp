// GstDataChannel: a webrtcbin data channel, its events held back until the peer is verified.
#include "domain/media/webrtc/gst_peer_connection_internal.h"

#include <cstring>

namespace corvane::media::webrtc::gst {

namespace {

using ChannelRef = std::weak_ptr<GstDataChannel>;

void OnChannelOpenCb(GstWebRTCDataChannel* dc, gpointer data) {
  auto ch = static_cast<ChannelRef*>(data)->lock();
  if (!ch) return;
  if (auto core = ch->Connection()) ch->NoteSource(core->SourceFeeding(dc));
  ch->FromStack([](GstDataChannel& c) { c.DeliverOpen(); });
}

void OnChannelCloseCb(GstWebRTCDataChannel*, gpointer data) {
  auto ch = static_cast<ChannelRef*>(data)->lock();
  if (!ch) return;
  ch->FromStack([](GstDataChannel& c) { c.DeliverClose(); });
  // After the close event, on the same queue: the channel leaves the connection.
  if (auto core = ch->Connection()) core->PostEvent([ch](Core& c) { c.ForgetChannel(ch); });
}

void OnChannelDataCb(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
  auto ch = static_cast<ChannelRef*>(data)->lock();
  if (!ch) return;
  DataChannelMessage m;
  if (bytes != nullptr) {
    gsize size = 0;
    const auto* p = static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size));
    if (p != nullptr) m.data.assign(p, p + size);
  }
  ch->MessageFromStack(std::move(m));
}

void OnChannelStringCb(GstWebRTCDataChannel*, gchar* text, gpointer data) {
  auto ch = static_cast<ChannelRef*>(data)->lock();
  if (!ch) return;
  DataChannelMessage m;
  m.is_string = true;
  if (text != nullptr) m.data.assign(text, text + std::strlen(text));
  ch->MessageFromStack(std::move(m));
}

}  // namespace

struct GstDataChannel::Inbound {
  Inbound(std::shared_ptr<Budget> b, std::size_t n) : budget(std::move(b)), bytes(n) {}
  Inbound(const Inbound&) = delete;
  Inbound& operator=(const Inbound&) = delete;
  ~Inbound() {
    budget->messages.fetch_sub(1);
    budget->bytes.fetch_sub(bytes);
  }
  const std::shared_ptr<Budget> budget;
  const std::size_t bytes;
};

GstDataChannel::GstDataChannel(std::weak_ptr<Core> core, GstWebRTCDataChannel* dc)
    : core_(std::move(core)), key_(dc), dc_(GST_WEBRTC_DATA_CHANNEL(gst_object_ref(dc))) {
  gchar* label = nullptr;
  g_object_get(dc, "label", &label, nullptr);
  label_ = label != nullptr ? label : "";
  g_free(label);
}

void GstDataChannel::Connect() {
  base::MutexLock lock(mu_);
  if (dc_ == nullptr) return;
  const ChannelRef self = weak_from_this();
  auto connect = [&](const char* signal, GCallback cb) {
    handlers_.push_back(g_signal_connect_data(dc_, signal, cb, new ChannelRef(self), DeleteBoxed<ChannelRef>,
                                              static_cast<GConnectFlags>(0)));
  };
  connect("on-open", G_CALLBACK(OnChannelOpenCb));
  connect("on-close", G_CALLBACK(OnChannelCloseCb));
  connect("on-message-data", G_CALLBACK(OnChannelDataCb));
  connect("on-message-string", G_CALLBACK(OnChannelStringCb));
}

void GstDataChannel::Release() {
  GstWebRTCDataChannel* dc = nullptr;
  std::vector<gulong> handlers;
  {
    base::MutexLock lock(mu_);
    dc = dc_;
    dc_ = nullptr;
    handlers.swap(handlers_);
  }
  GstElement* source = nullptr;
  {
    base::MutexLock lock(mu_);
    source = std::exchange(source_, nullptr);
  }
  if (source != nullptr) gst_object_unref(source);
  if (dc == nullptr) return;
  for (gulong h : handlers) g_signal_handler_disconnect(dc, h);
  gst_object_unref(dc);
}

std::string GstDataChannel::Label() const {
  {
    base::MutexLock lock(mu_);
    if (!label_.empty()) return label_;
  }
  GstWebRTCDataChannel* dc = ref();
  if (dc == nullptr) return {};
  gchar* raw = nullptr;
  g_object_get(dc, "label", &raw, nullptr);
  gst_object_unref(dc);
  std::string label = raw != nullptr ? raw : "";
  g_free(raw);
  base::MutexLock lock(mu_);
  if (label_.empty()) label_ = label;
  return label_;
}

void GstDataChannel::NoteSource(GstElement* source) {
  if (source == nullptr) return;
  {
    base::MutexLock lock(mu_);
    if (source_ == nullptr) {
      source_ = source;
      return;
    }
  }
  gst_object_unref(source);
}

void GstDataChannel::StopSource() {
  GstElement* source = nullptr;
  {
    base::MutexLock lock(mu_);
    source = std::exchange(source_, nullptr);
  }
  if (source == nullptr) return;
  GstPad* pad = gst_element_get_static_pad(source, "src");
  const bool linked = pad != nullptr && gst_pad_is_linked(pad);
  if (pad != nullptr) gst_object_unref(pad);
  if (!linked) {
    // Out of the pipeline's state changes from now on; its task ends here.
    gst_element_set_locked_state(source, TRUE);
    gst_element_set_state(source, GST_STATE_NULL);
  }
  gst_object_unref(source);
}

GstWebRTCDataChannel* GstDataChannel::ref() const {
  base::MutexLock lock(mu_);
  return dc_ != nullptr ? GST_WEBRTC_DATA_CHANNEL(gst_object_ref(dc_)) : nullptr;
}

std::optional<std::uint16_t> GstDataChannel::ID() const {
  GstWebRTCDataChannel* dc = ref();
  if (dc == nullptr) return std::nullopt;
  gint id = -1;
  g_object_get(dc, "id", &id, nullptr);
  gst_object_unref(dc);
  if (id < 0 || id > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(id);
}

DataChannelState GstDataChannel::ReadyState() const {
  GstWebRTCDataChannel* dc = ref();
  if (dc == nullptr) return DataChannelState::kClosed;
  const DataChannelState state = StateOf(dc);
  gst_object_unref(dc);
  return state;
}

DataChannelState GstDataChannel::StateOf(GstWebRTCDataChannel* dc) const {
  GstWebRTCDataChannelState s = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
  g_object_get(dc, "ready-state", &s, nullptr);
  switch (s) {
    case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN: {
      auto core = core_.lock();
      if (!core || !core->Verified()) return DataChannelState::kConnecting;
      return DataChannelState::kOpen;
    }
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING:
      return DataChannelState::kClosing;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED:
      return DataChannelState::kClosed;
    default:
      return DataChannelState::kConnecting;
  }
}

base::Status GstDataChannel::Send(std::span<const std::uint8_t> data) {
  GstWebRTCDataChannel* dc = ref();
  if (dc == nullptr) return base::Fail(ErrDataChannelNotOpen());
  if (StateOf(dc) != DataChannelState::kOpen) {
    gst_object_unref(dc);
    return base::Fail(ErrDataChannelNotOpen());
  }
  GBytes* bytes = g_bytes_new(data.data(), data.size());
  GError* err = nullptr;
  const gboolean ok = gst_webrtc_data_channel_send_data_full(dc, bytes, &err);
  g_bytes_unref(bytes);
  gst_object_unref(dc);
  if (!ok) {
    std::string text = err != nullptr && err->message != nullptr ? err->message : "unknown error";
    g_clear_error(&err);
    return base::Fail("failed to send on data channel: " + text);
  }
  return base::Ok();
}

base::Status GstDataChannel::SendText(std::string_view text) {
  GstWebRTCDataChannel* dc = ref();
  if (dc == nullptr) return base::Fail(ErrDataChannelNotOpen());
  if (StateOf(dc) != DataChannelState::kOpen) {
    gst_object_unref(dc);
    return base::Fail(ErrDataChannelNotOpen());
  }
  const std::string copy(text);
  GError* err = nullptr;
  const gboolean ok = gst_webrtc_data_channel_send_string_full(dc, copy.c_str(), &err);
  gst_object_unref(dc);
  if (!ok) {
    std::string msg = err != nullptr && err->message != nullptr ? err->message : "unknown error";
    g_clear_error(&err);
    return base::Fail("failed to send on data channel: " + msg);
  }
  return base::Ok();
}

void GstDataChannel::Close() {
  GstWebRTCDataChannel* dc = ref();
  if (dc == nullptr) return;
  GstWebRTCDataChannelState s = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
  g_object_get(dc, "ready-state", &s, nullptr);
  if (s == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN || s == GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING) {
    gst_webrtc_data_channel_close(dc);
  }
  gst_object_unref(dc);
}

std::uint64_t GstDataChannel::BufferedAmount() const {
  GstWebRTCDataChannel* dc = ref();
  if (dc == nullptr) return 0;
  guint64 amount = 0;
  g_object_get(dc, "buffered-amount", &amount, nullptr);
  gst_object_unref(dc);
  return amount;
}

void GstDataChannel::FromStack(std::function<void(GstDataChannel&)> event) {
  auto core = core_.lock();
  if (!core) return;
  ChannelRef weak = weak_from_this();
  core->PostGated([weak, event = std::move(event)] {
    if (auto ch = weak.lock()) event(*ch);
  });
}

void GstDataChannel::MessageFromStack(DataChannelMessage message) {
  const std::size_t size = message.data.size();
  // Taken first, checked after: concurrent callers never pass the bounds together.
  const std::size_t messages = budget_->messages.fetch_add(1) + 1;
  const std::size_t bytes = budget_->bytes.fetch_add(size) + size;
  auto ticket = std::make_shared<Inbound>(budget_, size);
  if (messages > kMaxInboundMessages || bytes > kMaxInboundBytes) {
    const auto dropped = budget_->dropped.fetch_add(1) + 1;
    if (auto suppressed = drop_log_.Allow()) {
      if (auto core = core_.lock()) {
        core->Log()
            .WithFields({{"channel_label", Label()}, {"dropped", dropped}, {"suppressed", *suppressed}})
            .Warn("Data channel receives faster than it is read, dropping messages");
      }
    }
    return;
  }
  FromStack([m = std::move(message), ticket = std::move(ticket)](GstDataChannel& c) mutable {
    c.DeliverMessage(std::move(m), std::move(ticket));
  });
}

void GstDataChannel::OnOpen(std::function<void()> handler) {
  bool fire = false;
  {
    base::MutexLock lock(mu_);
    on_open_ = std::move(handler);
    fire = open_pending_ && on_open_;
    if (fire) open_pending_ = false;
  }
  if (fire) {
    if (auto core = core_.lock()) {
      ChannelRef weak = weak_from_this();
      core->PostEvent([weak](Core&) {
        if (auto ch = weak.lock()) ch->DeliverOpen();
      });
    }
  }
}

void GstDataChannel::OnClose(std::function<void()> handler) {
  bool fire = false;
  {
    base::MutexLock lock(mu_);
    on_close_ = std::move(handler);
    fire = close_pending_ && on_close_;
    if (fire) close_pending_ = false;
  }
  if (fire) {
    if (auto core = core_.lock()) {
      ChannelRef weak = weak_from_this();
      core->PostEvent([weak](Core&) {
        if (auto ch = weak.lock()) ch->DeliverClose();
      });
    }
  }
}

void GstDataChannel::OnMessage(std::function<void(const DataChannelMessage&)> handler) {
  std::deque<std::pair<DataChannelMessage, std::shared_ptr<Inbound>>> pending;
  {
    base::MutexLock lock(mu_);
    on_message_ = std::move(handler);
    if (on_message_) pending.swap(pending_messages_);
  }
  if (pending.empty()) return;
  if (auto core = core_.lock()) {
    ChannelRef weak = weak_from_this();
    for (auto& [m, ticket] : pending) {
      core->PostEvent([weak, m = std::move(m), ticket = std::move(ticket)](Core&) mutable {
        if (auto ch = weak.lock()) ch->DeliverMessage(std::move(m), std::move(ticket));
      });
    }
  }
}

void GstDataChannel::DeliverOpen() {
  std::function<void()> cb;
  {
    base::MutexLock lock(mu_);
    if (open_delivered_ || close_delivered_) return;
    if (!on_open_) {
      open_pending_ = true;
      return;
    }
    open_delivered_ = true;
    cb = on_open_;
  }
  cb();
}

void GstDataChannel::DeliverClose() {
  std::function<void()> cb;
  {
    base::MutexLock lock(mu_);
    if (close_delivered_) return;
    if (!on_close_) {
      close_pending_ = true;
      return;
    }
    close_delivered_ = true;
    cb = on_close_;
  }
  cb();
}

void GstDataChannel::DeliverMessage(DataChannelMessage message, std::shared_ptr<Inbound> ticket) {
  std::function<void(const DataChannelMessage&)> cb;
  {
    base::MutexLock lock(mu_);
    if (close_delivered_) return;
    if (!on_message_) {
      if (pending_messages_.size() < kMaxPendingMessages)
        pending_messages_.emplace_back(std::move(message), std::move(ticket));
      return;
    }
    cb = on_message_;
  }
  cb(message);
}

}  // namespace corvane::media::webrtc::gst
