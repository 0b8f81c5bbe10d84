#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <latch>
#include <memory>
#include <regex>
#include <set>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/field_value.h"
#include "base/json_text.h"
#include "base/random.h"
#include "base/time_text.h"

namespace corvane::base {
namespace {

using namespace std::chrono_literals;

struct CodeError {
  std::string code;
};

TEST(ErrorTest, WrapKeepsIdentityAndTypeAlongTheChain) {
  static const Error kNoRows = Error::Sentinel("no rows");
  Error typed = Error::Typed(CodeError{"NOT_FOUND"}, "lookup failed: no rows", kNoRows);
  Error outer = Wrap(Wrap(typed, "failed to load route"), "handler");

  EXPECT_EQ(outer.Message(), "handler: failed to load route: lookup failed: no rows");
  EXPECT_TRUE(Is(outer, kNoRows));
  EXPECT_FALSE(Is(outer, Error("no rows")));  // same text, other identity
  ASSERT_NE(As<CodeError>(outer), nullptr);
  EXPECT_EQ(As<CodeError>(outer)->code, "NOT_FOUND");
  EXPECT_EQ(As<int>(outer), nullptr);
  ASSERT_TRUE(outer.HasCause());
  EXPECT_EQ(outer.Cause()->Message(), "failed to load route: lookup failed: no rows");
}

TEST(ErrorTest, TypedErrorWithAnIdentityIsItsSentinelThroughWraps) {
  static const Error kRefused = Error::Sentinel("refused");
  static const Error kUnrelated = Error::Sentinel("unrelated");
  static const Error kEof = Error::Sentinel("EOF");
  Error typed = Error::Typed(CodeError{"REFUSED"}, "dial failed: EOF", kEof, kRefused);
  Error outer = Wrap(Wrap(typed, "failed to start source"), "stream");

  EXPECT_TRUE(Is(outer, kRefused));
  EXPECT_TRUE(Is(outer, kEof));  // the cause stays reachable beside the identity
  EXPECT_FALSE(Is(outer, kUnrelated));
  EXPECT_FALSE(Is(outer, Error("refused")));  // same text, other identity
  EXPECT_TRUE(Is(outer, Wrap(kRefused, "a target that wraps the sentinel")));
  EXPECT_FALSE(Is(kRefused, typed));  // identity goes one way
  EXPECT_EQ(As<CodeError>(outer)->code, "REFUSED");
  EXPECT_EQ(outer.Message(), "stream: failed to start source: dial failed: EOF");

  Error without_cause = Error::Typed(CodeError{"X"}, "x", std::nullopt, kRefused);
  EXPECT_FALSE(without_cause.HasCause());
  EXPECT_TRUE(Is(Wrap(without_cause, "w"), kRefused));
  EXPECT_FALSE(Is(Wrap(without_cause, "w"), kEof));
}

TEST(ContextTest, CancelReachesChildrenAndValuesAreInherited) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  Context valued = Context::WithValue(parent, "session", std::string("s-1"));
  auto [child, child_cancel] = Context::WithCancel(valued);
  std::atomic<int> fired = 0;
  child.OnDone([&] { ++fired; });

  EXPECT_FALSE(child.Done());
  EXPECT_FALSE(child.Err().has_value());
  ASSERT_NE(child.ValueAs<std::string>("session"), nullptr);
  EXPECT_EQ(*child.ValueAs<std::string>("session"), "s-1");
  EXPECT_EQ(child.Value("other"), nullptr);

  std::thread t([&] { cancel(); });
  child.Wait();
  t.join();
  EXPECT_TRUE(valued.Done());
  EXPECT_TRUE(Is(*child.Err(), ErrCanceled()));
  EXPECT_EQ(fired.load(), 1);
  child_cancel();  // a second end changes nothing
  EXPECT_EQ(fired.load(), 1);
  EXPECT_FALSE(Context::Background().Done());
}

TEST(ContextTest, DeadlineEndsScopeWithDeadlineExceeded) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_TRUE(Is(*ctx.Err(), ErrDeadlineExceeded()));

  auto [early, early_cancel] = Context::WithTimeout(Context::Background(), 1h);
  auto [late, late_cancel] = Context::WithTimeout(early, 2h);
  EXPECT_EQ(late.Deadline(), early.Deadline());  // the parent's earlier deadline holds
  early_cancel();
  EXPECT_TRUE(late.WaitFor(5s));
  EXPECT_TRUE(Is(*late.Err(), ErrCanceled()));
}

