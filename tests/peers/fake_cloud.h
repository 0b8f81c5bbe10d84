// An in-process fake of the cloud's WebSocket endpoint, on 127.0.0.1 with an ephemeral port, for
// tests of the cloud link: "ws", or "wss" with a throw-away certificate. It checks the bearer
// token, can refuse the upgrade with a chosen status or hold it back, and gives the test each
// accepted connection as a FakeSession to drive (send, ping, close with a code, drop the TCP
// stream, write ill-formed bytes, stay silent) and to inspect (headers, SNI, what it received).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corvane::testing {

// A throw-away CA and a server certificate it signed, made with the openssl CLI.
struct TestCertificates {
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
};

// Makes them in `dir`; the certificate names `names` (host names, or addresses as IP entries).
// nullopt on failure, with the reason in `error`.
std::optional<TestCertificates> MakeTestCertificates(const std::string& dir,
                                                     const std::vector<std::string>& names,
                                                     std::string* error = nullptr);

struct FakeCloudOptions {
  bool tls = false;
  std::string cert_file;  // PEM, for tls
  std::string key_file;
  std::string token = "test-token";  // the bearer token accepted; any other gets 401
  // 0: an ephemeral port; otherwise this one (e.g. to come back where a destroyed cloud was).
  std::uint16_t port = 0;
  // Non-zero: every request other than the upgrade to "/v1/device/ws" is forwarded as plain HTTP
  // to 127.0.0.1:<port> and its reply passed back (one backend connection per request), so HTTP
  // endpoints of another fake share the cloud's host and port. Refusals and holds apply to
  // upgrades only. A backend that drops the request drops the client's connection too.
  std::uint16_t http_backend_port = 0;
};

// One accepted WebSocket connection. Thread-safe; the actions wait until done (at most 10 s) and
// return false when the transport failed.
class FakeSession {
 public:
  struct Message {
    std::string data;
    bool binary = false;
  };

  virtual ~FakeSession() = default;

  std::string Authorization() const;
  std::string Target() const;
  std::string ServerName() const;  // SNI sent by the client; empty when none

  bool Send(const std::string& text) { return Do(Op::kText, text, 0); }
  bool SendBinary(const std::string& data) { return Do(Op::kBinary, data, 0); }
  bool Ping(const std::string& payload) { return Do(Op::kPing, payload, 0); }
  // The closing handshake with `code`; completes when the client answers.
  bool Close(int code, const std::string& reason = "") { return Do(Op::kClose, reason, code); }
  // Bytes written to the stream as they are (ill-formed frames).
  bool SendRaw(const std::string& bytes) { return Do(Op::kRaw, bytes, 0); }
  // Ends the TCP stream without a close frame.
  void Abort() { Do(Op::kAbort, "", 0); }
  // Queues a text message and returns at once; queued messages go out in order, after those
  // already queued by Send. Callable from the handler of SetHandler.
  virtual void Post(std::string text) = 0;
  // From now on every message received is passed to `handler` on the cloud's I/O thread (it must
  // not block) instead of being kept for NextMessage; an empty handler keeps them again. Returns
  // once the change is in place: no call of an earlier handler follows.
  virtual void SetHandler(std::function<void(const Message&)> handler) = 0;

  // Received messages in order; nullopt when none came within `limit`.
  std::optional<Message> NextMessage(std::chrono::milliseconds limit = std::chrono::seconds(5));
  std::vector<std::string> Pings() const;
  bool WaitForPings(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  bool WaitForPong(const std::string& payload,
                   std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  // True once the connection ended (the client closed it, or the stream failed).
  bool WaitEnded(std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  bool Ended() const;
  // The code of the close frame the client sent, once it did.
  std::optional<int> ClientCloseCode() const;

  // As many proxies end a connection: a close frame with `code` (after the messages queued), then
  // the TCP stream is closed `after` later without reading anything more, so the client's reply
  // meets a closed socket; with `reset` the close sends a TCP reset at once. Completes when the
  // socket is closed.
  bool CloseAndDrop(int code, std::chrono::milliseconds after = std::chrono::milliseconds(0),
                    bool reset = false) {
    return DoCloseAndDrop(code, after, reset);
  }

 protected:
  virtual bool DoCloseAndDrop(int code, std::chrono::milliseconds after, bool reset) = 0;
  enum class Op { kText, kBinary, kPing, kClose, kRaw, kAbort };
  virtual bool Do(Op op, const std::string& data, int code) = 0;

  // Called by the implementation on its I/O thread.
  void SetRequest(std::string authorization, std::string target, std::string server_name);
  void RecordMessage(Message m);
  void RecordPing(std::string payload);
  void RecordPong(std::string payload);
  void RecordEnded(std::optional<int> close_code);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string authorization_;
  std::string target_;
  std::string server_name_;
  std::deque<Message> messages_;
  std::vector<std::string> pings_;
  std::vector<std::string> pongs_;
  bool ended_ = false;
  std::optional<int> close_code_;
};

class FakeCloud {
 public:
  explicit FakeCloud(FakeCloudOptions options = {});
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  // False when the listener or the TLS set-up failed (see Error()).
  bool Ok() const;
  const std::string& Error() const;
  std::uint16_t Port() const;
  // "<ws|wss>://<host>:<port><path>".
  std::string URL(const std::string& host = "127.0.0.1", const std::string& path = "/v1/device/ws") const;

  // Later upgrade requests are answered with `status` (0: accepted when the token is right).
  void RefuseWith(int status);
  // The bearer token accepted from now on (empty: any); live sessions are not touched.
  void SetToken(std::string token);
  // Later upgrade requests wait (unanswered) until ReleaseUpgrades.
  void HoldUpgrades();
  void ReleaseUpgrades();
  // Later sessions never read: pings go unanswered and nothing is received.
  void SetSilent(bool silent);
  // Later sessions answer the client's close frame but keep their end of the stream open until
  // the client drops it; pings go unanswered. Messages are still received.
  void SetLingering(bool lingering);

  int UpgradeRequests() const;
  bool WaitForUpgradeRequests(int n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  // The accepted sessions, in order; nullptr when none came within `limit`.
  std::shared_ptr<FakeSession> NextSession(std::chrono::milliseconds limit = std::chrono::seconds(5));
  int AcceptedSessions() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvane::testing
