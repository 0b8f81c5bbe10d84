// GstSender: our RTP packets into the track's appsrc.
#include "domain/media/webrtc/gst_peer_connection_internal.h"

#include <gst/app/gstappsrc.h>

#include <cstring>

namespace corvane::media::webrtc::gst {

GstBufferPool* GstSender::newPacketPool() {
  GstBufferPool* pool = gst_buffer_pool_new();
  GstStructure* config = gst_buffer_pool_get_config(pool);
  gst_buffer_pool_config_set_params(config, nullptr, kPooledPacketSize, 0, kPooledPackets);
  if (!gst_buffer_pool_set_config(pool, config) || !gst_buffer_pool_set_active(pool, TRUE)) {
    gst_object_unref(pool);
    return nullptr;
  }
  return pool;
}

GstBuffer* GstSender::newBuffer(std::size_t size) const {
  if (pool_ != nullptr && size <= kPooledPacketSize) {
    GstBufferPoolAcquireParams params{};
    params.flags = GST_BUFFER_POOL_ACQUIRE_FLAG_DONTWAIT;
    GstBuffer* buf = nullptr;
    if (gst_buffer_pool_acquire_buffer(pool_, &buf, &params) == GST_FLOW_OK && buf != nullptr) {
      gst_buffer_set_size(buf, static_cast<gssize>(size));
      return buf;
    }
  }
  return gst_buffer_new_allocate(nullptr, size, nullptr);
}

base::Status GstSender::WriteRTP(std::span<const std::uint8_t> packet) {
  if (packet.size() < 12 || (packet[0] >> 6) != 2) return base::Fail("invalid RTP packet");
  GstElement* appsrc = nullptr;
  int pt = 0;
  std::uint16_t offset = 0;
  {
    std::lock_guard lock(mu_);
    if (appsrc_ != nullptr && !removed_ && verified_->load(std::memory_order_acquire)) {
      appsrc = GST_ELEMENT(gst_object_ref(appsrc_));
      pt = payload_type_;
      offset = seq_offset_;
    }
  }
  if (appsrc == nullptr) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return base::Ok();
  }
  GstBuffer* buf = newBuffer(packet.size());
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
  const GstFlowReturn ret = gst_app_src_push_buffer(GST_APP_SRC(appsrc), buf);
  gst_object_unref(appsrc);
  if (ret == GST_FLOW_OK) {
    sent_.fetch_add(1, std::memory_order_relaxed);
  } else {
    dropped_.fetch_add(1, std::memory_order_relaxed);
  }
  return base::Ok();
}

}  // namespace corvane::media::webrtc::gst
