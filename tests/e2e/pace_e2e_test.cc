// End to end: the options that shape and bound the load (--pause,
// --reconnect-wait, --drop-share, --stagger, --close, -R, --ramp, -D,
// --timeout, --exchange-deadline, --warmup) against pellidor-echo, checked against pellidor's
// report, its JSON lines and log, and what the server recorded.
#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include "e2e/driver_common.h"

namespace pellidor::test {
namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;

class PaceRun : public ::testing::Test, public EchoPrologue {};

// One line of the --log file, the fields the tests look at.
struct LogLine {
  double start_s = 0;  // wall clock
  uint64_t worker = 0, connection = 0;
  int64_t exchange_us = -1;
  std::string outcome, cause;
};

std::vector<LogLine> ReadLog(const std::string& path) {
  std::vector<LogLine> lines;
  std::istringstream in(ReadFile(path));
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string x; std::getline(fields, x, '\t');) f.push_back(x);
    if (f.size() != 20) {
      ADD_FAILURE() << "log line of " << f.size() << " fields: " << line;
      continue;
    }
    LogLine l;
    l.start_s = std::stod(f[0]);
    l.worker = std::stoull(f[1]);
    l.connection = std::stoull(f[2]);
    l.exchange_us = f[14] == "-" ? -1 : std::stoll(f[14]);
    l.outcome = f[16];
    l.cause = f[17];
    lines.push_back(l);
  }
  return lines;
}

// The gaps between two starts of the same worker, in seconds: with no wait
// between a failure and the next connect, how long each failed exchange took.
std::vector<double> GapsWithinWorkers(const std::vector<LogLine>& lines) {
  std::map<uint64_t, std::vector<double>> starts;
  for (const LogLine& l : lines) starts[l.worker].push_back(l.start_s);
  std::vector<double> gaps;
  for (auto& [worker, s] : starts) {
    std::sort(s.begin(), s.end());
    for (size_t i = 1; i < s.size(); ++i) gaps.push_back(s[i] - s[i - 1]);
  }
  return gaps;
}

// Distinct connections the server saw for `method`.
size_t ConnectionsOf(const std::vector<RecordedExchange>& all, std::string_view method) {
  std::set<uint64_t> c;
  for (const auto& e : OfMethod(all, method)) c.insert(e.connection);
  return c.size();
}

double SecondsSince(steady_clock::time_point t) {
  return std::chrono::duration<double>(steady_clock::now() - t).count();
}

// The closed loop (no pause, no random drop) drives the server as fast as it
// answers: in one second at least 20 times what the default pace serves with
// the same 16 workers, every worker on the one connection it opened.
TEST_F(PaceRun, ClosedLoopServesTwentyTimesTheDefaultPace) {
  const std::string file = dir.Write("a.txt", "hello\n");
  ASSERT_TRUE(StartEcho());
  const RunResult paced =
      RunPellidor(PellidorArgs(*echo, {"-t", "16", "-D", "1", file}), seconds(30));
  ASSERT_EQ(paced.status.Describe(), "exit 0") << paced.err;
  const long long paced_served = LastReportValue(paced.out, "Requests served").value_or(0);
  ASSERT_TRUE(echo->Stop());
  EXPECT_GE(paced_served, 16) << paced.out;

  ASSERT_TRUE(StartEcho());
  const RunResult closed = RunPellidor(
      PellidorArgs(*echo, {"-t", "16", "-D", "1", "--pause", "0", "--drop-share", "0", file}),
      seconds(30));
  ASSERT_EQ(closed.status.Describe(), "exit 0") << closed.err;
  const long long closed_served = LastReportValue(closed.out, "Requests served").value_or(0);
  EXPECT_GE(closed_served, 20 * paced_served) << "paced " << paced_served;
  ASSERT_TRUE(echo->Stop());
  const auto records = echo->Records();
  EXPECT_EQ(ConnectionsOf(records, "RESPMOD"), 16u) << "--drop-share 0 dropped a connection";
  EXPECT_EQ(static_cast<long long>(echo->ServedCount("RESPMOD")), closed_served);
}

