// End-to-end tests of what the exchanges carry and how their answers are
// judged: --preview, -req --upload, --verdicts and --expect, with the real
// pellidor against pellidor-echo and a scanner stand-in on 127.0.0.1.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/driver_common.h"

namespace pellidor::test {
namespace {

using std::chrono::seconds;

// Test fixture for the cases below. dir, echo and StartEcho come from EchoPrologue, and each test
// that reads echo->Records() calls echo->Stop() first, so that the list can no longer grow while
// it is checked.
class TrafficRun : public ::testing::Test, public EchoPrologue {};

// The lines of a tab-separated log, split into fields (header first).
std::vector<std::vector<std::string>> LogRows(const std::string& path) {
  // A file that cannot be opened gives no rows at all, while an empty line gives a row with one
  // empty field. Callers that index rows[0] rely on the log having at least its header.
  std::vector<std::vector<std::string>> rows;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    size_t from = 0;
    // For "a\tb" the tab is found at 1, "a" is stored and from becomes 2; the next find fails and
    // leaves "b" for the push after the loop.
    for (size_t tab; (tab = line.find('\t', from)) != std::string::npos; from = tab + 1)
      fields.push_back(line.substr(from, tab - from));
    // The text after the last tab has no tab of its own to end it. Storing it here also means that
    // a row is never without a field, so back() on a row is valid.
    fields.push_back(line.substr(from));
    rows.push_back(fields);
  }
  return rows;
}

// Log rows (header left out) counted by the values of two columns.
std::map<std::string, int> CountBy(const std::vector<std::vector<std::string>>& rows, size_t a,
                                   size_t b) {
  // The key is the two values joined by a space, such as "/tmp/x/clean.txt clean", and callers
  // must look it up in that form. Each data row needs both columns, because the indexing is
  // unchecked.
  std::map<std::string, int> n;
  for (size_t i = 1; i < rows.size(); ++i) ++n[rows[i][a] + " " + rows[i][b]];
  return n;
}

// The index of the column named `name` in a log's header row.
size_t ColumnOf(const std::vector<std::string>& header, const std::string& name) {
  // EXPECT_NE records a failure but does not return, so a missing name yields header.size(), which
  // is not a valid column.
  const auto at = std::find(header.begin(), header.end(), name);
  EXPECT_NE(at, header.end()) << name;
  return static_cast<size_t>(at - header.begin());
}

struct PreviewCase {
  const char* name;
  std::vector<std::string> option;  // the --preview words, none for the default
  int echo_preview;                 // pellidor-echo --preview
  size_t body;                      // bytes of the file sent
  int64_t preview;                  // the Preview the server saw, -1: none
  const char* preview_end;          // what ended it ("" without a preview)
};

// The size announced is the smaller of the option and the service's own: 4096 against 1024 gives
// 1024, 100 against 1024 gives 100. It does not shrink to the body, so 513 bytes still go under
// Preview 1024. A body that fits, equal size included, ends with ieof; a longer one waits for the
// server's continue.
TEST_F(TrafficRun, PreviewModesOnTheWire) {
  const std::vector<PreviewCase> cases = {
      {"default 512", {}, 1024, 1024, 512, "continue"},
      {"auto takes the service's 1024", {"--preview", "auto"}, 1024, 1024, 1024, "ieof"},
      {"auto, 513 bytes under 1024", {"--preview", "auto"}, 1024, 513, 1024, "ieof"},
      {"auto without a service Preview", {"--preview", "auto"}, -1, 1024, -1, ""},
      {"none", {"--preview", "none"}, 1024, 1024, -1, ""},
      {"N bounded by the service", {"--preview", "4096"}, 1024, 2000, 1024, "continue"},
      {"N below the service's", {"--preview", "100"}, 1024, 1024, 100, "continue"},
      {"zero bytes", {"--preview", "0"}, 1024, 1024, 0, "continue"},
      {"zero bytes of an empty body", {"--preview", "0"}, 1024, 0, 0, "ieof"},
  };
  for (const PreviewCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The service's Preview is fixed when the echo starts, so each case needs a server of its own.
    ASSERT_TRUE(StartEcho({"--preview", std::to_string(c.echo_preview)}));
    const std::string body(c.body, 'p');
    const std::string file = dir.Write("body.bin", body);
    std::vector<std::string> extra = c.option;
    extra.push_back(file);
    const RunResult r = RunPellidor(ClosedLoop(*echo, 2, 20, extra), seconds(30));
    ASSERT_EQ(r.status.code, 0) << r.err;
    ASSERT_TRUE(echo->Stop());
    const auto sent = OfMethod(echo->Records(), "RESPMOD");
    // The minimum also keeps the loop below from passing on an empty list.
    ASSERT_GE(sent.size(), 20u);
    for (const RecordedExchange& e : sent) {
      EXPECT_EQ(e.preview, c.preview);
      // What ended the preview is compared just for the cases that expect one; 0 counts as a
      // preview, -1 does not.
      if (c.preview >= 0) {
        EXPECT_EQ(e.preview_end, c.preview_end);
      }
      EXPECT_EQ(e.IcapHeader("Preview").has_value(), c.preview >= 0);
      EXPECT_EQ(e.outcome, "served");
      // The record is compared by length and hash. After a continue this shows that the preview
      // and the rest were joined without loss or repetition: 512 + 512 bytes must arrive as 1024.
      EXPECT_EQ(e.body_length, body.size());
      EXPECT_EQ(e.body_fnv, Fnv1a64(body));
    }
  }
}

// No echo is started, since the value has to be refused while the options are read. 1048577 is one
// above the upper bound, and "auto1" and "12k" check that a valid beginning is not enough.
TEST_F(TrafficRun, PreviewRefusesBadValues) {
  for (const char* bad : {"-1", "auto1", "1048577", "", "12k"}) {
    const RunResult r = RunPellidor({"--preview", bad, "/dev/null"}, seconds(10));
    EXPECT_EQ(r.status.code, 255) << bad;
    // The two streams are joined, so the test does not depend on which one carries the message.
    EXPECT_NE(
        (r.out + r.err).find("Option --preview expects bytes from 0 to 1048576, auto or none"),
        std::string::npos)
        << r.out << r.err;
  }
}

struct UploadCase {
  const char* name;
  std::vector<std::string> options;
  const char* method;
  const char* url_start;  // what the request line's URL starts with
};

// Both cases pass -urls, so the second also shows that -bU takes precedence over the list: its
// request URL is the base followed by the file's path, where the first uses the listed URL as it
// is.
TEST_F(TrafficRun, UploadsCarryTheFilesByteForByte) {
  const std::vector<UploadCase> cases = {
      {"POST to -urls", {}, "POST", "http://example.com/up"},
      {"PUT to -bU and the path",
       {"--upload-method", "PUT", "-bU", "http://up.example/d"},
       "PUT",
       "http://up.example/d/"},
  };
  for (const UploadCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(StartEcho());
    // 200,003 bytes of mostly unprintable data, with a different ending so that a lost tail
    // changes the hash as well as the length.
    const std::string big = std::string(200000, '\x07') + "end";
    // Path to content: the keys become the file arguments, and the values give the hashes expected
    // on the wire.
    const std::map<std::string, std::string> bodies = {
        {dir.Write("small.txt", "hello upload\n"), "hello upload\n"},
        {dir.Write("big.bin", big), big},
    };
    const std::string urls = dir.Write("urls", "http://example.com/up\n");
    std::vector<std::string> extra = {"-req", "--upload",    "-urls",
                                      urls,   "--body-type", "text/x-test"};
    extra.insert(extra.end(), c.options.begin(), c.options.end());
    for (const auto& [path, body] : bodies) extra.push_back(path);
    const RunResult r = RunPellidor(ClosedLoop(*echo, 2, 30, extra), seconds(30));
    ASSERT_EQ(r.status.code, 0) << r.err;
    ASSERT_TRUE(echo->Stop());
    const auto sent = OfMethod(echo->Records(), "REQMOD");
    ASSERT_GE(sent.size(), 30u);
    // Equality means that no recorded REQMOD ended in anything but served; the client's own total
    // is then held to the same number.
    EXPECT_EQ(echo->ServedCount("REQMOD"), sent.size());
    EXPECT_NE(r.out.find("Requests served :" + std::to_string(sent.size())), std::string::npos)
        << r.out;
    std::map<uint64_t, int> seen;
    for (const RecordedExchange& e : sent) {
      // The checks below index up to req_hdr[4], so a shorter header has to end the test here.
      ASSERT_GE(e.req_hdr.size(), 5u);
      EXPECT_TRUE(StartsWith(e.req_hdr[0], std::string(c.method) + " " + c.url_start))
          << e.req_hdr[0];
      // In ICAP this says that the HTTP request header starts at offset 0 and a body follows; a
      // request without one would say null-body.
      EXPECT_TRUE(StartsWith(e.IcapHeader("Encapsulated").value_or(""), "req-hdr=0, req-body="));
      // Fixed positions check the order of the header lines as well as their text. The length must
      // match what was received, 13 for the small file.
      EXPECT_EQ(e.req_hdr[3], "Content-Type: text/x-test");
      EXPECT_EQ(e.req_hdr[4], "Content-Length: " + std::to_string(e.body_length));
      ++seen[e.body_fnv];
    }
    for (const auto& [path, body] : bodies) EXPECT_GT(seen[Fnv1a64(body)], 0) << path;
    // A damaged body would be counted under a hash of neither file: with 30 sent and one damaged,
    // the sum would be 29.
    size_t matched = 0;
    for (const auto& [path, body] : bodies) matched += seen[Fnv1a64(body)];
    EXPECT_EQ(matched, sent.size());  // every body on the wire is one of the files
  }
}

// Each command line lacks one thing, first -req and then a file, and must be refused with its own
// message; no server is needed.
TEST_F(TrafficRun, UploadNeedsReqmodAndFiles) {
  const RunResult a = RunPellidor({"--upload", "/dev/null"}, seconds(10));
  EXPECT_EQ(a.status.code, 255);
  EXPECT_NE(a.err.find("--upload and --upload-method go with -req"), std::string::npos) << a.err;
  const RunResult b = RunPellidor({"-req", "--upload", "-bU", "http://x/"}, seconds(10));
  EXPECT_EQ(b.status.code, 255);
  EXPECT_NE(b.err.find("-req --upload needs files to send"), std::string::npos) << b.err;
}

// The scanner stand-in (scanner_stub.py): blocks bodies holding `pattern`.
class ScannerStub {
 public:
  // Starting the process does not mean that it listens yet, so callers must wait for Ready()
  // before using port().
  ScannerStub(const TempDir& dir, const std::string& pattern) : record_(dir.File("stub.rec")) {
    process_ = Process::Start("/usr/bin/python3", {kStub, pattern, record_});
  }
  bool Ready() {
    if (!process_ || !process_->WaitForStdout("listening on ", seconds(10))) return false;
    const std::string out = process_->Stdout();
    // "listening on " is 13 characters long, so the port's digits start right after it; stoi stops
    // at the first character that is not a digit.
    port_ = std::stoi(out.substr(out.find("listening on ") + 13));
    return true;
  }
  // Stays 0 until Ready() has succeeded.
  int port() const { return port_; }
  // The stub's count of exchanges by "blocked LENGTH" / "clean LENGTH".
  std::map<std::string, int> Counts() const {
    // Each line of the record is used whole as a key, for example "clean 20". The file is read
    // anew on each call, so call this after the run has ended.
    std::map<std::string, int> n;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) ++n[line];
    return n;
  }

