// End to end: what --latency, --json, --log and --max-failures report,
// checked against pellidor's own final report and against what
// pellidor-echo recorded. The JSON files are read by Python's json module
// (json_lines.py), as another program would read them.
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "e2e/driver_common.h"

namespace pellidor::test {
namespace {

using std::chrono::seconds;

// The sum of the values whose names start with `prefix`.
int64_t SumStartingWith(const std::map<std::string, std::string>& m, const std::string& prefix) {
  int64_t sum = 0;
  for (const auto& [key, value] : m) {
    if (StartsWith(key, prefix)) sum += std::stoll(value);
  }
  return sum;
}

// The sum of the whole run's failure counts whose cause starts with `prefix`.
int64_t FailuresStartingWith(const std::map<std::string, std::string>& m,
                             const std::string& prefix) {
  return SumStartingWith(m, "failure." + prefix);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  std::istringstream in(line);
  for (std::string f; std::getline(in, f, '\t');) fields.push_back(f);
  return fields;
}

size_t CountFault(const std::vector<RecordedExchange>& records, std::string_view fault) {
  size_t n = 0;
  for (const auto& e : records) n += e.fault == fault ? 1 : 0;
  return n;
}

class MeasureRun : public ::testing::Test, public EchoPrologue {};

// The bytes of the OPTIONS exchange the client makes before a connection's
// first request are counted in that exchange's bytes (the statistics block
// and the log's bytes_out and bytes_in) and apart: the log's last two
// columns, the second lines' and the final object's options_bytes_in and
// options_bytes_out. Without them every exchange of one file moves the
// same bytes.
TEST_F(MeasureRun, OptionsBytesAreCountedApart) {
  ASSERT_TRUE(StartEcho());
  const std::string json = dir.File("m.json"), log = dir.File("m.log");
  const std::string file = dir.Write("f.txt", "options apart\n");
  RunResult r =
      RunPellidor(PellidorArgs(*echo, {"-t", "3", "-m", "24", "--json", json, "--log", log, file}),
                  seconds(60));
  ASSERT_EQ(r.status.code, 0) << r.err;
  ASSERT_TRUE(echo->Stop());
  const size_t options_records = OfMethod(echo->Records(), "OPTIONS").size();
  ASSERT_GE(options_records, 1u);
  const auto lines = Lines(ReadFile(log));
  ASSERT_GE(lines.size(), 2u);
  const auto header = Fields(lines[0]);
  ASSERT_EQ(header.size(), 20u);
  EXPECT_EQ(header[18], "options_bytes_out");
  EXPECT_EQ(header[19], "options_bytes_in");
  int64_t in = 0, out = 0, options_in = 0, options_out = 0;
  size_t with_options = 0;
  std::set<std::pair<int64_t, int64_t>> request_bytes;  // less the OPTIONS bytes
  for (size_t i = 1; i < lines.size(); ++i) {
    const auto f = Fields(lines[i]);
    ASSERT_EQ(f.size(), 20u) << lines[i];
    ASSERT_EQ(f[16], "served") << lines[i];
    const int64_t o_out = std::stoll(f[18]), o_in = std::stoll(f[19]);
    if (f[11] != "-") {
      ++with_options;
      EXPECT_GT(o_out, 0) << lines[i];
      EXPECT_GT(o_in, 0) << lines[i];
    } else {
      EXPECT_EQ(o_out, 0) << lines[i];
      EXPECT_EQ(o_in, 0) << lines[i];
    }
    out += std::stoll(f[7]);
    in += std::stoll(f[8]);
    options_out += o_out;
    options_in += o_in;
    request_bytes.insert({std::stoll(f[7]) - o_out, std::stoll(f[8]) - o_in});
  }
  EXPECT_EQ(with_options, options_records);
  EXPECT_EQ(request_bytes.size(), 1u);
  // The statistics block counts the OPTIONS bytes in, as the log's byte
  // columns do.
  EXPECT_EQ(LastReportValue(r.out, "Outgoing bytes"), out);
  EXPECT_EQ(LastReportValue(r.out, "Incoming bytes"), in);
  const auto m = ReadJsonLines(json);
  EXPECT_EQ(Num(m, "final.out_bytes"), out);
  EXPECT_EQ(Num(m, "final.options_bytes_out"), options_out);
  EXPECT_EQ(Num(m, "final.options_bytes_in"), options_in);
  EXPECT_EQ(Num(m, "sum_delta.options_bytes_out"), options_out);
  EXPECT_EQ(Num(m, "sum_delta.options_bytes_in"), options_in);
}

// One run with every output: the JSON lines parse, their totals equal the
// final report's, the per-second pieces add up to the final object, the
// log has one line per exchange the server recorded, and the failures are
// the server's.
TEST_F(MeasureRun, JsonLogAndLatencyAgreeWithTheReportAndTheServer) {
  ASSERT_TRUE(StartEcho({"--fault", "error", "--fault-every", "4"}));
  const std::string file = dir.Write("a.txt", std::string(3000, 'a'));
  const std::string json = dir.File("run.json"), log = dir.File("run.log");
  const RunResult r = RunPellidor(
      PellidorArgs(*echo, {"-t", "3", "-m", "12", "--latency", "--json", json, "--log", log, file}),
      seconds(40));
  ASSERT_TRUE(echo->Stop());
  ASSERT_EQ(r.status.code, 0) << r.status.Describe() << r.err;

  const auto m = ReadJsonLines(json);
  ASSERT_FALSE(m.empty());
  EXPECT_EQ(m.at("end"), "limit");
  for (const char* name : {"served", "failed", "soft_failed", "in_bytes", "out_bytes"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Num(m, std::string("sum_delta.") + name), Num(m, std::string("final.") + name));
    EXPECT_EQ(Num(m, std::string("last_total.") + name), Num(m, std::string("final.") + name));
  }
  EXPECT_EQ(Num(m, "final.served"), LastReportValue(r.out, "Requests served").value_or(-1));
  EXPECT_EQ(Num(m, "final.failed"), LastReportValue(r.out, "Requests failed").value_or(-1));
  EXPECT_EQ(Num(m, "final.soft_failed"),
            LastReportValue(r.out, "Requests soft failed").value_or(-1));
  EXPECT_EQ(Num(m, "final.in_bytes"), LastReportValue(r.out, "Incoming bytes").value_or(-1));
  EXPECT_EQ(Num(m, "final.out_bytes"), LastReportValue(r.out, "Outgoing bytes").value_or(-1));
  EXPECT_GE(Num(m, "final.served"), 12);
  EXPECT_EQ(Num(m, "histogram.exchange.doubles"), 1);
  EXPECT_EQ(Num(m, "histogram.exchange.count"), Num(m, "latency.exchange.count"));
  EXPECT_EQ(Num(m, "sum_second_count.exchange"), Num(m, "latency.exchange.count"));
  EXPECT_EQ(Num(m, "log_lines_dropped"), 0);
  // In the clear: no handshake timing and no handshake counts anywhere.
  EXPECT_EQ(m.count("latency.tls.count"), 0u);
  EXPECT_EQ(m.count("histogram.tls.count"), 0u);
  EXPECT_EQ(m.count("sum_second_count.tls"), 0u);
  EXPECT_EQ(Num(m, "lines_with_tls_handshakes"), 0);

  const auto records = OfMethod(echo->Records(), "RESPMOD");
  const size_t errors = CountFault(records, "error");
  ASSERT_GE(errors, 1u);
  // The cause names the status and the server's own reason phrase.
  EXPECT_EQ(Num(m, "failure.icap.500 Server Error"), static_cast<int64_t>(errors));
  EXPECT_EQ(FailuresStartingWith(m, ""), static_cast<int64_t>(errors));
  EXPECT_EQ(Num(m, "sum_second_failure.icap.500 Server Error"), static_cast<int64_t>(errors));
  EXPECT_EQ(SumStartingWith(m, "sum_second_failure."), static_cast<int64_t>(errors));
  EXPECT_EQ(Num(m, "final.failed"), static_cast<int64_t>(errors));
  // Served and failed exchanges alike took a whole answer: each is timed.
  EXPECT_EQ(Num(m, "latency.exchange.count"), static_cast<int64_t>(records.size()));

  // The log: a header, then exactly one line per exchange the server saw.
  const auto lines = Lines(ReadFile(log));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(Fields(lines[0]).size(), 20u);
  EXPECT_EQ(lines.size() - 1, records.size());
  size_t failed_lines = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    const auto f = Fields(lines[i]);
    ASSERT_EQ(f.size(), 20u) << lines[i];
    EXPECT_EQ(f[4], "RESPMOD");
    EXPECT_EQ(f[5], file);
    if (f[16] == "failed") {
      ++failed_lines;
      EXPECT_EQ(f[6], "500");
      EXPECT_EQ(f[17], "icap.500 Server Error");
    } else {
      EXPECT_EQ(f[16], "served") << lines[i];
      EXPECT_EQ(f[17], "-");
    }
    EXPECT_NE(f[14], "-");  // the exchange time
    EXPECT_EQ(f[15], "-");  // no TLS, no handshake
  }
  EXPECT_EQ(failed_lines, errors);
  EXPECT_NE(
      r.out.find("Exchange log: " + std::to_string(records.size()) + " lines written, 0 dropped\n"),
      std::string::npos)
      << r.out;

