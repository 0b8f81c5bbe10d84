#include "infrastructure/logging/memory_hook.h"

#include <algorithm>
#include <mutex>

namespace corvane::logging {

MemoryHook::MemoryHook(std::size_t max_lines) : max_lines_(std::max<std::size_t>(max_lines, 1)) {
  entries_.reserve(max_lines_);
}

std::vector<Level> MemoryHook::Levels() const { return AllLevels(); }

base::Status MemoryHook::Fire(const Entry& entry) {
  MemoryLogEntry kept{entry.time, std::string(LevelName(entry.level)), entry.message,
                      entry.fields ? entry.fields : std::make_shared<const base::Fields>()};
  std::unique_lock lock(mu_);
  if (entries_.size() < max_lines_) {
    entries_.push_back(std::move(kept));
  } else {
    entries_[head_] = std::move(kept);
    head_ = (head_ + 1) % max_lines_;
  }
  return base::Ok();
}

std::vector<MemoryLogEntry> MemoryHook::GetEntries(int n) const {
  std::shared_lock lock(mu_);
  std::size_t count = entries_.size();
  std::size_t take = (n <= 0 || static_cast<std::size_t>(n) > count) ? count : static_cast<std::size_t>(n);
  std::vector<MemoryLogEntry> out;
  out.reserve(take);
  // Newest first: the newest sits just before head_ (or at the end while the ring fills).
  for (std::size_t i = 0; i < take; ++i) {
    std::size_t pos = (head_ + count - 1 - i) % count;
    out.push_back(entries_[pos]);
  }
  return out;
}

std::size_t MemoryHook::Count() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

void MemoryHook::Clear() {
  std::unique_lock lock(mu_);
  entries_.clear();
  head_ = 0;
}

}  // namespace corvane::logging