 private:
  static constexpr const char* kStub = PELLIDOR_SOURCE_DIR "/tests/e2e/scanner_stub.py";
  std::string record_;
  std::unique_ptr<Process> process_;
  int port_ = 0;
};

// The standard test string that antivirus scanners report as infected. The doubled backslash is
// C++ escaping; 68 bytes are sent.
constexpr const char* kEicar =
    "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

// The blocked count of a run sending an infected and a clean file, in both
// modes: the log's verdict column, the Verdicts line and the JSON verdicts
// agree, each file always has its own verdict, and the server's own count
// of what it blocked is the same. `port` is the scanner's; returns the
// blocked and clean sends of both runs together.
std::pair<int, int> RunBlockedAndClean(const TempDir& dir, int port) {
  const std::string eicar = dir.Write("eicar.com", kEicar);
  const std::string clean = dir.Write("clean.txt", "nothing to see here\n");
  // Both modes write to the same two paths, which is why --overwrite is passed; each pass reads
  // its results before the next replaces them.
  const std::string log = dir.File("x.log"), json = dir.File("x.json");
  std::pair<int, int> total;
  for (const bool reqmod : {false, true}) {
    SCOPED_TRACE(reqmod ? "REQMOD uploads" : "RESPMOD");
    std::vector<std::string> args = {
        "-i",         "127.0.0.1", "-p",           std::to_string(port),
        "-t",         "3",         "-m",           "60",
        "--pause",    "0",         "--drop-share", "0",
        "--verdicts", "--latency", "--log",        log,
        "--json",     json,        "--overwrite",  eicar,
        clean};
    if (reqmod) args.insert(args.end(), {"-req", "--upload", "-bU", "http://x.example"});
    const RunResult r = RunPellidor(args, seconds(30));
    EXPECT_EQ(r.status.code, 0) << r.err;
    const auto rows = LogRows(log);
    EXPECT_EQ(rows[0].back(), "verdict");
    // Column 5 holds the path of the file sent and the last column its verdict.
    const auto by = CountBy(rows, 5, rows[0].size() - 1);
    // The lookup is guarded because at() throws for a pair that never occurred; 0 then fails the
    // checks below with a readable message.
    const int eicar_sends = by.count(eicar + " blocked") ? by.at(eicar + " blocked") : 0;
    const int clean_sends = by.count(clean + " clean") ? by.at(clean + " clean") : 0;
    EXPECT_GT(eicar_sends, 10);
    EXPECT_EQ(eicar_sends + clean_sends, static_cast<int>(rows.size()) - 1);  // no other pair
    EXPECT_NE(r.out.find("Verdicts: clean " + std::to_string(clean_sends) +
                         ", modified 0, blocked " + std::to_string(eicar_sends) + "\n"),
              std::string::npos)
        << r.out;
    std::ifstream in(json);
    std::string last;
    // Only the last line is kept, as the final JSON object holds the totals of the whole run.
    for (std::string line; std::getline(in, line);) last = line;
    EXPECT_NE(last.find("\"verdicts\":{\"clean\":" + std::to_string(clean_sends) +
                        ",\"modified\":0,\"blocked\":" + std::to_string(eicar_sends) + "}"),
              std::string::npos)
        << last;
    // Summed over both modes because the server stays up for both, and its own count covers them
    // together.
    total.first += eicar_sends;
    total.second += clean_sends;
  }
  return total;
}

