#include "peers/rtsp_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <vector>

namespace corvane::testing {
namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  return a;
}

int BoundPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

int UDPSocket() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_in a = Loopback(0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    throw std::runtime_error("relay: cannot bind a UDP port");
  }
  const int size = 1 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  return fd;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(),
                    [](char lower, char c) { return std::tolower(static_cast<unsigned char>(c)) == lower; });
}

}  // namespace

struct RTSPRelay::State {
  // The relay's port pair standing in for one client pair.
  struct Pair {
    int fds[2] = {-1, -1};  // RTP, RTCP
    int client_ports[2] = {0, 0};
    std::optional<std::string> held[2];
  };
  struct Conn {
    int client_fd = -1;
    int server_fd = -1;
    std::string from_client;
    std::string from_server;
    std::vector<std::unique_ptr<Pair>> pairs;
  };

  // A datagram held back until `due`.
  struct Delayed {
    Pair* pair;
    int index;
    std::string data;
  };
  using Clock = std::chrono::steady_clock;

  mutable std::mutex mu;
  Filter filter;                             // guarded by mu
  Delay delay;                               // guarded by mu
  Counts counts;                             // guarded by mu
  std::vector<std::unique_ptr<Pair>> added;  // guarded by mu; ForwardUDP's, until the thread takes them
  int server_port = 0;
  int listen_fd = -1;
  int wake_fd = -1;
  int add_fd = -1;
  // The relay thread's.
  std::vector<std::unique_ptr<Conn>> conns;
  std::vector<std::unique_ptr<Pair>> forwards;
  std::multimap<Clock::time_point, Delayed> delayed;

  void Forget(const Pair* p) {
    std::erase_if(delayed, [p](const auto& d) { return d.second.pair == p; });
  }

  void CloseConn(Conn& c) {
    for (int fd : {c.client_fd, c.server_fd}) {
      if (fd >= 0) ::close(fd);
    }
    for (auto& p : c.pairs) {
      Forget(p.get());
      for (int fd : p->fds) ::close(fd);
    }
  }

  // Each "client_port=a-b" of a Transport line: a request gets a relay pair in place of the
  // client's, an answer gets the client's back.
  std::string RewriteTransport(std::string line, Conn& c, bool request) {
    constexpr std::string_view kKey = "client_port=";
    for (std::size_t at = line.find(kKey); at != std::string::npos; at = line.find(kKey, at + 1)) {
      const std::size_t first = at + kKey.size();
      std::size_t dash = first;
      while (dash < line.size() && std::isdigit(static_cast<unsigned char>(line[dash]))) ++dash;
      if (dash == first || dash >= line.size() || line[dash] != '-') continue;
      std::size_t last = dash + 1;
      while (last < line.size() && std::isdigit(static_cast<unsigned char>(line[last]))) ++last;
      if (last == dash + 1) continue;
      const int a = std::stoi(line.substr(first, dash - first));
      const int b = std::stoi(line.substr(dash + 1, last - dash - 1));
      std::optional<std::pair<int, int>> replacement;
      for (const auto& p : c.pairs) {
        if (request && p->client_ports[0] == a && p->client_ports[1] == b) {
          replacement = {BoundPort(p->fds[0]), BoundPort(p->fds[1])};
        } else if (!request && BoundPort(p->fds[0]) == a && BoundPort(p->fds[1]) == b) {
          replacement = {p->client_ports[0], p->client_ports[1]};
        }
      }
      if (!replacement && request) {
        auto p = std::make_unique<Pair>();
        p->fds[0] = UDPSocket();
        p->fds[1] = UDPSocket();
        p->client_ports[0] = a;
        p->client_ports[1] = b;
        replacement = {BoundPort(p->fds[0]), BoundPort(p->fds[1])};
        c.pairs.push_back(std::move(p));
      }
      if (!replacement) continue;
      line.replace(first, last - first,
                   std::to_string(replacement->first) + "-" + std::to_string(replacement->second));
    }
    return line;
  }

  std::string RewriteHeader(const std::string& header, Conn& c, bool request) {
    std::string out;
    std::size_t pos = 0;
    while (pos < header.size()) {
      std::size_t eol = header.find("\r\n", pos);
      eol = eol == std::string::npos ? header.size() : eol + 2;
      std::string line = header.substr(pos, eol - pos);
      if (StartsWithIgnoreCase(line, "transport:")) line = RewriteTransport(std::move(line), c, request);
      out += line;
      pos = eol;
    }
    return out;
  }

