// Core: the pipeline's life cycle, the signal trampolines and the event queue.
#include "domain/media/webrtc/gst_peer_connection_internal.h"

#include <nice/agent.h>

#include "domain/media/webrtc/ice_servers.h"

namespace corvane::media::webrtc::gst {

std::atomic<int> g_live_webrtcbins{0};

void ForEachElementMadeBy(GstElement* bin, const char* factory_name,
                          const std::function<void(GstElement*)>& fn) {
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(bin));
  GValue item = G_VALUE_INIT;
  for (bool more = true; more;) {
    switch (gst_iterator_next(it, &item)) {
      case GST_ITERATOR_OK: {
        auto* element = GST_ELEMENT(g_value_get_object(&item));
        GstElementFactory* factory = gst_element_get_factory(element);
        if (factory != nullptr && g_strcmp0(GST_OBJECT_NAME(factory), factory_name) == 0) fn(element);
        g_value_reset(&item);
        break;
      }
      case GST_ITERATOR_RESYNC:
        gst_iterator_resync(it);
        break;
      default:
        more = false;
    }
  }
  g_value_unset(&item);
  gst_iterator_free(it);
}

namespace {

void OnNegotiationNeededCb(GstElement*, gpointer data) {
  if (auto core = static_cast<CoreRef*>(data)->lock()) {
    core->PostEvent([](Core& c) { c.HandleNegotiationNeeded(Core::Negotiation::kStack); });
  }
}

void OnIceCandidateCb(GstElement*, guint mline, gchar* candidate, gpointer data) {
  if (auto core = static_cast<CoreRef*>(data)->lock()) {
    std::string line = candidate != nullptr ? candidate : "";
    core->PostEvent([mline, line](Core& c) { c.HandleLocalCandidate(mline, line); });
  }
}

void OnNotifyCb(GObject*, GParamSpec* pspec, gpointer data) {
  auto core = static_cast<CoreRef*>(data)->lock();
  if (!core) return;
  const std::string_view name = g_param_spec_get_name(pspec);
  if (name == "connection-state") {
    core->PostEvent([](Core& c) { c.HandleConnectionState(); });
  } else if (name == "ice-connection-state") {
    core->PostEvent([](Core& c) { c.HandleICEConnectionState(); });
  } else if (name == "ice-gathering-state") {
    core->PostEvent([](Core& c) { c.HandleGatheringState(); });
  } else if (name == "signaling-state") {
    core->PostEvent([](Core& c) { c.HandleSignalingState(); });
  }
}

void OnPrepareDataChannelCb(GstElement*, GstWebRTCDataChannel* dc, gboolean, gpointer data) {
  if (auto core = static_cast<CoreRef*>(data)->lock()) core->AdoptChannel(dc);
}

void OnDataChannelCb(GstElement*, GstWebRTCDataChannel* dc, gpointer data) {
  if (auto core = static_cast<CoreRef*>(data)->lock()) core->OnRemoteChannel(dc);
}

// Nobody pops the bus, so every message is dropped here (a dropped message is ours to unref).
GstBusSyncReply OnBusSync(GstBus*, GstMessage* msg, gpointer data) {
  if (auto core = static_cast<CoreRef*>(data)->lock()) core->OnBusMessage(msg);
  gst_message_unref(msg);
  return GST_BUS_DROP;
}

void OnWebRTCFinalized(gpointer, GObject*) { g_live_webrtcbins.fetch_sub(1); }

// GStreamer 1.22's sctpenc, while its association has no room (a peer that takes less than is
// sent), waits for room without end, holding its sink pad's stream lock; stopping the pipeline
// then waits for that lock for ever. A flush ends the wait; the pipeline is stopping anyway.
void EndWaitsForSCTPRoom(GstElement* pipeline) {
  ForEachElementMadeBy(pipeline, "sctpenc", [](GstElement* element) {
    gst_element_foreach_sink_pad(
        element,
        [](GstElement*, GstPad* pad, gpointer) -> gboolean {
          (void)gst_pad_send_event(pad, gst_event_new_flush_start());  // false: nothing waited
          return TRUE;
        },
        nullptr);
  });
}

}  // namespace