// --pause sets the gap between two exchanges on a kept connection, and
// --reconnect-wait the gap after a drop: no two starts of the worker come
// closer than the pause; with every connection dropped, every exchange has a
// connection of its own and the gaps are the reconnect wait.
TEST_F(PaceRun, PauseAndReconnectWaitSetTheGaps) {
  const std::string file = dir.Write("a.txt", "hello\n");
  ASSERT_TRUE(StartEcho());
  struct Case {
    std::vector<std::string> args;
    bool one_connection;  // else one connection per exchange
  } cases[] = {
      {{"--pause", "300", "--drop-share", "0"}, true},
      {{"--reconnect-wait", "300", "--drop-share", "1"}, false},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const std::string log = dir.File("gaps" + std::to_string(++run) + ".log");  // a new file each
    std::vector<std::string> args = {"-t", "1", "-D", "2", "--log", log, file};
    args.insert(args.begin(), c.args.begin(), c.args.end());
    const RunResult r = RunPellidor(PellidorArgs(*echo, args), seconds(30));
    ASSERT_EQ(r.status.Describe(), "exit 0") << r.err;
    const auto lines = ReadLog(log);
    // 2 s at one start per 300 ms at most: 7 starts; at least 3 on a slow machine.
    EXPECT_GE(lines.size(), 3u);
    EXPECT_LE(lines.size(), 7u);
    for (size_t i = 1; i < lines.size(); ++i) {
      EXPECT_GE(lines[i].start_s - lines[i - 1].start_s, 0.29) << "exchange " << i;
      EXPECT_EQ(lines[i].connection, c.one_connection ? 1u : i + 1) << "exchange " << i;
    }
  }
}

// -D ends the run with the steps of the request limit: its own first line,
// every worker joined, the final report last, status 0, within 3 to 4 s; and
// with -req during the one-second starts.
TEST_F(PaceRun, DurationEndsTheRunWithTheFinalReport) {
  const std::string file = dir.Write("a.txt", "hello\n");
  const std::string urls = dir.Write("urls.txt", "http://a.test/\n");
  ASSERT_TRUE(StartEcho());
  const std::string json = dir.File("d.json");
  const auto began = steady_clock::now();
  const RunResult r =
      RunPellidor(PellidorArgs(*echo, {"-t", "4", "-D", "3", "--json", json, file}), seconds(30));
  const double took = SecondsSince(began);
  ASSERT_EQ(r.status.Describe(), "exit 0") << r.err;
  EXPECT_GE(took, 3.0);
  EXPECT_LT(took, 4.0);
  const size_t at = r.out.find("Run duration reached. Exiting .....\n");
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Oops"), std::string::npos);
  for (int i = 0; i < 4; ++i) {
    EXPECT_NE(r.out.find("Thread " + std::to_string(i) + " exited\n", at), std::string::npos);
  }
  EXPECT_NE(r.out.find("Statistics:", at), std::string::npos);
  EXPECT_TRUE(r.out.ends_with("Running for 3 seconds\n")) << r.out;
  // Without -m the default limit of 100 does not apply.
  const auto m = ReadJsonLines(json);
  EXPECT_EQ(m.at("end"), "duration");
  EXPECT_EQ(Num(m, "settings.max_requests"), 0);
  EXPECT_EQ(Num(m, "settings.duration_s"), 3);

  const RunResult q = RunPellidor(
      PellidorArgs(*echo, {"-req", "-urls", urls, "-t", "5", "-D", "1.5"}), seconds(30));
  ASSERT_EQ(q.status.Describe(), "exit 0") << q.err;
  EXPECT_NE(q.out.find("Create thread 1\n"), std::string::npos);
  EXPECT_EQ(q.out.find("Create thread 2\n"), std::string::npos) << "the starts went on past -D";
  EXPECT_NE(q.out.find("Run duration reached. Exiting .....\n"), std::string::npos) << q.out;
  EXPECT_NE(q.out.find("Thread 1 exited\n"), std::string::npos);
}

