// Servers that go quiet. pellidor's time-out is 30 s with no option to change
// it, so the cases run side by side in one test of about 75 s:
//   - a server that accepts the connection and never reads or writes a byte
//     (not even the OPTIONS answer), stopped by SIGINT: the exchange fails
//     at its time-out, then the run stops;
//   - a server that takes the request and never answers, stopped by SIGINT:
//     the exchange under way ends at its time-out, then the run stops;
//   - a server that stops in the middle of its answer (one byte, then
//     nothing for a minute), likewise;
//   - a server that stalls one exchange in five: that exchange fails after
//     the time-out, the worker reconnects and goes on being served;
//   - a server that drips its answer slowly but steadily, for longer than the
//     time-out in all: the exchange is served, since bytes keep moving; a
//     SIGINT during the next one ends it within one time-out;
//   - a server that drips an answer of an hour, stopped by SIGINT: the stop
//     ends the exchanges one time-out after it began at the latest.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hostile_util.h"
#include "support/echo_server.h"
#include "support/fake_server.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace pellidor::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

struct Case {
  std::unique_ptr<EchoServer> echo;
  std::unique_ptr<Process> pellidor;
  Clock::time_point started;
};

void StartCase(Case* c, const std::vector<std::string>& echo_args,
               const std::vector<std::string>& pellidor_args) {
  EchoServer::Options o;
  o.args = echo_args;
  o.threads = 1;
  c->echo = EchoServer::Start(o);
  ASSERT_TRUE(c->echo);
  std::vector<std::string> args = {"-i", "127.0.0.1", "-p", c->echo->port_text()};
  args.insert(args.end(), pellidor_args.begin(), pellidor_args.end());
  c->started = Clock::now();
  c->pellidor = Process::Start(pellidor_path(), args);
  ASSERT_TRUE(c->pellidor);
}

std::string Tail(const std::string& s) {
  return s.substr(s.size() > 3000 ? s.size() - 3000 : 0);
}

// What a stop that began with the SIGINT sent here showed.
struct StopResult {
  double took = 0;  // seconds from the SIGINT to the end
  std::string out;  // standard output, whole
};
// Sends SIGINT to `p` and waits for its end, which must be a status of 0
// within one time-out (30 s) of the signal, with room for a loaded machine.
StopResult SigintWithinOneTimeOut(Process& p) {
  const auto stop = Clock::now();
  p.Signal(SIGINT);
  const ExitStatus st = p.Wait(60s);
  StopResult r{SecondsSince(stop), p.Stdout()};
  EXPECT_TRUE(st.exited && st.code == 0) << st.Describe() << "\n" << Tail(r.out);
  EXPECT_LT(r.took, 40.0) << "the stop waited past one time-out for an answer still dripping";
  return r;
}

// The steady drip: its first exchange is served once the whole answer is in,
// well after 30 s, with no failure before it. Then SIGINT while the next
// exchange drips on (the server keeps dripping): the stop ends that exchange
// within one time-out, as a failure, and the run stops as usual.
void CheckDripServedThenStopBounded(Case& drip) {
  auto line = drip.pellidor->WaitForStdoutLine("\t Requests served :1", 70s);
  const double served_at = SecondsSince(drip.started);
  ASSERT_TRUE(line) << Tail(drip.pellidor->Stdout());
  EXPECT_GT(served_at, 32.0) << "the whole answer cannot have arrived this soon";
  Report rep = ParseLastReport(drip.pellidor->Stdout());
  EXPECT_EQ(rep.failed + rep.soft_failed, 0) << "a drip that keeps moving was cut";
  // The worker pauses half a second between two exchanges on a kept
  // connection, a second before a new one: two reports later the next
  // exchange is under way (the failure counted below shows it was).
  const int reports = static_cast<int>(CountLines(drip.pellidor->Stdout(), "Statistics:"));
  ASSERT_TRUE(drip.pellidor->WaitForStdoutCount("Statistics:\n", reports + 2, 10s));
  const std::string out = SigintWithinOneTimeOut(*drip.pellidor).out;
  EXPECT_NE(out.find("SIGINT signal received for pellidor."), std::string::npos);
  rep = ParseLastReport(out);
  EXPECT_EQ(rep.served, 1);
  EXPECT_EQ(rep.failed, 1) << "the exchange cut by the stop is a failure";
  EXPECT_TRUE(drip.echo->Stop());
}

