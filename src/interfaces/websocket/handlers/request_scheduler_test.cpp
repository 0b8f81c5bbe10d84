#include "interfaces/websocket/handlers/request_scheduler.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace corvane::handlers {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using Time = RequestScheduler::Time;

// Ended only when the simulation has nothing else left.
constexpr milliseconds kForever{1'000'000};

// One envelope of a case: sent at `at`, runs `takes` once started (kForever: a handler that never
// returns by itself).
struct Envelope {
  std::string name;
  std::string session;  // empty: the cloud's own
  Share share = Share::kViewer;
  Work work = Work::kHandler;
  milliseconds at{0};
  milliseconds takes{100};
};

struct NamedJob : ScheduledJob {
  explicit NamedJob(std::size_t i) : index(i) {}
  std::size_t index;
};

// Runs the envelopes on virtual time and says of each what happened to it: "start <ms>",
// "timeout <ms>" (its deadline came first; then also its start), "stuck-refused <ms>",
// "refused" (too many waiting) or "no room". At one instant: ends, then deadlines, then arrivals.
std::map<std::string, std::string> Simulate(const SchedulerOptions& options,
                                            const std::vector<Envelope>& envs) {
  RequestScheduler scheduler(options);
  const Time zero{};
  // (time, kind: 0 end / 1 deadline / 2 arrival, sequence) -> (envelope index, scheduler id)
  std::map<std::tuple<milliseconds, int, std::size_t>, std::pair<std::size_t, RequestScheduler::Id>> events;
  std::size_t seq = 0;
  for (std::size_t i = 0; i < envs.size(); ++i) events[{envs[i].at, 2, seq++}] = {i, 0};
  std::map<std::string, std::string> out;
  auto note = [&](std::size_t i, const std::string& what) {
    auto& line = out[envs[i].name];
    line += (line.empty() ? "" : ", ") + what;
  };
  auto started = [&](std::vector<RequestScheduler::Ready>& ready, milliseconds now) {
    for (auto& r : ready) {
      const std::size_t i = static_cast<const NamedJob&>(*r.job).index;
      if (r.verdict == RequestScheduler::Verdict::kTooManyStuck) {
        note(i, fmt::format("stuck-refused {}", now.count()));
        continue;
      }
      note(i, fmt::format("start {}", now.count()));
      events[{now + envs[i].takes, 0, seq++}] = {i, r.id};
      if (r.work == Work::kHandler) {
        EXPECT_EQ(r.deadline - zero, now + options.timeout);
        events[{std::chrono::duration_cast<milliseconds>(r.deadline - zero), 1, seq++}] = {i, r.id};
      }
    }
    ready.clear();
  };
  std::vector<RequestScheduler::Ready> ready;
  while (!events.empty()) {
    auto [key, what] = *events.begin();
    events.erase(events.begin());
    const auto [now, kind, s] = key;
    const auto [i, id] = what;
    if (kind == 0) {
      scheduler.Finished(id, zero + now, ready);
    } else if (kind == 1) {
      if (scheduler.Expire(id, zero + now, ready)) note(i, fmt::format("timeout {}", now.count()));
    } else {
      std::unique_ptr<ScheduledJob> job = std::make_unique<NamedJob>(i);
      auto submitted = scheduler.Submit(envs[i].session, envs[i].share, envs[i].work, job, zero + now, ready);
      if (submitted.admission == RequestScheduler::Admission::kTooManyWaiting) note(i, "refused");
      if (submitted.admission == RequestScheduler::Admission::kNoRoom) note(i, "no room");
      EXPECT_EQ(job == nullptr, submitted.admission == RequestScheduler::Admission::kQueued);
    }
    started(ready, now);
  }
  EXPECT_EQ(scheduler.Lanes(), 0u);
  EXPECT_EQ(scheduler.Stuck(), 0u);
  EXPECT_EQ(scheduler.WebWaiting(), 0u);
  EXPECT_TRUE(scheduler.CloudHasRoom(Work::kHandler));
  return out;
}

// Small room: 6 handlers, 2 of them the cloud's, at most 2 of the 4 web ones viewers'.
SchedulerOptions Small() {
  SchedulerOptions o;
  o.in_flight = 6;
  o.cloud_in_flight = 2;
  o.viewer_in_flight = 2;
  o.waiting_per_session = 2;
  o.web_waiting = 5;
  o.cloud_requests_admitted = 4;
  o.cloud_others_admitted = 2;
  o.stuck = 3;
  o.stuck_per_session = 2;
  o.stuck_of_the_cloud = 2;
  o.timeout = 1000ms;
  return o;
}

struct Case {
  std::string name;
  std::vector<Envelope> envs;
  std::map<std::string, std::string> want;
};