TEST_F(TrafficRun, BlockedCountEqualsTheSendsOfTheInfectedFile) {
  // pellidor-echo --block: a 403 page and X-Infection-Found for the infected
  // body, the clean one echoed back unchanged.
  ASSERT_TRUE(StartEcho({"--block", "EICAR-STANDARD-ANTIVIRUS-TEST-FILE"}));
  const auto [blocked, clean] = RunBlockedAndClean(dir, echo->port());
  ASSERT_TRUE(echo->Stop());
  std::map<std::string, int> scans;
  // OPTIONS requests carry no file to judge. Seven characters are the length of "blocked", so text
  // after that word is cut off, while the shorter "clean" is kept whole.
  for (const RecordedExchange& e : echo->Records())
    if (e.method != "OPTIONS" && e.outcome == "served") ++scans[e.scan.substr(0, 7)];
  EXPECT_EQ(scans["blocked"], blocked);
  EXPECT_EQ(scans["clean"], clean);
  // Each mode must give more than 10 blocked sends, so the two together give at least 22.
  EXPECT_GT(blocked, 20);
}

TEST_F(TrafficRun, BlockedCountAgainstAScannerThatAnswers204) {
  // The stand-in answers clean bodies with 204 and offers no Preview, which
  // the echo never does.
  ScannerStub stub(dir, "EICAR-STANDARD-ANTIVIRUS-TEST-FILE");
  ASSERT_TRUE(stub.Ready());
  const auto [blocked, clean] = RunBlockedAndClean(dir, stub.port());
  const auto counts = stub.Counts();
  const std::string eicar_length = std::to_string(std::string(kEicar).size());
  EXPECT_EQ(counts.at("blocked " + eicar_length), blocked);
  // The clean file's text is 20 bytes with its newline. at() throws if the stub recorded no such
  // line, which fails the test.
  EXPECT_EQ(counts.at("clean 20"), clean);
  EXPECT_GT(blocked, 20);
}