// SIGINT while both workers' answers drip on for an hour: the stop ends
// them one time-out after it began at the latest, as failures, and the run
// stops with its report and 0.
void CheckLongDripStop(Case& c, Clock::time_point stop) {
  ExitStatus st = c.pellidor->Wait(60s);
  const double took = SecondsSince(stop);
  const std::string out = c.pellidor->Stdout();
  EXPECT_TRUE(st.exited && st.code == 0) << st.Describe() << "\n" << Tail(out);
  EXPECT_LT(took, 40.0) << "the stop waited past one time-out for dripping answers";
  EXPECT_NE(out.find("SIGINT signal received for pellidor."), std::string::npos);
  EXPECT_TRUE(out.ends_with(" seconds\n")) << Tail(out);
  Report rep = ParseLastReport(out);
  EXPECT_EQ(rep.served, 0);
  EXPECT_EQ(rep.failed, 2) << "each worker's dripping exchange ends as a failure";
  EXPECT_EQ(CountLines(out, "Request failed..."), 2u);
  EXPECT_TRUE(c.echo->Stop());
}

// Stall and stop-mid-answer: the exchange under way ends at its time-out (30
// s after it began), not before and not much after; then the run ends.
void CheckQuietStop(Case& c) {
  ExitStatus st = c.pellidor->Wait(60s);
  const double ended_at = SecondsSince(c.started);
  const std::string out = c.pellidor->Stdout();
  EXPECT_TRUE(st.exited && st.code == 0) << st.Describe() << "\n" << Tail(out);
  EXPECT_GT(ended_at, 29.0) << "the exchange was cut before its time-out";
  EXPECT_LT(ended_at, 45.0) << "the stop waited past the time-out";
  EXPECT_NE(out.find("SIGINT signal received for pellidor."), std::string::npos);
  Report rep = ParseLastReport(out);
  ASSERT_TRUE(rep.present) << Tail(out);
  EXPECT_TRUE(c.echo->Stop());
}

// What the stalled (two workers) and the stopped-mid-answer runs counted.
void CheckQuietCounts(Case& stall, Case& stop_mid_answer) {
  Report rep = ParseLastReport(stall.pellidor->Stdout());
  EXPECT_EQ(rep.served, 0);
  EXPECT_EQ(rep.failed, 2) << "each worker's request went out, then timed out";
  EXPECT_EQ(rep.soft_failed, 0);
  EXPECT_EQ(CountLines(stall.pellidor->Stdout(), "The end: thread dying ps 2"), 2u);
  ServerView v = ViewOf(stall.echo->Records(), "RESPMOD");
  EXPECT_EQ(v.exchanges, 2u) << "no worker reconnected once the stop had begun";
  rep = ParseLastReport(stop_mid_answer.pellidor->Stdout());
  EXPECT_EQ(rep.served, 0) << "a failed exchange is not served";
  EXPECT_EQ(rep.failed, 1);
  EXPECT_EQ(rep.soft_failed, 0);
}

void CheckSilentServer(Process& run, FakeServer& silent, Clock::time_point started) {
  ExitStatus st = run.Wait(60s);
  const double ended_at = SecondsSince(started);
  const std::string out = run.Stdout();
  EXPECT_TRUE(st.exited && st.code == 0) << st.Describe() << "\n" << Tail(out);
  EXPECT_GT(ended_at, 29.0) << "the exchange was cut before its time-out";
  EXPECT_LT(ended_at, 45.0) << "the stop waited past the time-out";
  Report rep = ParseLastReport(out);
  ASSERT_TRUE(rep.present) << Tail(out);
  EXPECT_EQ(rep.served, 0);
  EXPECT_EQ(rep.failed + rep.soft_failed, 1);
  EXPECT_EQ(CountLines(out, "Request failed..."), 1u);
  EXPECT_EQ(silent.connections(), 1) << "no reconnect once the stop had begun";
  EXPECT_TRUE(silent.Finish()) << silent.failure();
}

