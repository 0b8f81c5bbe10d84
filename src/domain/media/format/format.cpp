#include "domain/media/format/format.h"

#include <fmt/format.h>

namespace corvane::media::format {

H264Params H264::SafeParams() const {
  std::lock_guard lock(mu_);
  return params_;
}

void H264::SafeSetParams(Bytes sps, Bytes pps) {
  std::lock_guard lock(mu_);
  params_.sps = std::move(sps);
  params_.pps = std::move(pps);
}

H265Params H265::SafeParams() const {
  std::lock_guard lock(mu_);
  return params_;
}

void H265::SafeSetParams(Bytes vps, Bytes sps, Bytes pps) {
  std::lock_guard lock(mu_);
  params_.vps = std::move(vps);
  params_.sps = std::move(sps);
  params_.pps = std::move(pps);
}

Bytes MPEG4Video::SafeConfig() const {
  std::lock_guard lock(mu_);
  return config_;
}

void MPEG4Video::SafeSetParams(Bytes config) {
  std::lock_guard lock(mu_);
  config_ = std::move(config);
}

std::string Generic::Codec() const {
  const auto slash = rtp_map.find('/');
  return rtp_map.substr(0, slash);
}

std::string FormatToString(const Format* format) {
  if (format == nullptr) return "nil";
  std::string codec = format->Codec();
  if (codec.empty()) codec = "unknown";
  std::string out = fmt::format("{}/pt={}", codec, format->PayloadType());
  if (format->ClockRate() > 0) out += fmt::format("/clock={}", format->ClockRate());
  return out;
}

}  // namespace corvane::media::format
