#include "interfaces/webui/places.h"

#include <algorithm>

namespace corvane::webui {

std::string ClientOf(const http::Request& r) {
  const std::string& remote = r.remote_address;
  if (remote.starts_with('[')) {
    const std::size_t close = remote.find(']');
    return close == std::string::npos ? remote : remote.substr(1, close - 1);
  }
  const std::size_t colon = remote.rfind(':');
  // One colon is a v4 address's port; more are those of a bare v6 address.
  if (colon == std::string::npos || remote.find(':') != colon) return remote;
  return remote.substr(0, colon);
}

ClientPlaces::Held ClientPlaces::TryTake(const std::string& client) {
  std::lock_guard lock(mu_);
  if (taken_ >= capacity_) return Held();
  auto& mine = by_client_[client];
  if (mine >= share_) return Held();
  ++mine;
  ++taken_;
  return Held(this, client);
}

std::size_t ClientPlaces::Taken() const {
  std::lock_guard lock(mu_);
  return taken_;
}

void ClientPlaces::give(const std::string& client) {
  std::lock_guard lock(mu_);
  --taken_;
  if (auto it = by_client_.find(client); it != by_client_.end() && --it->second == 0) by_client_.erase(it);
}

JoinLine::Turn JoinLine::Enter(const std::string& client) {
  std::lock_guard lock(mu_);
  if (line_.size() > length_) return Turn();
  if (std::any_of(line_.begin(), line_.end(), [&](const Entry& e) { return e.client == client; }))
    return Turn();
  line_.push_back({++next_id_, client});
  return Turn(this, next_id_);
}

std::size_t JoinLine::Held() const {
  std::lock_guard lock(mu_);
  return line_.size();
}

bool JoinLine::wait(std::uint64_t id, const base::Context& ctx) {
  const auto wake = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  bool first = false;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ctx.Done() || (!line_.empty() && line_.front().id == id); });
    first = !line_.empty() && line_.front().id == id;
  }
  ctx.RemoveOnDone(wake);
  return first;
}

bool JoinLine::first(std::uint64_t id) const {
  std::lock_guard lock(mu_);
  return !line_.empty() && line_.front().id == id;
}

void JoinLine::leave(std::uint64_t id) {
  std::lock_guard lock(mu_);
  std::erase_if(line_, [&](const Entry& e) { return e.id == id; });
  cv_.notify_all();
}

}  // namespace corvane::webui