// One stall in five: the stalled exchange fails after the time-out, the
// worker takes a new connection and the run reaches its limit.
void CheckEveryFifthStalled(Case& every_fifth) {
  ASSERT_TRUE(every_fifth.pellidor->WaitForStdout("Request failed...", 60s))
      << Tail(every_fifth.pellidor->Stdout());
  EXPECT_GT(SecondsSince(every_fifth.started), 30.0);
  ExitStatus st = every_fifth.pellidor->Wait(30s);
  const std::string out = every_fifth.pellidor->Stdout();
  EXPECT_TRUE(st.exited && st.code == 0) << st.Describe() << "\n" << Tail(out);
  EXPECT_NE(out.find("Oops max requests reached. Exiting ....."), std::string::npos);
  Report rep = ParseLastReport(out);
  EXPECT_GE(rep.served, 5);
  EXPECT_EQ(rep.failed, 1);
  EXPECT_EQ(rep.soft_failed, 0);
  EXPECT_TRUE(every_fifth.echo->Stop());
  std::vector<RecordedExchange> recs = every_fifth.echo->Records();
  ServerView v = ViewOf(recs, "RESPMOD");
  EXPECT_EQ(v.failed, 1u);
  EXPECT_EQ(v.reused_after_failure, 0u);
  EXPECT_EQ(static_cast<long long>(v.served), rep.served);
  // The exchange after the stalled one came on a new connection.
  uint64_t stalled_conn = 0, stalled_ex = 0;
  for (const auto& r : recs) {
    if (r.outcome == "stall") {
      stalled_conn = r.connection;
      stalled_ex = r.exchange;
    }
  }
  ASSERT_NE(stalled_ex, 0u);
  bool later = false;
  for (const auto& r : recs) {
    if (r.exchange > stalled_ex && r.method == "RESPMOD") {
      later = true;
      EXPECT_NE(r.connection, stalled_conn);
    }
  }
  EXPECT_TRUE(later) << "no exchange after the stalled one";
}

