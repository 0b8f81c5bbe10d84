// Places of the web UI shared by client address, so that one client (a script on the LAN, a phone
// reloading) can hold only a small share of what the operator needs; and the one-at-a-time line of
// network changes (Wi-Fi joins, the cellular connect).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "infrastructure/http/server.h"

namespace corvane::webui {

// The client's address of a request, without its port: the key of every share.
std::string ClientOf(const http::Request& r);

// At most `capacity` places in all and `share` held by one client address at once, taken without
// waiting. Thread-safe; outlives every Held it gave.
class ClientPlaces {
 public:
  class Held {
   public:
    Held() = default;
    Held(ClientPlaces* places, std::string client) : places_(places), client_(std::move(client)) {}
    Held(Held&& other) noexcept
        : places_(std::exchange(other.places_, nullptr)), client_(std::move(other.client_)) {}
    Held& operator=(Held&& other) noexcept {
      if (this != &other) {
        Release();
        places_ = std::exchange(other.places_, nullptr);
        client_ = std::move(other.client_);
      }
      return *this;
    }
    ~Held() { Release(); }
    explicit operator bool() const { return places_ != nullptr; }
    void Release() {
      if (places_ != nullptr) std::exchange(places_, nullptr)->give(client_);
    }

   private:
    ClientPlaces* places_ = nullptr;
    std::string client_;
  };

  ClientPlaces(std::size_t capacity, std::size_t share) : capacity_(capacity), share_(share) {}
  // A place, or an empty Held when all are taken or `client` holds its share.
  Held TryTake(const std::string& client);
  std::size_t Taken() const;

 private:
  void give(const std::string& client);
  const std::size_t capacity_;
  const std::size_t share_;
  mutable std::mutex mu_;
  std::size_t taken_ = 0;
  std::map<std::string, std::size_t> by_client_;
};

// One network change at a time, in the order asked: each client address has at most one turn in the
// line (running or waiting), and at most `length` turns wait behind the running one. A turn is given
// back when its holder ends, whether it ran or not. Thread-safe; outlives every Turn it gave.
class JoinLine {
 public:
  class Turn {
   public:
    Turn() = default;
    Turn(JoinLine* line, std::uint64_t id) : line_(line), id_(id) {}
    Turn(Turn&& other) noexcept : line_(std::exchange(other.line_, nullptr)), id_(other.id_) {}
    Turn& operator=(Turn&& other) noexcept {
      if (this != &other) {
        Release();
        line_ = std::exchange(other.line_, nullptr);
        id_ = other.id_;
      }
      return *this;
    }
    ~Turn() { Release(); }
    explicit operator bool() const { return line_ != nullptr; }
    // Waits until this turn runs: true at once when nothing runs before it, false when `ctx` ended
    // first (the turn is still held).
    bool Wait(const base::Context& ctx) const { return line_ != nullptr && line_->wait(id_, ctx); }
    // Whether this turn runs now (nothing before it).
    bool Runs() const { return line_ != nullptr && line_->first(id_); }
    void Release() {
      if (line_ != nullptr) std::exchange(line_, nullptr)->leave(id_);
    }

   private:
    JoinLine* line_ = nullptr;
    std::uint64_t id_ = 0;
  };

  explicit JoinLine(std::size_t length) : length_(length) {}
  // A turn at the end of the line, or an empty Turn when `client` already holds one or the line is
  // full.
  Turn Enter(const std::string& client);
  // Turns held now, the running one included.
  std::size_t Held() const;

 private:
  bool wait(std::uint64_t id, const base::Context& ctx);
  bool first(std::uint64_t id) const;
  void leave(std::uint64_t id);
  struct Entry {
    std::uint64_t id;
    std::string client;
  };
  const std::size_t length_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Entry> line_;  // the front one runs
  std::uint64_t next_id_ = 0;
};

}  // namespace corvane::webui
