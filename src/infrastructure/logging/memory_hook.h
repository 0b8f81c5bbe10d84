// The ring of the newest log entries, read by the remote logs request and the web UI's log page.
#pragma once

#include <cstddef>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/field_value.h"
#include "infrastructure/logging/logger.h"

namespace corvane::logging {

// One kept entry. `Fields` is shared with the logger and with other readers: read-only.
struct MemoryLogEntry {
  base::SystemTime Time;
  std::string Level;  // the level name, "warning" rather than "warn"
  std::string Message;
  std::shared_ptr<const base::Fields> Fields;  // never null
};

// Keeps the newest `max_lines` entries of every level. Thread-safe: many readers or one writer.
class MemoryHook : public Hook {
 public:
  static constexpr std::size_t kDefaultMaxLines = 2000;

  explicit MemoryHook(std::size_t max_lines = kDefaultMaxLines);

  std::vector<Level> Levels() const override;
  // O(1): stores the entry, dropping the oldest once full. Always succeeds.
  base::Status Fire(const Entry& entry) override;

  // The newest `n` entries (all when `n` <= 0 or more than are kept), newest first.
  std::vector<MemoryLogEntry> GetEntries(int n) const;
  std::size_t Count() const;
  void Clear();

 private:
  mutable std::shared_mutex mu_;
  std::vector<MemoryLogEntry> entries_;  // ring storage, at most max_lines_
  std::size_t head_ = 0;                 // index of the oldest entry once the ring is full
  std::size_t max_lines_;
};

}  // namespace corvane::logging