TEST(TimeOuts, QuietServersFailAfterTheTimeOutAndDripsDoNot) {
  TempDir dir;
  const std::string file = dir.Write("body.bin", std::string(1500, 'x'));
  const std::string urls = dir.Write("urls.txt", "http://a.test/1\n");

  Case stall, stop_mid_answer, every_fifth, drip, long_drip;
  ASSERT_NO_FATAL_FAILURE(StartCase(&stall, {"--fault", "stall"}, {"-t", "2", "-m", "0", file}));
  ASSERT_NO_FATAL_FAILURE(StartCase(&stop_mid_answer,
                                    {"--fault", "drip", "--drip-interval-ms", "60000"},
                                    {"-t", "1", "-m", "0", "-req", "-urls", urls}));
  ASSERT_NO_FATAL_FAILURE(StartCase(&every_fifth, {"--fault", "stall", "--fault-every", "5"},
                                    {"-t", "1", "-m", "5", file}));
  // About 170 bytes at 230 ms a byte: close to 40 s for the whole answer.
  ASSERT_NO_FATAL_FAILURE(StartCase(&drip, {"--fault", "drip", "--drip-interval-ms", "230"},
                                    {"-t", "1", "-m", "0", "-req", "-urls", urls}));

  // A drip slower than usual but well inside the time-out, for an answer of
  // about an hour (1,700 bytes at 2 s a byte): bytes keep moving, so only
  // the stop can end the exchanges.
  ASSERT_NO_FATAL_FAILURE(StartCase(&long_drip, {"--fault", "drip", "--drip-interval-ms", "2000"},
                                    {"-t", "2", "-m", "0", file}));

  // A listener that accepts and then says nothing, for longer than the
  // time-out; it closes once the client has gone.
  FakeServer silent;
  silent.Pause(36000).ExpectClose();
  ASSERT_TRUE(silent.Start());
  const auto silent_started = Clock::now();
  auto silent_run = Process::Start(
      pellidor_path(),
      {"-i", "127.0.0.1", "-p", std::to_string(silent.port()), "-t", "1", "-m", "0", file});
  ASSERT_TRUE(silent_run);

  // The quiet servers: SIGINT while their first exchanges wait (the stalled
  // server has recorded nothing yet: its exchanges are still open).
  Clock::time_point long_drip_stop;
  for (Case* c : {&stall, &stop_mid_answer, &long_drip}) {
    // The second report ("Running for 2 seconds" counts wall-clock seconds
    // and can close the first).
    ASSERT_TRUE(c->pellidor->WaitForStdoutCount("Running for ", 2, 10s));
    ASSERT_TRUE(c->pellidor->Running()) << Tail(c->pellidor->Stdout());
    if (c == &long_drip) long_drip_stop = Clock::now();
    c->pellidor->Signal(SIGINT);
  }
  ASSERT_TRUE(silent_run->WaitForStdoutCount("Running for ", 2, 10s));
  ASSERT_TRUE(silent_run->Running()) << Tail(silent_run->Stdout());
  silent_run->Signal(SIGINT);

  for (Case* c : {&stall, &stop_mid_answer}) CheckQuietStop(*c);
  CheckLongDripStop(long_drip, long_drip_stop);
  CheckQuietCounts(stall, stop_mid_answer);
  CheckSilentServer(*silent_run, silent, silent_started);
  CheckDripServedThenStopBounded(drip);
  CheckEveryFifthStalled(every_fifth);
}

// The stop of the request limit, run at the end of the duration (at the
// limit itself no exchange is under way any more: none starts past it), with
// two workers against a server that drips every second exchange (one byte
// every 2 s, well inside the time-out, for an answer of about an hour): the
// exchange under way when the duration ends ends one
// time-out after the stop began at the latest, as a failure, and a SIGINT
// during that stop changes nothing but is not lost: the stop still ends in
// time, with its own lines and status.
TEST(TimeOuts, LimitStopEndsWithinOneTimeOutWhileAnAnswerDrips) {
  TempDir dir;
  const std::string file = dir.Write("body.bin", std::string(1500, 'x'));
  Case c;
  ASSERT_NO_FATAL_FAILURE(
      StartCase(&c, {"--fault", "drip", "--fault-every", "2", "--drip-interval-ms", "2000"},
                {"-t", "2", "-D", "2", file}));
  ASSERT_TRUE(c.pellidor->WaitForStdout("Run duration reached. Exiting .....\n", 20s))
      << Tail(c.pellidor->Stdout());
  const auto stop = Clock::now();
  // The two workers' first exchanges began together: one was served, the
  // other drips on, and the stop joins it.
  ASSERT_TRUE(c.pellidor->Running());
  const std::string out = SigintWithinOneTimeOut(*c.pellidor).out;
  EXPECT_GT(SecondsSince(stop), 25.0) << "the dripping exchange cannot have ended on its own";
  EXPECT_NE(out.find("Thread 0 exited\n"), std::string::npos) << Tail(out);
  EXPECT_EQ(out.find("SIGINT signal received"), std::string::npos) << Tail(out);
  EXPECT_TRUE(out.ends_with(" seconds\n")) << Tail(out);
  Report rep = ParseLastReport(out);
  EXPECT_GE(rep.served, 1);
  EXPECT_GE(rep.failed, 1) << "the dripping exchange ends as a failure";
  EXPECT_EQ(rep.soft_failed, 0);
  EXPECT_TRUE(c.echo->Stop());
}

}  // namespace
}  // namespace pellidor::test