GstElement* Core::refWebRTC() const {
  base::MutexLock lock(mu_);
  return webrtc_ != nullptr ? GST_ELEMENT(gst_object_ref(webrtc_)) : nullptr;
}

std::optional<bool> Core::ICEAgentUsesUPnP() const {
  GstElement* webrtc = refWebRTC();
  if (webrtc == nullptr) return std::nullopt;
  std::optional<bool> upnp;
  GObject* ice_agent = nullptr;
  g_object_get(webrtc, "ice-agent", &ice_agent, nullptr);
  if (ice_agent != nullptr) {
    NiceAgent* agent = nullptr;
    g_object_get(ice_agent, "agent", &agent, nullptr);
    if (agent != nullptr) {
      gboolean on = FALSE;
      g_object_get(agent, "upnp", &on, nullptr);
      upnp = on != FALSE;
      g_object_unref(agent);
    }
    g_object_unref(ice_agent);
  }
  gst_object_unref(webrtc);
  return upnp;
}

bool Core::DataAssociationEnded() const {
  if (sctp_failed_.load()) return true;
  GstElement* webrtc = refWebRTC();
  if (webrtc == nullptr) return false;
  GstWebRTCSCTPTransport* sctp = nullptr;
  g_object_get(webrtc, "sctp-transport", &sctp, nullptr);
  gst_object_unref(webrtc);
  if (sctp == nullptr) return false;
  GstWebRTCSCTPTransportState state = GST_WEBRTC_SCTP_TRANSPORT_STATE_NEW;
  g_object_get(sctp, "state", &state, nullptr);
  gst_object_unref(sctp);
  return state == GST_WEBRTC_SCTP_TRANSPORT_STATE_CLOSED;
}