  // Forwards the whole messages and interleaved frames at the front of `buf`; false when the
  // other side is gone.
  bool Pump(std::string& buf, int out_fd, Conn& c, bool request) {
    for (;;) {
      if (buf.empty()) return true;
      if (buf[0] == '$') {
        if (buf.size() < 4) return true;
        const std::size_t len = (static_cast<std::size_t>(static_cast<unsigned char>(buf[2])) << 8) |
                                static_cast<unsigned char>(buf[3]);
        if (buf.size() < 4 + len) return true;
        if (!SendAll(out_fd, std::string_view(buf).substr(0, 4 + len))) return false;
        buf.erase(0, 4 + len);
        continue;
      }
      const std::size_t end = buf.find("\r\n\r\n");
      if (end == std::string::npos) return true;
      const std::string header = buf.substr(0, end + 4);
      std::size_t body = 0;
      for (std::size_t pos = 0; pos < header.size();) {
        const std::size_t eol = header.find("\r\n", pos);
        const std::string line = header.substr(pos, eol - pos);
        if (StartsWithIgnoreCase(line, "content-length:")) body = std::stoul(line.substr(15));
        pos = eol + 2;
      }
      if (buf.size() < header.size() + body) return true;
      const std::string rewritten = RewriteHeader(header, c, request);
      if (!SendAll(out_fd, rewritten) ||
          !SendAll(out_fd, std::string_view(buf).substr(header.size(), body))) {
        return false;
      }
      buf.erase(0, header.size() + body);
    }
  }

  void Forward(Pair& p, int index) {
    char data[65536];
    const ssize_t n = ::recv(p.fds[index], data, sizeof data, 0);
    if (n < 0) return;
    const Channel channel = index == 0 ? Channel::kRTP : Channel::kRTCP;
    Filter f;
    Delay d;
    {
      std::lock_guard lock(mu);
      (channel == Channel::kRTP ? counts.rtp_in : counts.rtcp_in)++;
      f = filter;
      d = delay;
    }
    const auto bytes = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data),
                                                     static_cast<std::size_t>(n));
    const Verdict v = f ? f(channel, bytes) : Verdict::kPass;
    if (v == Verdict::kDrop) return;
    std::string packet(data, static_cast<std::size_t>(n));
    if (v == Verdict::kHold && !p.held[index]) {
      p.held[index] = std::move(packet);
      return;
    }
    const auto wait = d ? d(channel) : std::chrono::microseconds(0);
    if (wait > std::chrono::microseconds(0)) {
      delayed.emplace(Clock::now() + wait, Delayed{&p, index, std::move(packet)});
    } else {
      Send(p, index, packet);
    }
    if (p.held[index]) Send(p, index, *p.held[index]);
    p.held[index].reset();
  }

  void Send(Pair& p, int index, const std::string& d) {
    const sockaddr_in to = Loopback(p.client_ports[index]);
    if (::sendto(p.fds[index], d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) <
        0) {
      return;
    }
    std::lock_guard lock(mu);
    (index == 0 ? counts.rtp_passed : counts.rtcp_passed)++;
  }

  // Sends the held-back datagrams that are due; the time until the next one in milliseconds, or -1.
  int SendDue() {
    const auto now = Clock::now();
    while (!delayed.empty() && delayed.begin()->first <= now) {
      auto& d = delayed.begin()->second;
      Send(*d.pair, d.index, d.data);
      delayed.erase(delayed.begin());
    }
    if (delayed.empty()) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(delayed.begin()->first - now);
    return static_cast<int>(std::max<std::int64_t>(left.count(), 0));
  }
};

RTSPRelay::RTSPRelay(int server_port) : state_(std::make_shared<State>()) {
  state_->server_port = server_port;
  state_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in a = Loopback(0);
  if (state_->listen_fd < 0 ||
      ::bind(state_->listen_fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(state_->listen_fd, 16) != 0) {
    throw std::runtime_error("relay: cannot listen");
  }
  port_ = BoundPort(state_->listen_fd);
  state_->wake_fd = ::eventfd(0, EFD_CLOEXEC);
  state_->add_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this] { Run(); });
}

RTSPRelay::~RTSPRelay() {
  const std::uint64_t one = 1;
  (void)!::write(state_->wake_fd, &one, sizeof one);
  thread_.join();
  for (auto& c : state_->conns) state_->CloseConn(*c);
  for (auto& list : {&state_->forwards, &state_->added}) {
    for (auto& p : *list) {
      for (int fd : p->fds) ::close(fd);
    }
  }
  ::close(state_->listen_fd);
  ::close(state_->wake_fd);
  ::close(state_->add_fd);
}

int RTSPRelay::ForwardUDP(int to_port) {
  auto p = std::make_unique<State::Pair>();
  p->fds[0] = UDPSocket();
  p->fds[1] = UDPSocket();
  p->client_ports[0] = to_port;
  p->client_ports[1] = to_port + 1;
  const int port = BoundPort(p->fds[0]);
  {
    std::lock_guard lock(state_->mu);
    state_->added.push_back(std::move(p));
  }
  const std::uint64_t one = 1;
  (void)!::write(state_->add_fd, &one, sizeof one);
  return port;
}

void RTSPRelay::SetDelay(Delay delay) {
  std::lock_guard lock(state_->mu);
  state_->delay = std::move(delay);
}

