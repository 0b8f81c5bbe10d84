// GstSender: our RTP packets into the track's appsrc.
#include "domain/media/webrtc/gst_peer_connection_internal.h"

#include <gst/app/gstappsrc.h>

#include <cstring>

namespace corvane::media::webrtc::gst {

std::atomic<int> g_live_packet_pools{0};

namespace {

void OnPacketPoolFinalized(gpointer, GObject*) { g_live_packet_pools.fetch_sub(1); }

}  // namespace

GstBufferPool* GstSender::newPacketPool() {
  GstBufferPool* pool = gst_buffer_pool_new();
  g_live_packet_pools.fetch_add(1);
  g_object_weak_ref(G_OBJECT(pool), OnPacketPoolFinalized, nullptr);
  GstStructure* config = gst_buffer_pool_get_config(pool);
  gst_buffer_pool_config_set_params(config, nullptr, kPooledPacketSize, 0, kPooledPackets);
  if (!gst_buffer_pool_set_config(pool, config) || !gst_buffer_pool_set_active(pool, TRUE)) {
    gst_object_unref(pool);
    return nullptr;
  }
  return pool;
}

GstBuffer* GstSender::newBuffer(GstBufferPool* pool, std::size_t size) {
  if (pool != nullptr && size <= kPooledPacketSize) {
    GstBufferPoolAcquireParams params{};
    params.flags = GST_BUFFER_POOL_ACQUIRE_FLAG_DONTWAIT;
    GstBuffer* buf = nullptr;
    if (gst_buffer_pool_acquire_buffer(pool, &buf, &params) == GST_FLOW_OK && buf != nullptr) {
      gst_buffer_set_size(buf, static_cast<gssize>(size));
      return buf;
    }
  }
  return gst_buffer_new_allocate(nullptr, size, nullptr);
}

namespace {

// Hands `buf` to the appsrc (which takes it) and counts it as sent or dropped.
void PushCounted(GstElement* appsrc, GstBuffer* buf, std::atomic<std::uint64_t>& sent,
                 std::atomic<std::uint64_t>& dropped) {
  (gst_app_src_push_buffer(GST_APP_SRC(appsrc), buf) == GST_FLOW_OK ? sent : dropped)
      .fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

base::Status GstSender::WriteRTP(std::span<const std::uint8_t> packet) {
  if (packet.size() < 12 || (packet[0] >> 6) != 2) return base::Fail("invalid RTP packet");
  base::MutexLock push(push_mu_);
  GstElement* appsrc = nullptr;
  GstBufferPool* pool = nullptr;
  int pt = 0;
  std::uint16_t offset = 0;
  bool verified = false;
  {
    base::MutexLock lock(mu_);
    if (appsrc_ != nullptr && !removed_) {
      appsrc = GST_ELEMENT(gst_object_ref(appsrc_));
      if (pool_ != nullptr) pool = GST_BUFFER_POOL(gst_object_ref(pool_));
      pt = payload_type_;
      offset = seq_offset_;
      verified = verified_->load(std::memory_order_acquire);
    }
  }
  if (appsrc == nullptr) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return base::Ok();
  }
  GstBuffer* buf = newBuffer(pool, packet.size());
  if (pool != nullptr) gst_object_unref(pool);
  GstMapInfo map;
  if (buf == nullptr || !gst_buffer_map(buf, &map, GST_MAP_WRITE)) {
    if (buf != nullptr) gst_buffer_unref(buf);
    gst_object_unref(appsrc);
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return base::Ok();
  }
  std::memcpy(map.data, packet.data(), packet.size());
  map.data[1] = static_cast<std::uint8_t>((map.data[1] & 0x80) | (pt & 0x7f));
  const std::uint16_t seq = static_cast<std::uint16_t>(((map.data[2] << 8) | map.data[3]) + offset);
  map.data[2] = static_cast<std::uint8_t>(seq >> 8);
  map.data[3] = static_cast<std::uint8_t>(seq);
  map.data[8] = static_cast<std::uint8_t>(ssrc_ >> 24);
  map.data[9] = static_cast<std::uint8_t>(ssrc_ >> 16);
  map.data[10] = static_cast<std::uint8_t>(ssrc_ >> 8);
  map.data[11] = static_cast<std::uint8_t>(ssrc_);
  gst_buffer_unmap(buf, &map);
  std::deque<GstBuffer*> out;
  {
    base::MutexLock lock(mu_);
    if (!verified) {
      // Held for the verification (SendHeld), unless removed meanwhile.
      if (!removed_) {
        held_.push_back(buf);
        held_bytes_ += packet.size();
        buf = nullptr;
        while (held_.size() > kMaxHeldPackets || held_bytes_ > kMaxHeldBytes) {
          held_bytes_ -= gst_buffer_get_size(held_.front());
          gst_buffer_unref(held_.front());
          held_.pop_front();
          dropped_.fetch_add(1, std::memory_order_relaxed);
        }
      }
    } else {
      out.swap(held_);
      held_bytes_ = 0;
    }
  }
  if (!verified) {
    if (buf != nullptr) {
      gst_buffer_unref(buf);
      dropped_.fetch_add(1, std::memory_order_relaxed);
    }
    gst_object_unref(appsrc);
    return base::Ok();
  }
  for (GstBuffer* b : out) PushCounted(appsrc, b, sent_, dropped_);
  PushCounted(appsrc, buf, sent_, dropped_);
  gst_object_unref(appsrc);
  return base::Ok();
}

void GstSender::SendHeld() {
  base::MutexLock push(push_mu_);
  GstElement* appsrc = nullptr;
  std::deque<GstBuffer*> out;
  {
    base::MutexLock lock(mu_);
    if (appsrc_ == nullptr || removed_ || held_.empty()) return;
    appsrc = GST_ELEMENT(gst_object_ref(appsrc_));
    out.swap(held_);
    held_bytes_ = 0;
  }
  for (GstBuffer* b : out) PushCounted(appsrc, b, sent_, dropped_);
  gst_object_unref(appsrc);
}

namespace {

struct KeyFrameWatch {
  std::weak_ptr<GstSender> sender;
  std::weak_ptr<Core> core;
};

// On the thread that sends the event upstream (the RTP session's RTCP thread).
GstPadProbeReturn OnUpstreamEvent(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (event == nullptr || GST_EVENT_TYPE(event) != GST_EVENT_CUSTOM_UPSTREAM ||
      !gst_event_has_name(event, "GstForceKeyUnit")) {
    return GST_PAD_PROBE_OK;
  }
  const auto* watch = static_cast<const KeyFrameWatch*>(data);
  auto core = watch->core.lock();
  if (!core || !core->Verified() || core->TornDown()) return GST_PAD_PROBE_OK;
  std::weak_ptr<GstSender> weak = watch->sender;
  if (auto sender = weak.lock(); !sender || !sender->AdmitKeyFrameRequest()) return GST_PAD_PROBE_OK;
  core->PostEvent([weak](Core&) {
    if (auto sender = weak.lock()) sender->DeliverKeyFrameRequest();
  });
  return GST_PAD_PROBE_OK;
}

}  // namespace

void GstSender::WatchKeyFrameRequests(const std::shared_ptr<GstSender>& sender,
                                      const std::weak_ptr<Core>& core, GstPad* appsrc_pad) {
  gst_pad_add_probe(appsrc_pad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, OnUpstreamEvent,
                    new KeyFrameWatch{sender, core},
                    [](gpointer data) { delete static_cast<KeyFrameWatch*>(data); });
}

bool GstSender::AdmitKeyFrameRequest() {
  base::MutexLock lock(mu_);
  return !removed_ && key_frame_gate_.Admit(std::chrono::steady_clock::now());
}

void GstSender::DeliverKeyFrameRequest() {
  std::function<void()> handler;
  {
    base::MutexLock lock(mu_);
    if (removed_) return;
    handler = on_key_frame_;
  }
  if (handler) handler();
}

}  // namespace corvane::media::webrtc::gst