// The echo runs without --block, so even the infected file comes back clean and breaks its rule.
// eicar.com matches both patterns, and the failures show that the earlier rule decides. With
// --max-failures 0, failed exchanges turn the exit status into 3.
TEST_F(TrafficRun, ExpectFailsEveryUnexpectedVerdict) {
  ASSERT_TRUE(StartEcho());
  const std::string eicar = dir.Write("eicar.com", kEicar);
  const std::string clean = dir.Write("clean.txt", "nothing to see here\n");
  const std::string log = dir.File("x.log");
  const RunResult r =
      RunPellidor(ClosedLoop(*echo, 2, 40,
                             {"--expect", "eicar*=blocked", "--expect", "*=clean", "--max-failures",
                              "0", "--latency", "--log", log, eicar, clean}),
                  seconds(30));
  EXPECT_EQ(r.status.code, 3) << r.out;
  const auto rows = LogRows(log);
  const size_t verdict = rows[0].size() - 1;
  ASSERT_EQ(rows[0][verdict], "verdict");
  const size_t outcome = ColumnOf(rows[0], "outcome");
  const size_t cause = ColumnOf(rows[0], "cause");
  int eicar_sends = 0, clean_sends = 0;
  for (size_t i = 1; i < rows.size(); ++i) {
    const auto& f = rows[i];
    if (f[5] == eicar) {
      ++eicar_sends;
      EXPECT_EQ(f[outcome], "failed");
      EXPECT_EQ(f[cause], "verdict.unexpected");
      // The log keeps the verdict that was seen, even where the exchange failed because of it.
      EXPECT_EQ(f[verdict], "clean");
    } else {
      ++clean_sends;
      EXPECT_EQ(f[outcome], "served");
    }
  }
  // Enough sends of both files show that the run went on after the first unexpected verdict and
  // that the per-row checks had rows to work on.
  EXPECT_GT(eicar_sends, 5);
  EXPECT_GT(clean_sends, 5);
  // The report's count for this cause must equal the number of infected sends in the log.
  EXPECT_NE(r.out.find(std::to_string(eicar_sends) + "  verdict.unexpected\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.err.find("verdict for " + eicar + ": expected blocked, seen clean"),
            std::string::npos)
      << r.out << r.err;
}

}  // namespace
}  // namespace pellidor::test
