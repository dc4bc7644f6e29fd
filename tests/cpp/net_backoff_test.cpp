#include <gtest/gtest.h>

#include <cmath>

#include "kavelo/net/backoff.h"

namespace kavelo::net {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(Backoff, ExponentialTable) {
  const Exponential connect(1s, 2.0, 5s), plan(50ms, 2.0, 250ms), uncapped(1s, 2.0);
  struct Case {
    const Exponential* b;
    std::optional<nanoseconds> last;
    nanoseconds next;
  } cases[] = {
      {&connect, std::nullopt, 1s}, {&connect, 1s, 2s},          {&connect, 2s, 4s},    {&connect, 4s, 5s},
      {&connect, 5s, 5s},           {&plan, std::nullopt, 50ms}, {&plan, 50ms, 100ms},  {&plan, 100ms, 200ms},
      {&plan, 200ms, 250ms},        {&uncapped, 4s, 8s},         {&uncapped, 1ns, 2ns}, {&uncapped, 1500ms, 3s},
  };
  for (const auto& c : cases) EXPECT_EQ(c.b->next_duration(c.last), c.next);
  // The product is rounded from its exact value, not after a second rounding by scaling it in floating point:
  // the double nearest 1 ns times 2.5 lies just above 2.5 ns, and 7 ns times 0.5 just below 3.5 ns. Exact
  // halves (1/1024 s and 3/1024 s) go to the even nanosecond.
  struct Exact {
    double factor;
    nanoseconds last, next;
  } exact[] = {{2.5, 1ns, 3ns}, {0.5, 7ns, 3ns}, {0.5, 1953125ns, 976562ns}, {0.5, 5859375ns, 2929688ns}};
  for (const auto& c : exact)
    EXPECT_EQ(Exponential(1s, c.factor).next_duration(c.last), c.next) << c.last.count() << " x " << c.factor;
  // The first delay is returned as set, even above the cap.
  EXPECT_EQ(Exponential(10s, 2.0, 5s).next_duration(std::nullopt), 10s);
}

TEST(Backoff, SettingsThatCannotProduceADurationSaturate) {
  EXPECT_EQ(Exponential(1s, -1.0).next_duration(1s), 0ns);
  EXPECT_EQ(Exponential(1s, std::nan("")).next_duration(1s), 0ns);
  EXPECT_EQ(Exponential(1s, 1e300).next_duration(1s), nanoseconds::max());
}

}  // namespace
}  // namespace kavelo::net
