#include "domain/session/webrtc_session_places.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace corvane::session {

const base::Error& ErrTooManyWebRTCSessions() {
  static const base::Error err = base::Error::Sentinel("too many WebRTC sessions");
  return err;
}

struct WebRTCSessionPlaces::Count {
  Count(std::size_t l, std::size_t share) : limit(l), viewer_share(share) {}
  const std::size_t limit;
  const std::size_t viewer_share;
  std::mutex mu;  // guards taken, by_viewers, reclaimers, next_id
  std::size_t taken = 0;
  std::size_t by_viewers = 0;
  std::map<std::uint64_t, Reclaimer> reclaimers;
  std::uint64_t next_id = 0;
};

std::uint64_t WebRTCSessionPlaces::AddReclaimer(Reclaimer reclaimer) {
  std::lock_guard lock(count_->mu);
  const auto id = ++count_->next_id;
  count_->reclaimers.emplace(id, std::move(reclaimer));
  return id;
}

void WebRTCSessionPlaces::RemoveReclaimer(std::uint64_t id) {
  std::lock_guard lock(count_->mu);
  count_->reclaimers.erase(id);
}

bool WebRTCSessionPlaces::Reclaim() {
  std::vector<Reclaimer> all;
  {
    std::lock_guard lock(count_->mu);
    for (const auto& [id, r] : count_->reclaimers) all.push_back(r);
  }
  std::size_t freed = 0;
  for (const auto& r : all) {
    if (r) freed += r();
  }
  return freed > 0;
}

WebRTCSessionPlaces::WebRTCSessionPlaces(std::size_t limit, std::optional<std::size_t> viewer_share)
    : count_(std::make_shared<Count>(limit, std::min(viewer_share.value_or(limit), limit))) {}

std::optional<WebRTCSessionPlaces::Place> WebRTCSessionPlaces::Take(bool viewer) {
  std::lock_guard lock(count_->mu);
  if (count_->taken >= count_->limit) return std::nullopt;
  if (viewer && count_->by_viewers >= count_->viewer_share) return std::nullopt;
  ++count_->taken;
  if (viewer) ++count_->by_viewers;
  return Place(count_, viewer);
}

std::size_t WebRTCSessionPlaces::Taken() const {
  std::lock_guard lock(count_->mu);
  return count_->taken;
}

std::size_t WebRTCSessionPlaces::TakenByViewers() const {
  std::lock_guard lock(count_->mu);
  return count_->by_viewers;
}

std::size_t WebRTCSessionPlaces::Limit() const { return count_->limit; }

std::size_t WebRTCSessionPlaces::ViewerShare() const { return count_->viewer_share; }

void WebRTCSessionPlaces::Place::giveBack() {
  if (!count_) return;
  std::lock_guard lock(count_->mu);
  --count_->taken;
  if (viewer_) --count_->by_viewers;
  count_.reset();
}

WebRTCSessionPlaces::Place& WebRTCSessionPlaces::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    giveBack();
    count_ = std::move(other.count_);
    viewer_ = other.viewer_;
  }
  return *this;
}

WebRTCSessionPlaces::Place::~Place() { giveBack(); }

}  // namespace corvane::session
