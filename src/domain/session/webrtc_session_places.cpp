#include "domain/session/webrtc_session_places.h"

#include <mutex>

namespace corvane::session {

const base::Error& ErrTooManyWebRTCSessions() {
  static const base::Error err = base::Error::Sentinel("too many WebRTC sessions");
  return err;
}

struct WebRTCSessionPlaces::Count {
  explicit Count(std::size_t l) : limit(l) {}
  const std::size_t limit;
  std::mutex mu;  // guards taken
  std::size_t taken = 0;
};

WebRTCSessionPlaces::WebRTCSessionPlaces(std::size_t limit) : count_(std::make_shared<Count>(limit)) {}

std::optional<WebRTCSessionPlaces::Place> WebRTCSessionPlaces::Take() {
  std::lock_guard lock(count_->mu);
  if (count_->taken >= count_->limit) return std::nullopt;
  ++count_->taken;
  return Place(count_);
}

std::size_t WebRTCSessionPlaces::Taken() const {
  std::lock_guard lock(count_->mu);
  return count_->taken;
}

std::size_t WebRTCSessionPlaces::Limit() const { return count_->limit; }

void WebRTCSessionPlaces::Place::giveBack() {
  if (!count_) return;
  std::lock_guard lock(count_->mu);
  --count_->taken;
  count_.reset();
}

WebRTCSessionPlaces::Place& WebRTCSessionPlaces::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    giveBack();
    count_ = std::move(other.count_);
  }
  return *this;
}

WebRTCSessionPlaces::Place::~Place() { giveBack(); }

}  // namespace corvane::session