// An open loop at 500 exchanges a second on 50 workers for 10 s serves 5,000
// within 1%, and every second after the first within 10% of 500; the server
// saw as many.
TEST_F(PaceRun, RateHoldsFiveHundredASecond) {
  const std::string file = dir.Write("a.txt", "hello\n");
  ASSERT_TRUE(StartEcho());
  const std::string json = dir.File("r.json");
  const RunResult r =
      RunPellidor(PellidorArgs(*echo, {"-R", "500", "-t", "50", "-D", "10", "--json", json, file}),
                  seconds(40));
  ASSERT_EQ(r.status.Describe(), "exit 0") << r.err;
  const long long served = LastReportValue(r.out, "Requests served").value_or(0);
  EXPECT_GE(served, 4950);
  EXPECT_LE(served, 5050);
  const auto m = ReadJsonLines(json);
  EXPECT_EQ(Num(m, "final.served"), served);
  EXPECT_EQ(Num(m, "settings.rate"), 500);
  for (int t = 2; t <= 10; ++t) {
    const int64_t s = Num(m, "second." + std::to_string(t) + ".served");
    EXPECT_GE(s, 450) << "second " << t;
    EXPECT_LE(s, 550) << "second " << t;
  }
  ASSERT_TRUE(echo->Stop());
  EXPECT_EQ(static_cast<long long>(echo->ServedCount("RESPMOD")), served);
}

