#include "platform/http.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qd {
namespace {

TEST(LowSpeedWatchTest, AverageOverTheLastWindow) {
  HttpLimits limits;
  limits.low_speed_bytes = 1024;
  limits.low_speed_seconds = 60;
  struct Case {
    const char* what;
    std::vector<std::pair<uint64_t, uint64_t>> ticks;  // (ms, bytes so far)
    bool too_slow_at_end;
  } cases[] = {
      {"nothing yet, before a whole window", {{1000, 0}, {59000, 0}}, false},
      {"nothing for a whole window", {{1000, 0}, {30000, 0}, {60000, 0}}, true},
      {"1 KiB a second exactly", {{30000, 30720}, {60000, 61440}}, false},
      {"2 bytes a second", {{30000, 60}, {61000, 122}}, true},
      // A fast start does not hide a stall: only the last window counts.
      {"fast, then silent for a window", {{1000, 10000000}, {30000, 10000000}, {62000, 10000000}},
       true},
      {"silent, then fast again", {{60000, 0}, {61000, 70000}, {121000, 70000 + 61440}}, false},
      // Ticks come often while data flows; a burst within the window counts.
      {"one burst a minute", {{250, 0}, {500, 0}, {59000, 0}, {59500, 70000}, {61000, 70000}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LowSpeedWatch watch(limits);
    bool too_slow = false;
    for (const auto& [ms, bytes] : c.ticks) too_slow = watch.TooSlow(ms, bytes);
    EXPECT_EQ(too_slow, c.too_slow_at_end);
  }
}

TEST(HttpLimitsTest, TheEnvironmentOnlyLowersTheCap) {
  const uint64_t built_in = HttpLimits{}.max_body_bytes;
  EXPECT_EQ(built_in, uint64_t{2147483648});
  EXPECT_EQ(BuildHttpLimits(nullptr).max_body_bytes, built_in);
  EXPECT_EQ(BuildHttpLimits("").max_body_bytes, built_in);
  EXPECT_EQ(BuildHttpLimits("65536").max_body_bytes, 65536u);
  EXPECT_EQ(BuildHttpLimits("99999999999").max_body_bytes, built_in);
  EXPECT_EQ(BuildHttpLimits("0").max_body_bytes, built_in);
  EXPECT_EQ(BuildHttpLimits("12abc").max_body_bytes, built_in);
}

// Ticks as a transfer loop gives them: (ms since the start, body bytes so far).
using Ticks = std::vector<std::pair<uint64_t, uint64_t>>;

TEST(AverageRateWatchTest, FromTwoMinutesOnTheAverageSinceTheFirstByteCounts) {
  HttpLimits limits;  // 8 KiB a second, from 120 s on
  struct Case {
    const char* what;
    Ticks ticks;
    bool too_slow_at_end;
  } cases[] = {
      {"slow, but not yet two minutes", {{1000, 100}, {119999, 1000}}, false},
      {"1.2 KiB a second, two minutes in", {{0, 0}, {50, 1229}, {120000, 1229 * 120}}, true},
      // The time counts from the first tick that saw a byte.
      {"8 KiB a second exactly", {{1000, 1}, {121000, 8192 * 120}}, false},
      {"just below 8 KiB a second", {{1000, 1}, {121000, 8192 * 120 - 1}}, true},
      // A slow answer is the low-speed rule's: the average starts at the
      // first byte.
      {"fast after a slow answer", {{50000, 0}, {50050, 1}, {121000, 8192 * 71}}, false},
      {"nothing at all in two minutes", {{60000, 0}, {120000, 0}}, true},
      // Once it holds, it keeps holding as the transfer goes on.
      {"slow, then held to it later", {{50, 100}, {120000, 1000}, {200000, 2000}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AverageRateWatch watch(limits);
    bool too_slow = false;
    for (const auto& [ms, bytes] : c.ticks) too_slow = watch.TooSlow(ms, bytes);
    EXPECT_EQ(too_slow, c.too_slow_at_end);
  }
}

// The first broken rule gives the reason; the average counts from the first
// byte even when the low-speed rule was asked first.
TEST(TransferWatchTest, NamesTheRuleThatBroke) {
  HttpLimits limits;
  limits.low_speed_bytes = 1024;
  limits.low_speed_seconds = 10;
  limits.min_average_bytes = 8192;
  limits.average_after_seconds = 20;
  struct Case {
    const char* what;
    Ticks ticks;
    std::string reason;
  } cases[] = {
      {"silent for a window", {{100, 5000}, {10000, 5000}, {20100, 5000}},
       "meno di 1024 byte al secondo per 10 secondi"},
      {"1.2 KiB a second", {{100, 1229}, {10000, 1229 * 10}, {20100, 1229 * 20}},
       "meno di 8192 byte al secondo in media dal primo byte, dopo 20 secondi"},
      {"fast", {{100, 100000}, {10000, 1000000}, {20100, 2000000}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TransferWatch watch(limits);
    std::string reason;
    for (const auto& [ms, bytes] : c.ticks) reason = watch.Broken(ms, bytes);
    EXPECT_EQ(reason, c.reason);
  }
}

}  // namespace
}  // namespace qd