base::Status Core::Start() {
  GstElement* pipeline = gst_pipeline_new(name_.c_str());
  // webrtcbin names its operations and ICE threads after itself ("pc3:pc", "pc3:ice"); a name that
  // does not fit a thread's 15 bytes leaves them the name of whichever thread made them.
  GstElement* webrtc = gst_element_factory_make("webrtcbin", name_.c_str());
  if (pipeline == nullptr || webrtc == nullptr) {
    if (pipeline != nullptr) gst_object_unref(pipeline);
    if (webrtc != nullptr) gst_object_unref(webrtc);
    return base::Fail("failed to make webrtcbin");
  }
  g_live_webrtcbins.fetch_add(1);
  g_object_weak_ref(G_OBJECT(webrtc), OnWebRTCFinalized, nullptr);
  gst_object_ref_sink(webrtc);
  gst_bin_add(GST_BIN(pipeline), webrtc);

  g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "ice-transport-policy",
               config_.ice_transport_policy == ICETransportPolicy::kRelay
                   ? GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY
                   : GST_WEBRTC_ICE_TRANSPORT_POLICY_ALL,
               nullptr);

  const StackICEServers ice = MapICEServers(config_.ice_servers);
  if (ice.stun_server) g_object_set(webrtc, "stun-server", ice.stun_server->c_str(), nullptr);
  for (const auto& turn : ice.turn_servers) {
    gboolean ok = FALSE;
    g_signal_emit_by_name(webrtc, "add-turn-server", turn.c_str(), &ok);
    if (!ok) log_.Warn("TURN server refused by the stack");
  }
  for (const auto& skipped : ice.skipped) log_.WithField("reason", skipped).Warn("ICE server entry skipped");

  GObject* ice_agent = nullptr;
  g_object_get(webrtc, "ice-agent", &ice_agent, nullptr);
  if (ice_agent != nullptr) {
    g_object_set(ice_agent, "ice-udp", TRUE, "ice-tcp", TRUE, nullptr);
    if (config_.min_port != 0 || config_.max_port != 0) {
      g_object_set(ice_agent, "min-rtp-port", static_cast<guint>(config_.min_port), "max-rtp-port",
                   static_cast<guint>(config_.max_port), nullptr);
    }
    NiceAgent* agent = nullptr;
    g_object_get(ice_agent, "agent", &agent, nullptr);
    if (agent != nullptr) {
      // Consent checks notice a peer that went away (RFC 7675). No UPnP: the agent neither looks
      // for a gateway on the device's networks nor maps ports on it (set before any gathering).
      g_object_set(agent, "keepalive-conncheck", TRUE, "upnp", FALSE, nullptr);
      for (const auto& address : config_.local_addresses) {
        NiceAddress na;
        nice_address_init(&na);
        if (nice_address_set_from_string(&na, address.c_str())) {
          nice_agent_add_local_address(agent, &na);
        } else {
          log_.WithField("address", address).Warn("Invalid local ICE address ignored");
        }
      }
      g_object_unref(agent);
    }
    g_object_unref(ice_agent);
  }

  const CoreRef self = weak_from_this();
  std::vector<gulong> handlers;
  auto connect = [&](const char* signal, GCallback cb) {
    handlers.push_back(g_signal_connect_data(webrtc, signal, cb, new CoreRef(self), DeleteBoxed<CoreRef>,
                                             static_cast<GConnectFlags>(0)));
  };
  connect("on-negotiation-needed", G_CALLBACK(OnNegotiationNeededCb));
  connect("on-ice-candidate", G_CALLBACK(OnIceCandidateCb));
  connect("prepare-data-channel", G_CALLBACK(OnPrepareDataChannelCb));
  connect("on-data-channel", G_CALLBACK(OnDataChannelCb));
  connect("notify::connection-state", G_CALLBACK(OnNotifyCb));
  connect("notify::ice-connection-state", G_CALLBACK(OnNotifyCb));
  connect("notify::ice-gathering-state", G_CALLBACK(OnNotifyCb));
  connect("notify::signaling-state", G_CALLBACK(OnNotifyCb));

  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
  gst_bus_set_sync_handler(bus, OnBusSync, new CoreRef(self),
                           [](gpointer d) { delete static_cast<CoreRef*>(d); });
  gst_object_unref(bus);

  {
    base::MutexLock lock(mu_);
    pipeline_ = pipeline;
    webrtc_ = webrtc;
    webrtc_handlers_ = std::move(handlers);
  }
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    base::MutexLock op(op_mu_);
    teardownLocked();
    return base::Fail("failed to start the webrtcbin pipeline");
  }
  return base::Ok();
}

void Core::teardownLocked() {
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  std::vector<gulong> handlers;
  std::vector<HookedTransport> transports;
  std::map<GstWebRTCDataChannel*, std::shared_ptr<GstDataChannel>> channels;
  std::vector<std::shared_ptr<GstSender>> senders;
  GstWebRTCSessionDescription* last = nullptr;
  {
    base::MutexLock lock(mu_);
    if (torn_down_) return;
    torn_down_ = true;
    pipeline = pipeline_;
    webrtc = webrtc_;
    pipeline_ = nullptr;
    webrtc_ = nullptr;
    handlers.swap(webrtc_handlers_);
    transports.swap(transports_);
    channels = channels_;
    senders = senders_;
    last = last_created_;
    last_created_ = nullptr;
    last_created_text_.clear();
    held_.clear();
  }
  if (pipeline != nullptr) {
    EndWaitsForSCTPRoom(pipeline);
    gst_element_set_state(pipeline, GST_STATE_NULL);
  }
  for (auto& s : senders) s->Release();
  for (auto& [dc, ch] : channels) ch->Release();
  for (auto& t : transports) {
    g_signal_handler_disconnect(t.transport, t.handler);
    gst_object_unref(t.transport);
  }
  if (webrtc != nullptr) {
    for (gulong h : handlers) g_signal_handler_disconnect(webrtc, h);
    gst_object_unref(webrtc);
  }
  if (pipeline != nullptr) {
    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    gst_object_unref(bus);
    gst_object_unref(pipeline);
  }
  if (last != nullptr) gst_webrtc_session_description_free(last);
}

