// The capacity search's rates (CapacitySearch) and the --slo-abort watch
// (SloWatch), as values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pellidor/capacity_search.h"
#include "pellidor/slo_abort.h"

namespace {

// The rates a search tries against a server that meets the SLOs below
// `capacity`, and what it reports.
struct Walk {
  std::vector<double> rates;
  double pass = 0, fail = 0;
};

Walk walk(double start, double precision, int repeats, double capacity, int flaky_every = 0) {
  CapacitySearch s(start, precision, repeats);
  Walk w;
  for (int n = 1; s.next_rate() > 0 && n < 100; ++n) {
    w.rates.push_back(s.next_rate());
    const bool flaky = flaky_every > 0 && n % flaky_every == 0;
    s.record(s.next_rate() <= capacity && !flaky);
  }
  w.pass = s.highest_pass();
  w.fail = s.lowest_fail();
  return w;
}

TEST(CapacitySearch, DoublesThenBisectsToThePrecision) {
  struct Case {
    double capacity;
    std::vector<double> rates;
    double pass, fail;
  };
  for (const Case& c : {
           Case{396, {100, 200, 400, 300, 350, 375, 388}, 388, 400},
           Case{4000, {100, 200, 400, 800, 1600, 3200, 6400, 4800, 4000, 4400, 4200}, 4000, 4200},
           Case{50, {100}, 0, 100},
       }) {
    const Walk w = walk(100, 0.05, 1, c.capacity);
    EXPECT_EQ(w.rates, c.rates) << c.capacity;
    EXPECT_EQ(w.pass, c.pass) << c.capacity;
    EXPECT_EQ(w.fail, c.fail) << c.capacity;
  }
}

// With --trials 3 a rate inside the bracket passes only after three passes;
// one failed trial makes it the lowest failure at once.
TEST(CapacitySearch, RepeatsInsideTheBracketAllMustPass) {
  const Walk w = walk(100, 0.05, 3, 396);
  const std::vector<double> want = {100, 200, 400, 300, 300, 300, 350, 350,
                                    350, 375, 375, 375, 388, 388, 388};
  EXPECT_EQ(w.rates, want);
  EXPECT_EQ(w.pass, 388);
  // Every fourth trial fails whatever its rate: 300 fails at its first
  // trial, 275 too; 250 and 263 pass three times each.
  const Walk flaky = walk(100, 0.05, 3, 396, 4);
  const std::vector<double> flaky_want = {100, 200, 400, 300, 250, 250, 250, 275, 263, 263, 263};
  EXPECT_EQ(flaky.rates, flaky_want);
  EXPECT_EQ(flaky.pass, 263);
  EXPECT_EQ(flaky.fail, 275);
}

Slo slo_of(const char* text) {
  Slo s;
  std::string why;
  EXPECT_TRUE(parse_slo(text, &s, &why)) << why;
  return s;
}

// A spent count budget ends at once; a share budget, a timing and a rate
// only after the given run of broken seconds, a met second starting over.
TEST(SloWatch, SpentAtOnceOrBrokenForConsecutiveSeconds) {
  const std::vector<Slo> slos = {slo_of("failures<3"), slo_of("rate>=100")};
  SloWatch watch(slos, 3);
  stats::Interval empty;
  auto window = [&](uint64_t served, uint64_t failures) {
    SloWindow w;
    w.timings = &empty;
    w.served = served;
    w.failures = failures;
    w.seconds = 1;
    return w;
  };
  EXPECT_EQ(watch.second(window(50, 0), window(50, 0)), "");
  EXPECT_EQ(watch.second(window(50, 0), window(100, 0)), "");
  EXPECT_EQ(watch.second(window(150, 0), window(250, 0)), "");  // met: starts over
  EXPECT_EQ(watch.second(window(50, 0), window(300, 0)), "");
  EXPECT_EQ(watch.second(window(50, 0), window(350, 0)), "");
  EXPECT_EQ(watch.second(window(50, 0), window(400, 0)),
            "rate>=100 broken for 3 consecutive seconds (last measured 50.0/s)");
  SloWatch budget(slos, 3);
  EXPECT_EQ(budget.second(window(150, 2), window(150, 2)), "");
  EXPECT_EQ(budget.second(window(150, 1), window(300, 3)),
            "failures<3 can no longer be met: 3 counted");
  EXPECT_EQ(budget.reason(), "failures<3 can no longer be met: 3 counted");
}

}  // namespace