  // The latency block follows the final report.
  const size_t report = r.out.rfind("Running for ");
  const size_t block = r.out.find("Latency:\n");
  ASSERT_NE(block, std::string::npos) << r.out;
  EXPECT_GT(block, report);
  EXPECT_NE(r.out.find("  exchange ", block), std::string::npos);
  EXPECT_EQ(r.out.find("  tls ", block), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  icap.500 Server Error\n", r.out.find("Failure causes:\n", block)),
            std::string::npos);
}

// Each fault counted under its own cause, as often as the server applied it.
TEST_F(MeasureRun, EachFaultCountsUnderItsOwnCause) {
  struct Case {
    std::vector<std::string> echo_args;
    const char* fault;  // as the server records it
    const char* cause;  // the cause name
  };
  const Case cases[] = {
      {{"--fault", "error", "--error-status", "404"}, "error", "icap.404 ICAP Service Not Found"},
      {{"--fault", "error"}, "error", "icap.500 Server Error"},
      {{"--fault", "close-mid-answer"}, "close-mid-answer", "closed.mid_answer"},
      {{"--fault", "reset-mid-answer"}, "reset-mid-answer", "reset.mid_answer"},
      {{"--fault", "garbage-status"}, "garbage-status", "protocol.bad protocol version"},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault + std::string(" ") + c.cause);
    auto args = c.echo_args;
    args.insert(args.end(), {"--fault-every", "3"});
    ASSERT_TRUE(StartEcho(args));
    const std::string file = dir.Write("a.txt", "payload\n");
    const std::string json = dir.File("f" + std::to_string(++run) + ".json");  // a new file each
    const RunResult r =
        RunPellidor(PellidorArgs(*echo, {"-t", "2", "-m", "6", "--json", json, file}), seconds(40));
    ASSERT_TRUE(echo->Stop());
    ASSERT_EQ(r.status.code, 0) << r.status.Describe();
    const auto m = ReadJsonLines(json);
    const auto records = OfMethod(echo->Records(), "RESPMOD");
    const size_t faults = CountFault(records, c.fault);
    ASSERT_GE(faults, 1u);
    EXPECT_EQ(Num(m, std::string("failure.") + c.cause), static_cast<int64_t>(faults));
    EXPECT_EQ(FailuresStartingWith(m, ""), static_cast<int64_t>(faults));  // no other cause
    EXPECT_EQ(Num(m, "final.failed") + Num(m, "final.soft_failed"), static_cast<int64_t>(faults));
  }
}