base::Status Core::Close() {
  std::vector<std::shared_ptr<GstDataChannel>> channels;
  {
    base::MutexLock op(op_mu_);
    {
      base::MutexLock lock(mu_);
      if (closed_) return base::Ok();
      closed_ = true;
      for (auto& [dc, ch] : channels_) channels.push_back(ch);
    }
    teardownLocked();
  }
  log_.Debug("Peer connection closed");
  auto self = shared_from_this();
  executor_->Post([self, channels] {
    for (const auto& ch : channels) ch->DeliverClose();
    self->deliver(PeerConnectionState::kClosed);
    std::function<void(SignalingState)> sig;
    std::function<void(ICEConnectionState)> ice;
    {
      base::MutexLock lock(self->mu_);
      if (self->delivered_signaling_ != SignalingState::kClosed) sig = self->callbacks_.signaling;
      if (self->delivered_ice_ != ICEConnectionState::kClosed) ice = self->callbacks_.ice_connection;
    }
    self->delivered_signaling_ = SignalingState::kClosed;
    self->delivered_ice_ = ICEConnectionState::kClosed;
    if (ice) ice(ICEConnectionState::kClosed);
    if (sig) sig(SignalingState::kClosed);
  });
  executor_->Shutdown();
  executor_->Join();
  {
    base::MutexLock lock(mu_);
    channels_.clear();
    senders_.clear();
  }
  return base::Ok();
}

void Core::PostEvent(std::function<void(Core&)> fn) {
  auto self = shared_from_this();
  executor_->Post([self, fn = std::move(fn)] { fn(*self); });
}

void Core::PostGated(std::function<void()> fn) {
  base::MutexLock lock(mu_);
  if (torn_down_ || verify_failed_) return;
  if (!verified_->load(std::memory_order_acquire)) {
    if (held_.size() < kMaxHeldEvents) held_.push_back(std::move(fn));
    return;
  }
  // Posting under the lock keeps held events ahead of later ones.
  executor_->Post(std::move(fn));
}

void Core::AdoptChannel(GstWebRTCDataChannel* dc) {
  std::shared_ptr<GstDataChannel> ch;
  {
    base::MutexLock lock(mu_);
    if (torn_down_ || channels_.contains(dc)) return;
    ch = std::make_shared<GstDataChannel>(weak_from_this(), dc);
    channels_[dc] = ch;
  }
  ch->Connect();
}

void Core::OnRemoteChannel(GstWebRTCDataChannel* dc) {
  AdoptChannel(dc);
  std::shared_ptr<GstDataChannel> ch;
  std::function<bool(const std::string&)> accept;
  {
    base::MutexLock lock(mu_);
    auto it = channels_.find(dc);
    if (it == channels_.end()) return;
    ch = it->second;
    accept = callbacks_.accept_channel;
  }
  ch->NoteSource(SourceFeeding(dc));
  if (accept) {
    const std::string label = ch->Label();
    bool taken = accept(label);
    {
      base::MutexLock lock(mu_);
      taken = taken && remote_labels_.emplace(label, dc).second;
    }
    if (!taken) {
      if (auto suppressed = refusals_log_.Allow())
        log_.WithFields({{"channel_label", label}, {"suppressed", *suppressed}})
            .Info("Data channel opened by the browser refused, closing it");
      // Closed from the queue, not from within the stack's own signal; it leaves the connection
      // when the stack has closed it (ForgetChannel).
      PostEvent([ch](Core&) { ch->Close(); });
      return;
    }
  }
  auto self = shared_from_this();
  PostGated([self, ch] {
    std::function<void(std::shared_ptr<DataChannel>)> cb;
    {
      base::MutexLock lock(self->mu_);
      if (self->torn_down_) return;
      cb = self->callbacks_.data_channel;
    }
    if (cb) cb(ch);
  });
}

