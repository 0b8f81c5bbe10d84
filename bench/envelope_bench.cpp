// Throughput of the cloud protocol's hot paths: parsing received envelopes, writing replies,
// dispatching requests through the relay router, and sending from several threads at once.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>

#include "infrastructure/logging/logger.h"
#include "infrastructure/logging/message_logger.h"
#include "interfaces/websocket/handlers/relay/router.h"
#include "message/client.h"
#include "message/envelope.h"

namespace {

using namespace corvane;

// A request as the cloud sends it: a join with a handful of parameters.
const std::string kRequest =
    R"({"type":"request","action":"media.stream.join","payload":{"stream_id":"cam-front","codec":"h264",)"
    R"("width":1280,"height":720,"framerate":30,"audio":true,"options":{"latency_ms":200,"tags":["a","b"]}},)"
    R"("source":"cloud","request_id":"4a1c2e8b-8a7e-4d39-9d38-0f3c6f2b1a77","session_id":"b5f0c7d2-1e3a-4c6b-8f9d-2a7e5c3b1d40"})";

// A keystroke event, the smallest and most frequent envelope.
const std::string kKeystroke =
    R"({"type":"event","action":"terminal.input","payload":{"data":"l"},"source":"cloud","session_id":"b5f0c7d2"})";

// Writes go nowhere; the count keeps them from being optimised away.
class NullConnection : public message::Connection {
 public:
  base::Status Close() override { return base::Ok(); }
  bool IsClosed() const override { return false; }
  std::shared_ptr<message::Receiver<std::string>> ReadMessage() override {
    auto ch = std::make_shared<message::Channel<std::string>>(1);
    ch->Close();
    return ch;
  }
  base::Status SendTextMessage(const std::string& bytes) override {
    bytes_ += bytes.size();
    return base::Ok();
  }
  std::atomic<std::size_t> bytes_{0};
};

// The process logger at its default level with no outputs: info lines are formatted, debug and
// trace lines are skipped, as in the agent.
logging::Logger QuietLogger() {
  logging::LoggerOptions options;
  options.level = logging::Level::kInfo;
  return logging::Logger(std::make_shared<logging::LoggerCore>(options));
}

void BM_UnmarshalRequest(benchmark::State& state) {
  for (auto _ : state) {
    auto env = message::UnmarshalMessage(kRequest);
    benchmark::DoNotOptimize(env);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRequest.size()));
}
BENCHMARK(BM_UnmarshalRequest);

void BM_UnmarshalKeystroke(benchmark::State& state) {
  for (auto _ : state) {
    auto env = message::UnmarshalMessage(kKeystroke);
    benchmark::DoNotOptimize(env);
  }
}
BENCHMARK(BM_UnmarshalKeystroke);

void BM_MarshalResponse(benchmark::State& state) {
  message::Json payload = message::Json::object();
  payload["session_id"] = "b5f0c7d2-1e3a-4c6b-8f9d-2a7e5c3b1d40";
  payload["status"] = "joined";
  payload["tracks"] =
      message::Json::array({{{"kind", "video"}, {"codec", "H264"}}, {{"kind", "audio"}, {"codec", "opus"}}});
  message::ResponseMessage response{"media.stream.join", payload, "device", "b5f0c7d2", "4a1c2e8b"};
  for (auto _ : state) {
    auto bytes = message::MarshalMessage(response);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_MarshalResponse);

// One received request from frame to written reply: parse, dispatch through two middlewares,
// the handler decodes nothing and answers with a small payload.
void BM_ParseAndDispatchRequest(benchmark::State& state) {
  auto conn = std::make_shared<NullConnection>();
  auto client = message::NewClient(logging::MessageLogger(QuietLogger()), conn, "device", std::nullopt);
  relay::Router router(QuietLogger());
  auto pass = [](relay::ActionHandler next) { return next; };
  router.UseRequestMiddleware(pass);
  router.UseRequestMiddleware(pass);
  (void)router.HandleRequest("media.stream.join",
                             [](const base::Context&, const relay::Request&, const relay::Response& resp) {
                               return resp.SendSuccess(message::Json::object({{"status", "joined"}}));
                             });
  for (auto _ : state) {
    auto env = message::UnmarshalMessage(kRequest);
    auto st = router.ProcessRequest(std::move(std::get<message::RequestMessage>(*env)), client);
    benchmark::DoNotOptimize(st);
  }
  state.counters["bytes_out"] = static_cast<double>(conn->bytes_.load());
}
BENCHMARK(BM_ParseAndDispatchRequest);

void BM_ParseAndDispatchEvent(benchmark::State& state) {
  relay::Router router(QuietLogger());
  std::size_t chars = 0;
  router.HandleEvent("terminal.input", [&chars](const base::Context&, const relay::EventRequest& e) {
    chars += e.Payload ? e.Payload->size() : 0;
    return base::Ok();
  });
  for (auto _ : state) {
    auto env = message::UnmarshalMessage(kKeystroke);
    auto st = router.ProcessEvent(std::move(std::get<message::EventMessage>(*env)));
    benchmark::DoNotOptimize(st);
  }
  benchmark::DoNotOptimize(chars);
}
BENCHMARK(BM_ParseAndDispatchEvent);

// Events sent from several threads through one client (as WebRTC callbacks and terminal readers
// do), each written whole.
void BM_SendEventUnderLoad(benchmark::State& state) {
  static std::shared_ptr<NullConnection> conn;
  static std::shared_ptr<message::Client> client;
  if (state.thread_index() == 0) {
    conn = std::make_shared<NullConnection>();
    client = message::NewClient(logging::MessageLogger(QuietLogger()), conn, "device", std::nullopt);
  }
  const message::Json payload =
      message::Json::object({{"data", "total 0\r\ndrwxr-xr-x 2 root root 40 .\r\n"}});
  for (auto _ : state) {
    auto st = client->SendEvent("terminal.output", payload, "b5f0c7d2");
    benchmark::DoNotOptimize(st);
  }
  if (state.thread_index() == 0) {
    client.reset();
    conn.reset();
  }
}
BENCHMARK(BM_SendEventUnderLoad)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