TEST(RequestScheduler, Table) {
  const milliseconds T{100};
  const std::vector<Case> cases = {
      {"a web session runs one at a time in order; another session beside it",
       {{"a1", "A", Share::kViewer, Work::kHandler, 0ms, 300ms},
        {"a2", "A", Share::kViewer, Work::kHandler, 0ms, T},
        {"a-event", "A", Share::kViewer, Work::kBarrier, 0ms, 10ms},
        {"b1", "B", Share::kOther, Work::kHandler, 5ms, T}},
       {{"a1", "start 0"}, {"a2", "start 300"}, {"a-event", "start 400"}, {"b1", "start 5"}}},
      {"the cloud runs side by side up to its room; its barrier waits for its requests and holds the rest",
       {{"c1", "", Share::kCloud, Work::kHandler, 0ms, T},
        {"c2", "", Share::kCloud, Work::kHandler, 0ms, 200ms},
        {"c3", "", Share::kCloud, Work::kHandler, 0ms, T},
        {"ce", "", Share::kCloud, Work::kBarrier, 0ms, 50ms},
        {"c4", "", Share::kCloud, Work::kInline, 0ms, 1ms}},
       {{"c1", "start 0"}, {"c2", "start 0"}, {"c3", "start 100"}, {"ce", "start 200"}, {"c4", "start 250"}}},
      {"viewers hold at most their part; an operator and the cloud keep room",
       {{"v1", "V1", Share::kViewer, Work::kHandler, 0ms, T},
        {"v2", "V2", Share::kViewer, Work::kHandler, 0ms, T},
        {"v3", "V3", Share::kViewer, Work::kHandler, 0ms, T},
        {"o1", "O1", Share::kOther, Work::kHandler, 10ms, T},
        {"c1", "", Share::kViewer, Work::kHandler, 10ms, T}},
       {{"v1", "start 0"}, {"v2", "start 0"}, {"v3", "start 100"}, {"o1", "start 10"}, {"c1", "start 10"}}},
      {"other roles take the whole web room; a viewer then waits for it",
       {{"o1", "O1", Share::kOther, Work::kHandler, 0ms, T},
        {"o2", "O2", Share::kOther, Work::kHandler, 0ms, T},
        {"o3", "O3", Share::kOther, Work::kHandler, 0ms, T},
        {"o4", "O4", Share::kOther, Work::kHandler, 0ms, 200ms},
        {"v1", "V1", Share::kViewer, Work::kHandler, 1ms, T}},
       {{"o1", "start 0"}, {"o2", "start 0"}, {"o3", "start 0"}, {"o4", "start 0"}, {"v1", "start 100"}}},
      {"free room goes round-robin: no session's later requests ahead of another's first",
       {{"a1", "A", Share::kViewer, Work::kHandler, 0ms, T},
        {"a2", "A", Share::kViewer, Work::kHandler, 0ms, T},
        {"a3", "A", Share::kViewer, Work::kHandler, 0ms, T},
        {"b1", "B", Share::kViewer, Work::kHandler, 0ms, T},
        {"b2", "B", Share::kViewer, Work::kHandler, 0ms, T},
        {"c1", "C", Share::kViewer, Work::kHandler, 1ms, T},
        {"d1", "D", Share::kViewer, Work::kHandler, 2ms, T}},
       {{"a1", "start 0"},
        {"b1", "start 0"},
        {"c1", "start 100"},
        {"d1", "start 100"},
        {"a2", "start 200"},
        {"b2", "start 200"},
        {"a3", "start 300"}}},
      {"a request answered without a handler takes no share",
       {{"v1", "V1", Share::kViewer, Work::kHandler, 0ms, T},
        {"v2", "V2", Share::kViewer, Work::kHandler, 0ms, T},
        {"v3", "V3", Share::kViewer, Work::kInline, 1ms, 1ms},
        {"v3-next", "V3", Share::kViewer, Work::kHandler, 1ms, T}},
       {{"v1", "start 0"}, {"v2", "start 0"}, {"v3", "start 1"}, {"v3-next", "start 100"}}},
      {"past its own bound a session's request is refused; past the bound of all, any web session's",
       {{"a1", "A", Share::kViewer, Work::kHandler, 0ms, T},
        {"a2", "A", Share::kViewer, Work::kHandler, 0ms, T},
        {"a3", "A", Share::kViewer, Work::kBarrier, 0ms, T},
        {"a4", "A", Share::kViewer, Work::kHandler, 0ms, T},
        {"b1", "B", Share::kOther, Work::kHandler, 0ms, T},
        {"b2", "B", Share::kOther, Work::kHandler, 0ms, T},
        {"b3", "B", Share::kOther, Work::kHandler, 0ms, T},
        {"c1", "C", Share::kOther, Work::kHandler, 0ms, T},
        {"c2", "C", Share::kOther, Work::kHandler, 0ms, T},
        {"c3", "C", Share::kOther, Work::kHandler, 0ms, T},
        {"a5", "A", Share::kViewer, Work::kHandler, 150ms, T}},
       {{"a1", "start 0"},
        {"a2", "start 100"},
        {"a3", "start 200"},
        {"a4", "refused"},
        {"b1", "start 0"},
        {"b2", "start 100"},
        {"b3", "start 200"},
        {"c1", "start 0"},
        {"c2", "start 100"},
        {"c3", "refused"},
        {"a5", "start 300"}}},
      {"the cloud's own wait for room instead of a refusal",
       {{"c1", "", Share::kCloud, Work::kHandler, 0ms, T},
        {"c2", "", Share::kCloud, Work::kHandler, 0ms, T},
        {"c3", "", Share::kCloud, Work::kHandler, 0ms, T},
        {"c4", "", Share::kCloud, Work::kHandler, 0ms, T},
        {"c5", "", Share::kCloud, Work::kHandler, 0ms, T},
        {"c6", "", Share::kCloud, Work::kHandler, 100ms, T}},
       {{"c1", "start 0"},
        {"c2", "start 0"},
        {"c3", "start 100"},
        {"c4", "start 100"},
        {"c5", "no room"},
        {"c6", "start 200"}}},
      {"at its deadline a handler frees its share and its session's turn; its next runs beside it",
       {{"h1", "A", Share::kViewer, Work::kHandler, 0ms, kForever},
        {"h2", "A", Share::kViewer, Work::kHandler, 0ms, 1500ms},
        {"v1", "V1", Share::kViewer, Work::kHandler, 0ms, 3000ms},
        {"v2", "V2", Share::kViewer, Work::kHandler, 1ms, T}},
       {{"h1", "start 0, timeout 1000"},
        {"h2", "start 1000, timeout 2000"},
        {"v1", "start 0, timeout 1000"},
        {"v2", "start 1000"}}},
      {"handlers stuck past their deadline are bounded per session and in all",
       {{"a1", "A", Share::kOther, Work::kHandler, 0ms, kForever},
        {"a2", "A", Share::kOther, Work::kHandler, 0ms, kForever},
        {"a3", "A", Share::kOther, Work::kHandler, 0ms, T},
        {"a4", "A", Share::kOther, Work::kInline, 1500ms, 1ms},
        {"b1", "B", Share::kOther, Work::kHandler, 1500ms, kForever},
        {"d1", "D", Share::kOther, Work::kHandler, 2600ms, T}},
       {{"a1", "start 0, timeout 1000"},
        {"a2", "start 1000, timeout 2000"},
        {"a3", "stuck-refused 2000"},
        {"a4", "start 2000"},
        {"b1", "start 1500, timeout 2500"},
        {"d1", "stuck-refused 2600"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Simulate(Small(), c.envs);
    EXPECT_EQ(got, c.want);
  }
}

// The floods of many viewer tabs with the agent's own bounds, each slow request 5 s: the cloud's
// own request and an operator's start at once; past its small bound each viewer's is refused, so
// that nothing waits for room; a newcomer's first request runs before any flooding session's
// second.
TEST(RequestScheduler, ViewerFloods) {
  const milliseconds slow{5000};
  {
    std::vector<Envelope> envs;
    for (int s = 0; s < 20; ++s)
      for (int r = 0; r < 65; ++r)
        envs.push_back(
            {fmt::format("v{}-{}", s, r), fmt::format("V{}", s), Share::kViewer, Work::kHandler, 0ms, slow});
    envs.push_back({"cloud", "", Share::kCloud, Work::kHandler, 1ms, 1ms});
    envs.push_back({"operator", "O", Share::kOther, Work::kHandler, 1ms, 1ms});
    auto got = Simulate(SchedulerOptions{}, envs);
    EXPECT_EQ(got["cloud"], "start 1");
    EXPECT_EQ(got["operator"], "start 1");
    std::size_t refused = 0;
    for (const auto& [name, what] : got) refused += what == "refused";
    EXPECT_EQ(refused, 20 * (65 - 1 - kMaxWaitingPerSession));
    EXPECT_EQ(got["v7-0"], "start 0");
    EXPECT_EQ(got[fmt::format("v7-{}", kMaxWaitingPerSession)],
              fmt::format("start {}", kMaxWaitingPerSession * slow.count()));
  }
  {
    std::vector<Envelope> envs;
    for (int s = 0; s < 100; ++s)
      for (int r = 0; r < 3; ++r)
        envs.push_back(
            {fmt::format("v{}-{}", s, r), fmt::format("V{}", s), Share::kViewer, Work::kHandler, 0ms, slow});
    envs.push_back({"newcomer", "N", Share::kViewer, Work::kHandler, 1ms, 1ms});
    auto got = Simulate(SchedulerOptions{}, envs);
    // 100 first requests ahead of it in rounds of kViewerRequestsInFlight.
    const auto rounds = static_cast<long>(100 / kViewerRequestsInFlight);
    EXPECT_EQ(got["newcomer"], fmt::format("start {}", rounds * slow.count()));
    for (int s = 0; s < 100; ++s) {
      const std::string second = got[fmt::format("v{}-1", s)];
      ASSERT_TRUE(second.starts_with("start ")) << second;
      EXPECT_GE(std::stol(second.substr(6)), rounds * slow.count()) << s;
    }
  }
}

}  // namespace
}  // namespace corvane::handlers