GstElement* Core::SourceFeeding(GstWebRTCDataChannel* dc) const {
  gint id = -1;
  g_object_get(dc, "id", &id, nullptr);
  if (id < 0) return nullptr;
  GstElement* webrtc = refWebRTC();
  if (webrtc == nullptr) return nullptr;
  const std::string pad_name = "sink_" + std::to_string(id);
  GstElement* found = nullptr;
  ForEachElementMadeBy(webrtc, "sctpenc", [&](GstElement* enc) {
    if (found != nullptr) return;
    GstPad* pad = gst_element_get_static_pad(enc, pad_name.c_str());
    if (pad == nullptr) return;
    if (GstPad* peer = gst_pad_get_peer(pad)) {
      found = gst_pad_get_parent_element(peer);
      gst_object_unref(peer);
    }
    gst_object_unref(pad);
  });
  gst_object_unref(webrtc);
  return found;
}

void Core::ForgetChannel(const std::shared_ptr<GstDataChannel>& ch) {
  const std::string label = ch->Label();
  {
    base::MutexLock lock(mu_);
    if (torn_down_) return;  // the teardown lets every channel go
    auto it = channels_.find(ch->Key());
    if (it == channels_.end() || it->second != ch) return;
    channels_.erase(it);
    if (auto r = remote_labels_.find(label); r != remote_labels_.end() && r->second == ch->Key())
      remote_labels_.erase(r);
  }
  ch->StopSource();
  ch->Release();
}

void Core::OnBusMessage(GstMessage* msg) {
  if (GST_MESSAGE_TYPE(msg) != GST_MESSAGE_ERROR && GST_MESSAGE_TYPE(msg) != GST_MESSAGE_WARNING) return;
  GError* err = nullptr;
  const bool is_error = GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR;
  if (is_error) {
    gst_message_parse_error(msg, &err, nullptr);
  } else {
    gst_message_parse_warning(msg, &err, nullptr);
  }
  // A thread the stack could not make (a thread limit), or an element that could not start:
  // the session cannot go on, so it fails rather than waiting for media that never flows.
  const bool fatal = is_error && err != nullptr && err->domain == GST_CORE_ERROR &&
                     (err->code == GST_CORE_ERROR_THREAD || err->code == GST_CORE_ERROR_STATE_CHANGE);
  std::string text = err != nullptr && err->message != nullptr ? err->message : "unknown";
  std::string source = GST_MESSAGE_SRC(msg) != nullptr ? GST_OBJECT_NAME(GST_MESSAGE_SRC(msg)) : "";
  g_clear_error(&err);
  if (is_error && GST_IS_ELEMENT(GST_MESSAGE_SRC(msg))) {
    GstElementFactory* factory = gst_element_get_factory(GST_ELEMENT(GST_MESSAGE_SRC(msg)));
    if (factory != nullptr && g_strcmp0(GST_OBJECT_NAME(factory), "sctpenc") == 0) sctp_failed_ = true;
  }
  PostEvent([is_error, fatal, text, source](Core& c) {
    auto l = c.log_.WithField("element", source).WithField("error", text);
    if (is_error) {
      l.Warn("WebRTC stack reported an error");
    } else {
      l.Debug("WebRTC stack reported a warning");
    }
    if (fatal && !c.TornDown()) {
      c.stack_failed_ = true;
      c.deliver(PeerConnectionState::kFailed);
    }
  });
}

}  // namespace corvane::media::webrtc::gst