// Answers held on purpose: the percentiles show the delay. Margin: the
// exchange may take up to 30 ms more than the server's 50 ms hold (the
// histogram itself reports at most 0.78% high), and 1 ms less: the server's
// timer has a resolution of a millisecond and was seen to fire 0.1 ms early.
TEST_F(MeasureRun, PercentilesShowTheServersDelay) {
  ASSERT_TRUE(StartEcho({"--delay", "50"}));
  const std::string file = dir.Write("a.txt", std::string(3000, 'd'));
  const std::string json = dir.File("d.json");
  const RunResult r =
      RunPellidor(PellidorArgs(*echo, {"-t", "10", "-m", "30", "--json", json, file}), seconds(40));
  ASSERT_TRUE(echo->Stop());
  ASSERT_EQ(r.status.code, 0) << r.status.Describe();
  const auto m = ReadJsonLines(json);
  constexpr int64_t kDelayUs = 50'000, kMarginUs = 30'000, kEarlyUs = 1'000;
  for (const char* key : {"latency.exchange.p50", "latency.exchange.p99", "latency.exchange.min",
                          "latency.first_byte.p50", "latency.continue.p50"}) {
    SCOPED_TRACE(key);
    EXPECT_GE(Num(m, key), kDelayUs - kEarlyUs);
    EXPECT_LE(Num(m, key), kDelayUs + kMarginUs);
  }
  const auto records = OfMethod(echo->Records(), "RESPMOD");
  EXPECT_EQ(Num(m, "latency.exchange.count"), static_cast<int64_t>(records.size()));
  for (const auto& e : records) EXPECT_EQ(e.delay_ms, 50);
  // The one OPTIONS exchange is timed apart, and is not held.
  EXPECT_EQ(Num(m, "latency.options.count"), 1);
  EXPECT_LT(Num(m, "latency.options.max"), kDelayUs);
}