// Removal of a scope's callback before, while and after the scope ends, from the ending thread
// and from another one. The callback is held inside by a latch, so "while" is forced. After the
// removal returns, the callback is not running, never runs again, and what it captured is gone.
TEST(ContextTest, RemovedCallbackIsNeitherRunningNorRunAfterRemoval) {
  enum class When { kBefore, kDuring, kAfter };
  struct Case {
    const char* name;
    When when;
    bool same_thread;  // removed on the thread that ends the scope
    int runs;          // how often the callback ran in the end
  };
  const Case cases[] = {
      {"before End, same thread", When::kBefore, true, 0},
      {"before End, other thread", When::kBefore, false, 0},
      {"during End, from inside the callback", When::kDuring, true, 1},
      {"during End, other thread", When::kDuring, false, 1},
      {"after End, same thread", When::kAfter, true, 1},
      {"after End, other thread", When::kAfter, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::atomic<int> runs = 0;
    std::atomic<bool> finished = false;
    std::atomic<std::uint64_t> id = 0;
    std::latch entered(1);
    std::latch release(1);
    const bool hold = c.when == When::kDuring && !c.same_thread;
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> captured = token;
    id = ctx.OnDone([&, token = std::move(token), ctx = ctx] {
      ++runs;
      if (c.when == When::kDuring && c.same_thread) ctx.RemoveOnDone(id);  // must not wait on itself
      if (hold) {
        entered.count_down();
        release.wait();
      }
      finished = true;
    });
    ASSERT_NE(id.load(), 0u);

    // Removes on `c.same_thread ? this : another` thread; says what the removal saw on return.
    struct Seen {
      bool finished;
      bool capture_gone;
    };
    auto remove = [&](bool other) {
      Seen seen{};
      auto body = [&] {
        ctx.RemoveOnDone(id);
        seen = Seen{finished.load(), captured.expired()};
      };
      if (other) {
        std::thread(body).join();
      } else {
        body();
      }
      return seen;
    };

    switch (c.when) {
      case When::kBefore: {
        const Seen seen = remove(!c.same_thread);
        EXPECT_TRUE(seen.capture_gone);
        cancel();
        break;
      }
      case When::kDuring:
        if (c.same_thread) {
          cancel();
        } else {
          std::thread ender([&] { cancel(); });
          entered.wait();
          Seen seen{};
          std::latch calling(1);
          std::thread remover([&] {
            calling.count_down();
            ctx.RemoveOnDone(id);
            seen = Seen{finished.load(), captured.expired()};
          });
          calling.wait();
          release.count_down();
          remover.join();
          ender.join();
          EXPECT_TRUE(seen.finished);      // it waited for the running callback
          EXPECT_TRUE(seen.capture_gone);  // and for what it held
        }
        break;
      case When::kAfter: {
        cancel();
        const Seen seen = remove(!c.same_thread);
        EXPECT_TRUE(seen.finished);
        EXPECT_TRUE(seen.capture_gone);
        break;
      }
    }
    EXPECT_TRUE(ctx.Done());
    EXPECT_EQ(runs.load(), c.runs);
    EXPECT_TRUE(captured.expired());
  }

  // A callback that removes a later one of the same ending: the later one never runs.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<std::uint64_t> later = 0;
  std::atomic<int> later_runs = 0;
  ctx.OnDone([&, ctx = ctx] { ctx.RemoveOnDone(later); });
  later = ctx.OnDone([&] { ++later_runs; });
  cancel();
  EXPECT_EQ(later_runs.load(), 0);
}

TEST(TimeTextTest, DurationText) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},         {12ns, "12ns"}, {1500us, "1.5ms"},  {250us, "250µs"}, {3510ms + 120s, "2m3.51s"},
      {1h + 5s, "1h0m5s"}, {1h, "1h0m0s"}, {-1500ms, "-1.5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.want;
}

TEST(TimeTextTest, StoreAndRFC3339FormsRoundTrip) {
  setenv("TZ", "UTC", 1);
  tzset();
  auto t = std::chrono::sys_days{std::chrono::year{2025} / 6 / 22} + 16h + 19min + 32s + 123ms;
  EXPECT_EQ(FormatStoreTime(t), "2025-06-22 16:19:32.123+00:00");
  EXPECT_EQ(FormatLogTime(t), "2025-06-22T16:19:32+00:00");
  EXPECT_EQ(FormatRFC3339(t), "2025-06-22T16:19:32.123Z");
  EXPECT_EQ(FormatUTCSeconds(t), "2025-06-22T16:19:32Z");
  EXPECT_EQ(ParseTime("2025-06-22 18:19:32.123+02:00"), t);
  EXPECT_EQ(ParseTime("2025-06-22T16:19:32.123Z"), t);
  EXPECT_EQ(ParseTime("2025-06-22 16:19:32"), t - 123ms);
  EXPECT_FALSE(ParseTime("2025-06-22").has_value());
  EXPECT_FALSE(ParseTime("2025-06-22 16:19:32+2").has_value());
  unsetenv("TZ");
  tzset();
}

