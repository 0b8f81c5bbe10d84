// The bounds on WebRTC sessions: per web session and across all of them, and the shared places
// that the latter are counted in.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace corvane::session {

// WebRTC sessions one web session's manager holds at most; a create beyond it is refused.
inline constexpr std::size_t kMaxWebRTCSessionsPerWebSession = 4;
// WebRTC sessions held at most by all web sessions together (WebRTCSessionPlaces).
inline constexpr std::size_t kMaxWebRTCSessions = 16;

// "too many WebRTC sessions": a create refused by one of the bounds above.
const base::Error& ErrTooManyWebRTCSessions();

// The places that every web session's WebRTC sessions are taken from, so that all of them together
// hold at most `limit`. A session holds its place from its creation until its close has finished.
// Thread-safe; a place may outlive the pool it came from. A copy is a handle on the same places.
class WebRTCSessionPlaces {
  struct Count;

 public:
  // Gives its place back when destroyed. Move-only.
  class Place {
   public:
    Place() = default;
    Place(Place&&) noexcept = default;
    Place& operator=(Place&& other) noexcept;
    ~Place();

   private:
    friend class WebRTCSessionPlaces;
    explicit Place(std::shared_ptr<Count> count) : count_(std::move(count)) {}
    void giveBack();
    std::shared_ptr<Count> count_;
  };

  explicit WebRTCSessionPlaces(std::size_t limit);
  // A place, or nothing when all are taken.
  std::optional<Place> Take();
  std::size_t Taken() const;
  std::size_t Limit() const;

 private:
  std::shared_ptr<Count> count_;
};

}  // namespace corvane::session