// One exchange in ten held 200 ms: p90 below 200 ms, p99 at or above.
TEST_F(MeasureRun, EveryTenthAnswerHeldShowsInTheTail) {
  ASSERT_TRUE(StartEcho({"--delay", "200", "--delay-every", "10"}));
  const std::string file = dir.Write("a.txt", "payload\n");
  const std::string json = dir.File("t.json");
  const RunResult r =
      RunPellidor(PellidorArgs(*echo, {"-t", "10", "-m", "40", "--latency", "--json", json, file}),
                  seconds(40));
  ASSERT_TRUE(echo->Stop());
  ASSERT_EQ(r.status.code, 0) << r.status.Describe();
  const auto m = ReadJsonLines(json);
  const auto records = OfMethod(echo->Records(), "RESPMOD");
  size_t held = 0;
  for (const auto& e : records) held += e.delay_ms == 200 ? 1 : 0;
  ASSERT_EQ(held, records.size() / 10);
  ASSERT_GE(held, 1u);
  EXPECT_EQ(Num(m, "latency.exchange.count"), static_cast<int64_t>(records.size()));
  EXPECT_LT(Num(m, "latency.exchange.p90"), 200'000);
  EXPECT_GE(Num(m, "latency.exchange.p99"), 200'000);
  EXPECT_GE(Num(m, "latency.exchange.max"), 200'000);
}

// A file that cannot be opened, or is a directory, is a soft failure under
// its errno's name; nothing of it reaches the server.
TEST_F(MeasureRun, AFileThatWillNotOpenCountsUnderItsErrno) {
  ASSERT_TRUE(StartEcho());
  const std::string good = dir.Write("a.txt", "payload\n");
  const std::string json = dir.File("e.json"), log = dir.File("e.log");
  ASSERT_EQ(mkdir(dir.File("sub").c_str(), 0755), 0);
  const RunResult r =
      RunPellidor(PellidorArgs(*echo, {"-t", "2", "-m", "4", "--json", json, "--log", log, good,
                                       dir.File("missing"), dir.File("sub")}),
                  seconds(40));
  ASSERT_TRUE(echo->Stop());
  ASSERT_EQ(r.status.code, 0) << r.status.Describe();
  const auto m = ReadJsonLines(json);
  const int64_t soft = LastReportValue(r.out, "Requests soft failed").value_or(-1);
  EXPECT_GE(soft, 1);
  EXPECT_GE(Num(m, "failure.source.ENOENT"), 1);
  EXPECT_GE(Num(m, "failure.source.EISDIR"), 1);
  EXPECT_EQ(Num(m, "failure.source.ENOENT") + Num(m, "failure.source.EISDIR"), soft);
  EXPECT_EQ(FailuresStartingWith(m, ""), soft);
  const auto records = OfMethod(echo->Records(), "RESPMOD");
  const auto lines = Lines(ReadFile(log));
  EXPECT_EQ(lines.size() - 1, records.size() + static_cast<size_t>(soft));
  size_t missing_lines = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    const auto f = Fields(lines[i]);
    ASSERT_EQ(f.size(), 20u);
    if (f[5] == good) continue;
    ++missing_lines;
    EXPECT_EQ(f[16], "soft_failed");
    EXPECT_EQ(f[17], f[5] == dir.File("sub") ? "source.EISDIR" : "source.ENOENT");
    EXPECT_EQ(f[7], "0");   // nothing sent
    EXPECT_EQ(f[14], "-");  // nothing timed
  }
  EXPECT_EQ(missing_lines, static_cast<size_t>(soft));
}

// SIGINT: the JSON file ends with its final object, and the latency block
// follows the report printed on the stop.
TEST_F(MeasureRun, SigintLeavesValidFilesAndPrintsTheBlock) {
  ASSERT_TRUE(StartEcho());
  const std::string file = dir.Write("a.txt", "payload\n");
  const std::string json = dir.File("s.json"), log = dir.File("s.log");
  auto p = Process::Start(
      pellidor_path(),
      PellidorArgs(*echo, {"-t", "2", "-m", "0", "--latency", "--json", json, "--log", log, file}));
  ASSERT_TRUE(p);
  // Two per-second reports before the stop ("Running for 2 seconds" counts
  // wall-clock seconds and can close the first).
  ASSERT_TRUE(p->WaitForStdoutCount("Running for ", 2, seconds(10))) << p->Stdout();
  p->Signal(SIGINT);
  const ExitStatus st = p->Wait(seconds(15));
  ASSERT_TRUE(echo->Stop());
  EXPECT_EQ(st.code, 0) << st.Describe();
  const std::string out = p->Stdout();
  const size_t stop = out.find("SIGINT signal received for pellidor.");
  ASSERT_NE(stop, std::string::npos);
  EXPECT_NE(out.find("Latency:\n", stop), std::string::npos) << out;
  const auto m = ReadJsonLines(json);
  EXPECT_EQ(m.at("end"), "sigint");
  EXPECT_EQ(Num(m, "final.served"), LastReportValue(out, "Requests served").value_or(-1));
  EXPECT_GE(Num(m, "seconds"), 2);
  const auto records = OfMethod(echo->Records(), "RESPMOD");
  EXPECT_EQ(Lines(ReadFile(log)).size() - 1, records.size());
}

// A failed connect still ends the process with 255, and the JSON file is
// complete, with the cause.
TEST_F(MeasureRun, FailedConnectLeavesAValidJsonFile) {
  const std::string file = dir.Write("a.txt", "payload\n");
  const std::string json = dir.File("c.json");
  const RunResult r = RunPellidor({"-i", "127.0.0.1", "-p", std::to_string(UnusedPort()), "-t", "1",
                                   "--latency", "--json", json, file},
                                  seconds(40));
  EXPECT_EQ(r.status.code, 255) << r.status.Describe();
  const auto m = ReadJsonLines(json);
  EXPECT_EQ(m.at("end"), "connect_failed");
  EXPECT_EQ(Num(m, "failure.connect.refused"), 1);
  EXPECT_EQ(FailuresStartingWith(m, ""), 1);
  EXPECT_NE(r.out.find("Failure causes:\n"), std::string::npos) << r.out;
}

// --max-failures: a run over the limit ends as usual with status 3.
TEST_F(MeasureRun, MaxFailuresGatesTheExitStatus) {
  struct Case {
    const char* limit;
    int status;
  };
  // Every second exchange fails: about half of them.
  for (const Case c : {Case{"10%", 3}, Case{"90%", 0}, Case{"1", 3}, Case{"1000", 0}}) {
    SCOPED_TRACE(c.limit);
    ASSERT_TRUE(StartEcho({"--fault", "error", "--fault-every", "2"}));
    const std::string file = dir.Write("a.txt", "payload\n");
    const RunResult r = RunPellidor(
        PellidorArgs(*echo, {"-t", "2", "-m", "4", "--max-failures", c.limit, file}), seconds(40));
    ASSERT_TRUE(echo->Stop());
    EXPECT_EQ(r.status.code, c.status) << r.status.Describe() << r.out;
    EXPECT_GE(LastReportValue(r.out, "Requests failed").value_or(0), 2);
  }
}

TEST_F(MeasureRun, BadOptionValuesAreRefused) {
  const std::string file = dir.Write("a.txt", "payload\n");
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"--json", "-", file}, "standard output carries the report"},
      {{"--max-failures", "101%", file}, "--max-failures takes a count or a percentage"},
      {{"--max-failures", "x", file}, "--max-failures takes"},
      {{"--max-failures", "0.00001%", file},
       "--max-failures takes a percentage with at most four decimals (0.0001%), not 0.00001%\n"},
  };
  for (const auto& [args, why] : cases) {
    const RunResult r = RunPellidor(args, seconds(20));
    EXPECT_EQ(r.status.code, 255) << why;
    EXPECT_NE(r.err.find(why), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("Usage:"), std::string::npos);
  }
  const RunResult r = RunPellidor({"--json", dir.path() + "/no/such/dir.json", file}, seconds(20));
  EXPECT_EQ(r.status.code, 1);
  EXPECT_NE(r.err.find("cannot open"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("Create thread"), std::string::npos);
}

}  // namespace
}  // namespace pellidor::test