// Expected instants are Unix seconds from `date -u -d`, not from the parser's own arithmetic.
TEST(TimeTextTest, ParseTimeChecksEveryFieldAndTheClockRange) {
  using std::chrono::nanoseconds;
  struct Case {
    const char* text;
    std::optional<std::int64_t> unix_seconds;  // none: refused
    std::int64_t nanos = 0;
  } cases[] = {
      {"2025-06-22T16:19:32Z", 1750609172},
      {"2025-06-22 18:19:32+02:00", 1750609172},
      {"2025-06-22T11:49:32-04:30", 1750609172},
      {"2025-06-22 16:19:32", 1750609172},
      {"2025-06-22T16:19:32.5Z", 1750609172, 500000000},
      {"2025-06-22T16:19:32.1234567891Z", 1750609172, 123456789},  // beyond 9 digits: dropped
      {"2024-02-29T23:59:59Z", 1709251199},                        // leap year
      {"2000-02-29T00:00:00Z", 951782400},                         // leap century
      {"1969-12-31T23:59:59Z", -1},
      {"2025-01-01T01:30:00+01:30", 1735695000 - 5400},
      {"2262-04-11T23:47:16Z", 9223372036},   // last whole second the clock holds
      {"1677-09-21T00:12:44Z", -9223372036},  // first
      {"2262-04-11T23:47:17Z", std::nullopt},
      {"1677-09-21T00:12:43Z", std::nullopt},
      {"4050-01-01T00:00:00Z", std::nullopt},
      {"0001-01-01T00:00:00Z", std::nullopt},
      {"9999-12-31T23:59:59Z", std::nullopt},
      {"2025-13-45T99:99:99Z", std::nullopt},
      {"2025-00-10T00:00:00Z", std::nullopt},
      {"2025-02-29T00:00:00Z", std::nullopt},  // not a leap year
      {"1900-02-29T00:00:00Z", std::nullopt},  // not a leap century
      {"2025-04-31T00:00:00Z", std::nullopt},
      {"2025-06-00T00:00:00Z", std::nullopt},
      {"2025-06-22T24:00:00Z", std::nullopt},
      {"2025-06-22T16:60:00Z", std::nullopt},
      {"2025-06-22T16:19:60Z", std::nullopt},
      {"2025-06-22T16:19:32+24:00", std::nullopt},
      {"2025-06-22T16:19:32+02:60", std::nullopt},
      {"2025-06-22T16:19:32.Z", std::nullopt},
      {"-025-06-22T16:19:32Z", std::nullopt},
      {"2025-+6-22T16:19:32Z", std::nullopt},
      {"2025-06-22T16:19:32+2", std::nullopt},
      {"2025-06-22T16:19:32Zjunk", std::nullopt},
      {"2025-06-22", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseTime(c.text);
    if (!c.unix_seconds) {
      EXPECT_FALSE(got.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(std::chrono::duration_cast<nanoseconds>(got->time_since_epoch()).count(),
              *c.unix_seconds * 1000000000 + c.nanos)
        << c.text;
  }
}

TEST(RandomTest, UUIDsAreVersion4LowerCaseAndDistinct) {
  std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto id = NewUUID();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(FieldValueTest, TextAndJsonForms) {
  EXPECT_EQ(FieldValue(3).Json().dump(), "3");
  EXPECT_EQ(FieldValue(std::uint64_t{7}).Text(), "7");
  EXPECT_EQ(FieldValue(true).Text(), "true");
  EXPECT_EQ(FieldValue(Error("boom")).Json(), "boom");
  EXPECT_EQ(FieldValue(1500ms).Text(), "1.5s");
  EXPECT_TRUE(FieldValue("x").IsText());
  EXPECT_FALSE(FieldValue(1.5).IsText());
  EXPECT_EQ(DumpJson(nlohmann::json(std::string("\xff"))), "\"\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace corvane::base
