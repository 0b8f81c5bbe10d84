// The reference the agent's cloud-link figures are compared with: a bare Boost.Beast WebSocket
// pair on loopback. The server parses each request envelope and answers with a response envelope
// carrying the request's payload (what the agent's test.echo action does); the client sends the
// cloud's test.echo requests and checks every reply.
//
//   corvane_ws_echo_anchor [--requests N] [--window W]   requests answered per second, 1 and W in flight
//   corvane_ws_echo_anchor --idle                        settled RSS, PSS, private dirty memory and threads
//   of a
//                                                        connected bare client
//
// Output: one "name value" line per figure.
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>

#include "echo_envelope.h"
#include "process_figures.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Socket = websocket::stream<tcp::socket>;

// Serves one connection on `acceptor` until the peer closes it.
void Serve(tcp::acceptor& acceptor) {
  try {
    asio::io_context& io = static_cast<asio::io_context&>(acceptor.get_executor().context());
    Socket ws(io);
    acceptor.accept(ws.next_layer());
    ws.next_layer().set_option(tcp::no_delay(true));
    ws.accept();
    ws.text(true);
    corvane::bench::AnswerEchoes(ws);
  } catch (const std::exception&) {
    // The client closed the connection.
  }
}

void Connect(Socket& ws, unsigned short port) {
  ws.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  ws.next_layer().set_option(tcp::no_delay(true));
  ws.handshake("127.0.0.1:" + std::to_string(port), "/v1/device/ws");
  ws.text(true);
}

// Sends `n` test.echo requests with `window` in flight at most; the rate of correct replies.
double Rate(Socket& ws, int n, int window) {
  int sent = 0, answered = 0;
  auto send_one = [&] { ws.write(asio::buffer(corvane::bench::EchoRequest(sent++))); };
  auto start = std::chrono::steady_clock::now();
  while (sent < n && sent < window) send_one();
  beast::flat_buffer buffer;
  for (int received = 0; received < n; ++received) {
    ws.read(buffer);
    if (corvane::bench::IsEchoAnswer(beast::buffers_to_string(buffer.data()))) ++answered;
    buffer.consume(buffer.size());
    if (sent < n) send_one();
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (answered != n) {
    std::fprintf(stderr, "only %d of %d requests answered\n", answered, n);
    return 0;
  }
  return n / seconds;
}

int RunRates(int requests, int window) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::jthread server([&acceptor] { Serve(acceptor); });
  Socket ws(io);
  Connect(ws, acceptor.local_endpoint().port());
  Rate(ws, 200, 1);  // warm-up
  double serial = Rate(ws, requests, 1);
  double pipelined = Rate(ws, requests, window);
  ws.close(websocket::close_code::normal);
  std::printf("requests_per_second_1 %.0f\n", serial);
  std::printf("requests_per_second_%d %.0f\n", window, pipelined);
  return (serial > 0 && pipelined > 0) ? 0 : 1;
}

// The server runs in a child process so that only the client is measured.
int RunIdle() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  unsigned short port = acceptor.local_endpoint().port();
  pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    Serve(acceptor);
    _exit(0);
  }
  acceptor.close();
  int rc = 0;
  try {
    Socket ws(io);
    Connect(ws, port);
    auto figures = corvane::bench::SettledFigures(getpid());
    std::printf("idle_rss_kib %ld\n", figures.rss_kib);
    std::printf("idle_pss_kib %ld\n", corvane::bench::RollupField(getpid(), "Pss"));
    std::printf("idle_private_dirty_kib %ld\n", corvane::bench::RollupField(getpid(), "Private_Dirty"));
    std::printf("idle_threads %ld\n", figures.threads);
    ws.close(websocket::close_code::normal);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    rc = 1;
    kill(child, SIGTERM);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  int requests = 5000;
  int window = 16;
  bool idle = false;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "--idle")
      idle = true;
    else if (flag == "--requests" && i + 1 < argc)
      requests = std::atoi(argv[++i]);
    else if (flag == "--window" && i + 1 < argc)
      window = std::atoi(argv[++i]);
  }
  try {
    return idle ? RunIdle() : RunRates(requests, window);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