RTSPRelay::Delay RTSPRelay::RandomDelay(std::chrono::microseconds max, std::uint32_t seed) {
  auto random = std::make_shared<std::mt19937>(seed);
  return [random, max](Channel channel) {
    if (channel != Channel::kRTP) return std::chrono::microseconds(0);
    return std::chrono::microseconds(std::uniform_int_distribution<std::int64_t>(0, max.count())(*random));
  };
}

std::string RTSPRelay::URL(const std::string& path) const {
  return "rtsp://127.0.0.1:" + std::to_string(port_) + path;
}

void RTSPRelay::SetFilter(Filter filter) {
  std::lock_guard lock(state_->mu);
  state_->filter = std::move(filter);
}

RTSPRelay::Counts RTSPRelay::Totals() const {
  std::lock_guard lock(state_->mu);
  return state_->counts;
}

RTSPRelay::Filter RTSPRelay::RandomLoss(double rate, std::uint32_t seed) {
  auto random = std::make_shared<std::mt19937>(seed);
  return [random, rate](Channel channel, std::span<const std::uint8_t>) {
    if (channel != Channel::kRTP) return Verdict::kPass;
    return std::uniform_real_distribution<double>(0, 1)(*random) < rate ? Verdict::kDrop : Verdict::kPass;
  };
}

RTSPRelay::Filter RTSPRelay::DropRTP() {
  return [](Channel channel, std::span<const std::uint8_t>) {
    return channel == Channel::kRTP ? Verdict::kDrop : Verdict::kPass;
  };
}

void RTSPRelay::Run() {
  State& s = *state_;
  enum class Kind { kWake, kAdd, kListen, kClient, kServer, kUDP };
  struct Source {
    Kind kind;
    State::Conn* conn = nullptr;
    State::Pair* pair = nullptr;
    int index = 0;
  };
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<Source> sources;
    const auto add = [&](int fd, Source src) {
      fds.push_back({.fd = fd, .events = POLLIN, .revents = 0});
      sources.push_back(src);
    };
    add(s.wake_fd, {Kind::kWake});
    add(s.add_fd, {Kind::kAdd});
    add(s.listen_fd, {Kind::kListen});
    for (auto& p : s.forwards) add(p->fds[0], {Kind::kUDP, nullptr, p.get(), 0});
    for (auto& c : s.conns) {
      add(c->client_fd, {Kind::kClient, c.get()});
      add(c->server_fd, {Kind::kServer, c.get()});
      for (auto& p : c->pairs) {
        add(p->fds[0], {Kind::kUDP, c.get(), p.get(), 0});
        add(p->fds[1], {Kind::kUDP, c.get(), p.get(), 1});
      }
    }
    const int timeout = s.SendDue();
    if (::poll(fds.data(), fds.size(), timeout) < 0) continue;
    std::vector<State::Conn*> gone;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      const Source& src = sources[i];
      if (src.kind == Kind::kWake) return;
      if (src.kind == Kind::kAdd) {
        std::uint64_t n = 0;
        (void)!::read(s.add_fd, &n, sizeof n);
        std::lock_guard lock(s.mu);
        for (auto& p : s.added) s.forwards.push_back(std::move(p));
        s.added.clear();
        continue;
      }
      if (src.kind == Kind::kListen) {
        const int client = ::accept4(s.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in to = Loopback(s.server_port);
        if (::connect(server, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
          ::close(server);
          ::close(client);
          continue;
        }
        auto c = std::make_unique<State::Conn>();
        c->client_fd = client;
        c->server_fd = server;
        s.conns.push_back(std::move(c));
        continue;
      }
      if (src.kind == Kind::kUDP) {
        try {
          s.Forward(*src.pair, src.index);
        } catch (const std::exception&) {
          // A failing filter drops the datagram.
        }
        continue;
      }
      if (std::find(gone.begin(), gone.end(), src.conn) != gone.end()) continue;
      const bool from_client = src.kind == Kind::kClient;
      char data[65536];
      const ssize_t n = ::recv(from_client ? src.conn->client_fd : src.conn->server_fd, data, sizeof data, 0);
      std::string& buf = from_client ? src.conn->from_client : src.conn->from_server;
      if (n > 0) buf.append(data, static_cast<std::size_t>(n));
      bool ok = n > 0;
      try {
        ok = ok &&
             s.Pump(buf, from_client ? src.conn->server_fd : src.conn->client_fd, *src.conn, from_client);
      } catch (const std::exception&) {
        ok = false;  // a message the relay cannot read, or no UDP port left: the connection goes
      }
      if (!ok) gone.push_back(src.conn);
    }
    for (State::Conn* c : gone) {
      s.CloseConn(*c);
      std::erase_if(s.conns, [c](const auto& owned) { return owned.get() == c; });
    }
  }
}

}  // namespace corvane::testing