// Workers that cannot keep up (100 ms answers, 5 workers, 200 a second):
// the missed starts are counted, and the latency from the intended start
// (p99) is far above the one from the real start, which is the server's
// delay.
TEST_F(PaceRun, LateWorkersCountMissedStartsAndCorrectTheLatency) {
  const std::string file = dir.Write("a.txt", "hello\n");
  ASSERT_TRUE(StartEcho({"--delay", "100"}));
  const std::string json = dir.File("o.json");
  const RunResult r = RunPellidor(
      PellidorArgs(*echo, {"-R", "200", "-t", "5", "-D", "3", "--latency", "--json", json, file}),
      seconds(30));
  ASSERT_EQ(r.status.Describe(), "exit 0") << r.err;
  const auto m = ReadJsonLines(json);
  const int64_t missed = Num(m, "final.missed");
  // 600 intended starts, each worker's first on time; about 150 run at all.
  EXPECT_GE(missed, 500);
  EXPECT_LE(missed, 600 - 5);
  EXPECT_EQ(Num(m, "sum_delta.missed"), missed);
  EXPECT_GE(Num(m, "second.2.missed"), 40) << "the late starts count as they happen";
  EXPECT_NE(r.out.find("Missed starts: " + std::to_string(missed) + " "), std::string::npos)
      << r.out;
  const int64_t corrected = Num(m, "latency.exchange.p99");
  const int64_t uncorrected = Num(m, "latency.exchange_uncorrected.p99");
  EXPECT_GE(uncorrected, 100'000);
  EXPECT_LT(uncorrected, 1'000'000);
  EXPECT_GT(corrected, 5 * uncorrected);
  EXPECT_EQ(Num(m, "latency.exchange.count"), Num(m, "latency.exchange_uncorrected.count"));
  EXPECT_EQ(Num(m, "latency.start_lag.count"), Num(m, "final.served"));
}

// --ramp raises the rate linearly: 400 a second reached after 2 s gives 100
// starts in the first second, 300 in the second, 400 in the third; 800 in 3 s.
TEST_F(PaceRun, RampRaisesTheRateLinearly) {
  const std::string file = dir.Write("a.txt", "hello\n");
  ASSERT_TRUE(StartEcho());
  const std::string json = dir.File("ramp.json");
  const RunResult r = RunPellidor(PellidorArgs(*echo, {"-R", "400", "--ramp", "2", "-t", "20", "-D",
                                                       "3", "--json", json, file}),
                                  seconds(30));
  ASSERT_EQ(r.status.Describe(), "exit 0") << r.err;
  const auto m = ReadJsonLines(json);
  EXPECT_GE(Num(m, "final.served"), 792);
  EXPECT_LE(Num(m, "final.served"), 808);
  EXPECT_EQ(m.at("second.1.phase"), "ramp");
  EXPECT_EQ(m.at("second.3.phase"), "run");
  for (const auto& [t, want] : {std::pair{1, 100}, {2, 300}, {3, 400}}) {
    const int64_t s = Num(m, "second." + std::to_string(t) + ".served");
    EXPECT_GE(s, want * 8 / 10) << "second " << t;
    EXPECT_LE(s, want * 12 / 10) << "second " << t;
  }
}

// --warmup leaves the first second out of the JSON totals and the latency
// figures; the report still counts everything.
TEST_F(PaceRun, WarmupStaysOutOfTheTotals) {
  const std::string file = dir.Write("a.txt", "hello\n");
  ASSERT_TRUE(StartEcho());
  const std::string json = dir.File("w.json");
  const RunResult r = RunPellidor(PellidorArgs(*echo, {"-R", "100", "-t", "5", "-D", "3",
                                                       "--warmup", "1", "--json", json, file}),
                                  seconds(30));
  ASSERT_EQ(r.status.Describe(), "exit 0") << r.err;
  const long long reported = LastReportValue(r.out, "Requests served").value_or(0);
  const auto m = ReadJsonLines(json);
  EXPECT_EQ(Num(m, "sum_delta.served"), reported);
  EXPECT_GE(reported - Num(m, "final.served"), 90);
  EXPECT_LE(reported - Num(m, "final.served"), 110);
  EXPECT_EQ(Num(m, "latency.exchange.count"), Num(m, "final.served"));
  EXPECT_EQ(m.at("second.1.phase"), "warmup");
  EXPECT_EQ(m.at("second.2.phase"), "run");
  EXPECT_EQ(Num(m, "settings.warmup_s"), 1);
}

// --timeout 2 against a server that never answers: every exchange fails at
// its time-out, 2 to 3 s after it began, waiting for the first byte; the
// second exchange of each worker, begun at 2 s, fails at 4 s, so the run
// ends then.
TEST_F(PaceRun, TimeoutFailsEachStalledExchangeInTwoSeconds) {
  const std::string file = dir.Write("a.txt", "hello\n");
  ASSERT_TRUE(StartEcho({"--fault", "stall"}));
  const std::string log = dir.File("t.log");
  const auto began = steady_clock::now();
  const RunResult r =
      RunPellidor(PellidorArgs(*echo, {"-t", "2", "--timeout", "2", "-D", "3", "--reconnect-wait",
                                       "0", "--log", log, file}),
                  seconds(30));
  const double took = SecondsSince(began);
  ASSERT_EQ(r.status.Describe(), "exit 0") << r.err;
  EXPECT_GE(took, 4.0);
  EXPECT_LT(took, 6.0);
  const auto lines = ReadLog(log);
  EXPECT_EQ(lines.size(), 4u);
  for (const LogLine& l : lines) {
    EXPECT_EQ(l.outcome, "failed");
    EXPECT_EQ(l.cause, "timeout.first_byte");
  }
  const auto gaps = GapsWithinWorkers(lines);
  EXPECT_EQ(gaps.size(), 2u);
  for (const double g : gaps) {
    EXPECT_GE(g, 2.0);
    EXPECT_LT(g, 3.0);
  }
  EXPECT_EQ(LastReportValue(r.out, "Requests failed").value_or(-1),
            static_cast<long long>(lines.size()));
}

// --exchange-deadline 1 against an answer that drips a byte every 50 ms
// (far within the time-out): every exchange fails a second after it began,
// as a time-out; against the well-behaved server nothing fails.
TEST_F(PaceRun, ExchangeDeadlineBoundsADrippingAnswer) {
  const std::string file = dir.Write("a.txt", "hello\n");
  ASSERT_TRUE(StartEcho({"--fault", "drip", "--drip-interval-ms", "50"}));
  const std::string log = dir.File("x.log");
  const RunResult r =
      RunPellidor(PellidorArgs(*echo, {"-t", "2", "--exchange-deadline", "1", "-D", "2.5",
                                       "--reconnect-wait", "0", "--log", log, file}),
                  seconds(30));
  ASSERT_EQ(r.status.Describe(), "exit 0") << r.err;
  const auto lines = ReadLog(log);
  EXPECT_GE(lines.size(), 4u);
  for (const LogLine& l : lines) {
    EXPECT_EQ(l.outcome, "failed");
    EXPECT_TRUE(StartsWith(l.cause, "timeout.")) << l.cause;
  }
  const auto gaps = GapsWithinWorkers(lines);
  EXPECT_GE(gaps.size(), 2u);
  for (const double g : gaps) {
    EXPECT_GE(g, 1.0);
    EXPECT_LT(g, 1.5);
  }
  ASSERT_TRUE(StartEcho());
  const RunResult ok = RunPellidor(
      PellidorArgs(*echo, {"-t", "2", "--exchange-deadline", "1", "-m", "4", file}), seconds(30));
  ASSERT_EQ(ok.status.Describe(), "exit 0") << ok.err;
  EXPECT_EQ(LastReportValue(ok.out, "Requests failed").value_or(-1), 0);
  EXPECT_GE(LastReportValue(ok.out, "Requests served").value_or(0), 4);
}

// The stop of -D is bounded like the others, by one --timeout: an answer
// that keeps dripping (faster than the time-out) is cut two seconds after
// the end of the run, not thirty, and counts as failed.
TEST_F(PaceRun, DurationStopEndsWithinOneTimeout) {
  const std::string file = dir.Write("a.txt", "hello\n");
  ASSERT_TRUE(StartEcho({"--fault", "drip", "--drip-interval-ms", "100"}));
  const auto began = steady_clock::now();
  const RunResult r =
      RunPellidor(PellidorArgs(*echo, {"-t", "1", "--timeout", "2", "-D", "1", file}), seconds(40));
  const double took = SecondsSince(began);
  ASSERT_EQ(r.status.Describe(), "exit 0") << r.err;
  EXPECT_GE(took, 2.9);
  EXPECT_LT(took, 6.0);
  EXPECT_NE(r.out.find("Run duration reached. Exiting .....\n"), std::string::npos) << r.out;
  EXPECT_EQ(LastReportValue(r.out, "Requests failed").value_or(-1), 1);
}

// A dropped connection is closed with a reset by default and with a FIN
// with --close graceful, as the server sees it (the last connection of the
// worker is left to the end of the process, which closes it with a FIN).
TEST_F(PaceRun, CloseGracefulSendsAFinNotAReset) {
  const std::string file = dir.Write("a.txt", "hello\n");
  for (const bool graceful : {false, true}) {
    SCOPED_TRACE(graceful ? "graceful" : "reset");
    ASSERT_TRUE(StartEcho());
    std::vector<std::string> args = {"-t",  "1", "-m", "5", "--drop-share", "1", "--reconnect-wait",
                                     "100", file};
    if (graceful) args.insert(args.begin(), {"--close", "graceful"});
    const RunResult r = RunPellidor(PellidorArgs(*echo, args), seconds(30));
    ASSERT_EQ(r.status.Describe(), "exit 0") << r.err;
    const auto ends = echo->ConnectionEndsOnceAllClosed();
    ASSERT_TRUE(echo->Stop());
    ASSERT_GE(ends.size(), 5u);
    ExpectClosesAre(ends, graceful);
  }
}

// --stagger sets the gap between worker starts in either mode: 0 starts the
// REQMOD workers together, 400 ms spreads RESPMOD ones.
TEST_F(PaceRun, StaggerSpacesTheWorkerStarts) {
  const std::string file = dir.Write("a.txt", "hello\n");
  const std::string urls = dir.Write("urls.txt", "http://a.test/\n");
  ASSERT_TRUE(StartEcho());
  struct Case {
    const char* what;
    std::vector<std::string> args;
    double min_gap, max_gap;  // between the first exchanges of two workers, s
  } cases[] = {
      {"REQMOD, no gap", {"-req", "-urls", urls, "--stagger", "0"}, 0, 0.3},
      {"RESPMOD, 400 ms", {"--stagger", "400", file}, 0.39, 1.0},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string log = dir.File("s" + std::to_string(++run) + ".log");  // a new file each
    std::vector<std::string> args = {"-t", "3", "-D", "1.5", "--log", log};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = RunPellidor(PellidorArgs(*echo, args), seconds(30));
    ASSERT_EQ(r.status.Describe(), "exit 0") << r.err;
    std::map<uint64_t, double> first;
    for (const LogLine& l : ReadLog(log)) first.try_emplace(l.worker, l.start_s);
    ASSERT_EQ(first.size(), 3u);
    std::vector<double> starts;
    for (const auto& [w, t] : first) starts.push_back(t);
    std::sort(starts.begin(), starts.end());
    for (size_t i = 1; i < starts.size(); ++i) {
      EXPECT_GE(starts[i] - starts[i - 1], c.min_gap);
      EXPECT_LE(starts[i] - starts[i - 1], c.max_gap);
    }
  }
}

// Values and combinations the options refuse, each with its message, the
// usage text and status 255, before anything is sent.
TEST_F(PaceRun, RefusedValuesSayWhy) {
  const std::string file = dir.Write("a.txt", "hello\n");
  struct Row {
    std::vector<std::string> args;
    std::string message;
  } rows[] = {
      {{"--pause", "-1"}, "Option --pause expects whole milliseconds from 0 to 86400000"},
      {{"--pause", "1.5"}, "Option --pause expects whole milliseconds"},
      {{"--reconnect-wait", "86400001"}, "Option --reconnect-wait expects whole milliseconds"},
      {{"--stagger", "x"}, "Option --stagger expects whole milliseconds"},
      {{"--drop-share", "1.5"}, "Option --drop-share expects a share from 0 to 1"},
      {{"--drop-share", "101%"}, "Option --drop-share expects a share"},
      {{"--drop-share", "-0.1"}, "Option --drop-share expects a share"},
      {{"--close", "fin"}, "Option --close expects reset or graceful, not \"fin\""},
      {{"-R", "0"}, "Option -R expects a decimal number above 0 and at most 1e9"},
      {{"--rate", "nan"}, "Option --rate expects a decimal number"},
      {{"-R", "1e3"}, "Option -R expects a decimal number"},
      {{"-R", "1e3"},
       "Option -R expects a decimal number written out, without an exponent (1000 "
       "for \"1e3\")"},
      {{"-D", "2.5E1"},
       "Option -D expects a decimal number written out, without an exponent (25 "
       "for \"2.5E1\")"},
      {{"-D", "5", "--warmup", "5"},
       "--warmup 5 is not shorter than --duration 5: the run would measure nothing"},
      {{"--warmup", "7.5", "-D", "2"},
       "--warmup 7.5 is not shorter than --duration 2: the run would measure nothing"},
      {{"-D", "-3"}, "Option -D expects a decimal number above 0"},
      {{"--duration", "inf"}, "Option --duration expects a decimal number"},
      {{"--timeout", "0"}, "Option --timeout expects whole seconds from 1 to 2000000"},
      {{"--timeout", "2.5"}, "Option --timeout expects whole seconds"},
      {{"--warmup", "-1"}, "Option --warmup expects a decimal number from 0 to 1e9"},
      {{"--exchange-deadline", "0"}, "Option --exchange-deadline expects a decimal number above 0"},
      {{"-R", "10", "--pause", "0"}, "--pause and --reconnect-wait do not go with --rate"},
      {{"--reconnect-wait", "5", "-R", "10"}, "--pause and --reconnect-wait do not go with"},
      {{"--ramp", "5"}, "--ramp raises the rate of --rate: give both"},
      {{"--pause"}, "Missing argument for option --pause"},
  };
  const int port = UnusedPort();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args[0] + " " + (row.args.size() > 1 ? row.args[1] : ""));
    std::vector<std::string> args = {"-i", "127.0.0.1", "-p", std::to_string(port), file};
    args.insert(args.end(), row.args.begin(), row.args.end());
    const RunResult r = RunPellidor(args, seconds(10));
    EXPECT_EQ(r.status.Describe(), "exit 255");
    EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
    EXPECT_TRUE(StartsWith(r.out, "Usage:")) << r.out;
    EXPECT_EQ(r.err.find("Failed to connect"), std::string::npos);
  }
}

}  // namespace
}  // namespace pellidor::test
