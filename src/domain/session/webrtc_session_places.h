// The bounds on WebRTC sessions: per web session and across all of them, and the shared places
// that the latter are counted in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace corvane::session {

// WebRTC sessions one web session's manager holds at most; a create beyond it is refused.
inline constexpr std::size_t kMaxWebRTCSessionsPerWebSession = 4;
// WebRTC sessions held at most by all web sessions together (WebRTCSessionPlaces).
inline constexpr std::size_t kMaxWebRTCSessions = 16;
// Of those, the most that the web sessions of the role "viewer" hold together: the rest (one web
// session's worth) is kept for the other roles, so that no number of viewers refuses an operator.
inline constexpr std::size_t kMaxViewerWebRTCSessions = kMaxWebRTCSessions - kMaxWebRTCSessionsPerWebSession;

// "too many WebRTC sessions": a create refused by one of the bounds above.
const base::Error& ErrTooManyWebRTCSessions();

// The places that every web session's WebRTC sessions are taken from, so that all of them together
// hold at most `limit`, and the viewers' ones at most `viewer_share` of them. A session holds its
// place from its creation until its close has finished. Thread-safe; a place may outlive the pool
// it came from. A copy is a handle on the same places.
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
    Place(std::shared_ptr<Count> count, bool viewer) : count_(std::move(count)), viewer_(viewer) {}
    void giveBack();
    std::shared_ptr<Count> count_;
    bool viewer_ = false;
  };

  // Frees places held by sessions whose browser never connected or is gone (see the manager's
  // reclaim); returns how many it freed. Called without the places' lock.
  using Reclaimer = std::function<std::size_t()>;

  // `viewer_share` is capped at `limit`; unset, it is `limit` (no share).
  explicit WebRTCSessionPlaces(std::size_t limit, std::optional<std::size_t> viewer_share = std::nullopt);
  // A place, or nothing when all are taken, or, for a viewer, when the viewers hold their share.
  std::optional<Place> Take(bool viewer = false);
  std::size_t Taken() const;
  std::size_t TakenByViewers() const;
  std::size_t Limit() const;
  std::size_t ViewerShare() const;
  // Registers a reclaimer (one per web session's manager; it holds its manager weakly); the id
  // removes it.
  std::uint64_t AddReclaimer(Reclaimer reclaimer);
  void RemoveReclaimer(std::uint64_t id);
  // Runs every reclaimer; whether any freed a place.
  bool Reclaim();

 private:
  std::shared_ptr<Count> count_;
};

}  // namespace corvane::session
