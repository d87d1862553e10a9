// End to end: the files --json and --log write. A write error is named and
// ends the run with status 4; no symbolic link is followed and no existing
// regular file replaced without --overwrite; an output is never an input;
// a log reader that takes nothing cannot hold the stop; and at one fast
// closed-loop worker with long URLs the log keeps every line.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <csignal>
#include <cstring>

#include "e2e/driver_common.h"

namespace pellidor::test {
namespace {

using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

size_t CountLines(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The "Exchange log: ..." line of the output.
std::string LogCountsLine(const std::string& out) {
  const size_t at = out.rfind("Exchange log: ");
  if (at == std::string::npos) return "";
  return out.substr(at, out.find('\n', at) - at);
}

// A URL list of `count` URLs of about `bytes` bytes each.
std::string LongUrls(size_t count, size_t bytes) {
  std::string list;
  for (size_t i = 0; i < count; ++i) {
    list += "http://example.test/" + std::to_string(i) + "/" + std::string(bytes, 'u') + "\n";
  }
  return list;
}

// A tmpfs of 64 KiB mounted on a directory of the test, unmounted at the end.
class SmallDisk {
 public:
  explicit SmallDisk(const std::string& where) : path_(where) {
    mkdir(path_.c_str(), 0700);
    mounted_ = mount("tmpfs", path_.c_str(), "tmpfs", 0, "size=64k") == 0;
  }
  ~SmallDisk() {
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  bool mounted_ = false;
};

class OutputFiles : public ::testing::Test, public EchoPrologue {
 protected:
  // A closed-loop REQMOD run of one worker for `seconds_text` with long URLs.
  std::vector<std::string> FastLongUrlRun(const std::string& seconds_text,
                                          std::vector<std::string> extra) {
    const std::string urls = dir.Write("urls.txt", LongUrls(50, 3000));
    std::vector<std::string> args = {"-req", "-urls",        urls, "-t", "1",         "--pause",
                                     "0",    "--drop-share", "0",  "-D", seconds_text};
    args.insert(args.end(), extra.begin(), extra.end());
    return PellidorArgs(*echo, args);
  }
};

// A full disk under the log, and /dev/full under the JSON file: the first
// error is named at the default level, the run goes on to its end and exits
// with 4; the log's closing line counts the lost lines apart from the
// dropped ones, and the file holds whole lines only.
TEST_F(OutputFiles, AWriteErrorIsNamedAndEndsTheRunWithStatusFour) {
  SmallDisk disk(dir.File("small"));
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  EchoServer::Options quiet;
  quiet.record = false;
  ASSERT_TRUE(StartEcho(quiet));
  const std::string log = disk.File("run.log");
  const RunResult r = RunPellidor(FastLongUrlRun("2", {"--log", log}), seconds(40));
  EXPECT_EQ(r.status.Describe(), "exit 4") << r.err;
  EXPECT_EQ(CountOf(r.err, "cannot write " + log + ": No space left on device\n"), 1) << r.err;
  EXPECT_NE(r.out.find("Run duration reached."), std::string::npos);  // the run went on
  const std::string counts = LogCountsLine(r.out);
  long long written = -1, dropped = -1, lost = -1;
  ASSERT_EQ(sscanf(counts.c_str(),
                   "Exchange log: %lld lines written, %lld dropped (buffer full), %lld lost "
                   "(write failed)",
                   &written, &dropped, &lost),
            3)
      << counts;
  EXPECT_GT(lost, 0);
  const std::string text = ReadFile(log);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');                                   // no half line
  EXPECT_EQ(CountLines(text), static_cast<size_t>(written) + 1);  // the header too
  const long long exchanges = LastReportValue(r.out, "Requests served").value_or(-1) +
                              LastReportValue(r.out, "Requests failed").value_or(-1) +
                              LastReportValue(r.out, "Requests soft failed").value_or(0);
  EXPECT_EQ(written + dropped + lost, exchanges);

  const std::string file = dir.Write("a.txt", "payload\n");
  const RunResult j = RunPellidor(
      PellidorArgs(*echo, {"-t", "1", "-D", "1.5", "--json", "/dev/full", file}), seconds(40));
  EXPECT_EQ(j.status.Describe(), "exit 4") << j.err;
  EXPECT_EQ(CountOf(j.err, "cannot write /dev/full: No space left on device\n"), 1) << j.err;

  // --json on the small disk once it is full: the same, and no half line left.
  ASSERT_EQ(unlink(log.c_str()), 0);
  {
    const int fill = open(disk.File("filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fill, 0);
    const std::string block(4096, 'f');
    while (write(fill, block.data(), block.size()) > 0) {
    }
    close(fill);
  }
  const std::string json = disk.File("run.json");
  const RunResult f =
      RunPellidor(PellidorArgs(*echo, {"-t", "1", "-D", "1.5", "--json", json, file}), seconds(40));
  EXPECT_EQ(f.status.Describe(), "exit 4") << f.err;
  EXPECT_EQ(CountOf(f.err, "cannot write " + json + ": No space left on device\n"), 1) << f.err;
  const std::string written_json = ReadFile(json);
  EXPECT_TRUE(written_json.empty() || written_json.back() == '\n') << written_json;
}

// Paths that must not be written, each refused before any worker starts
// with its status and message, the file it names left as it was.
TEST_F(OutputFiles, NoLinkFollowedNoFileReplacedNoInputWritten) {
  ASSERT_TRUE(StartEcho());
  const std::string body = dir.Write("a.txt", "payload\n");
  const std::string urls = dir.Write("urls.txt", "http://example.test/\n");
  const std::string kept = dir.Write("kept.txt", "keep me\n");
  ASSERT_EQ(symlink(kept.c_str(), dir.File("link").c_str()), 0);
  ASSERT_EQ(symlink(dir.File("nowhere").c_str(), dir.File("dangling").c_str()), 0);
  ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0600), 0);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  } cases[] = {
      {{"--json", dir.File("link"), body},
       1,
       "cannot open " + dir.File("link") + ": a symbolic link, not followed"},
      {{"--log", dir.File("link"), "--overwrite", body},
       1,
       "cannot open " + dir.File("link") + ": a symbolic link, not followed"},
      {{"--log", dir.File("dangling"), body},
       1,
       "cannot open " + dir.File("dangling") + ": a symbolic link, not followed"},
      {{"--json", kept, body},
       1,
       "cannot open " + kept + ": File exists (--overwrite replaces it)"},
      {{"--log", kept, body}, 1, "cannot open " + kept + ": File exists (--overwrite replaces it)"},
      {{"--log", dir.File("fifo"), body},
       1,
       "cannot open " + dir.File("fifo") + ": no process reads it (a FIFO without a reader)"},
      {{"-req", "-urls", urls, "--json", urls},
       255,
       "--json " + urls + " is the same file as the -urls list " + urls +
           ": an output cannot also be an input"},
      {{"--json", dir.path() + "/./a.txt", body},
       255,
       "--json " + dir.path() + "/./a.txt is the same file as the file to send " + body +
           ": an output cannot also be an input"},
      {{"--log", body, "--overwrite", body},
       255,
       "--log " + body + " is the same file as the file to send " + body +
           ": an output cannot also be an input"},
      {{"--json", dir.File("new"), "--log", dir.path() + "/./new", body},
       255,
       "--json " + dir.File("new") + " and --log " + dir.path() + "/./new are the same file"},
      {{"--json", kept, "--log", kept, "--overwrite", body},
       255,
       "--json " + kept + " and --log " + kept + " are the same file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const RunResult r = RunPellidor(PellidorArgs(*echo, c.args), seconds(20));
    EXPECT_EQ(r.status.code, c.status) << r.status.Describe();
    EXPECT_NE(r.err.find(c.message + "\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Create thread"), std::string::npos) << r.out;
    EXPECT_EQ(ReadFile(kept), "keep me\n");
    EXPECT_EQ(ReadFile(body), "payload\n");
    EXPECT_EQ(ReadFile(urls), "http://example.test/\n");
    struct stat st {};
    EXPECT_NE(stat(dir.File("new").c_str(), &st), 0);  // nothing left behind
  }
}

// What may be written: a new file (mode 0600), an existing one with
// --overwrite, and devices in place.
TEST_F(OutputFiles, NewFilesOverwriteOnPurposeAndDevicesInPlace) {
  ASSERT_TRUE(StartEcho());
  const std::string body = dir.Write("a.txt", "payload\n");
  const std::string old_json = dir.Write("old.json", std::string(100000, 'x'));
  const std::string new_log = dir.File("new.log");
  const RunResult r = RunPellidor(PellidorArgs(*echo, {"-t", "1", "-m", "3", "--json", old_json,
                                                       "--log", new_log, "--overwrite", body}),
                                  seconds(30));
  EXPECT_EQ(r.status.Describe(), "exit 0") << r.err;
  EXPECT_EQ(ReadJsonLines(old_json).at("end"), "limit");  // replaced, not appended to
  struct stat st {};
  ASSERT_EQ(stat(new_log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const RunResult d = RunPellidor(PellidorArgs(*echo, {"-t", "1", "-m", "3", "--json", "/dev/null",
                                                       "--log", "/dev/null", body}),
                                  seconds(30));
  EXPECT_EQ(d.status.Describe(), "exit 0") << d.err;
  EXPECT_EQ(d.err.find("cannot"), std::string::npos) << d.err;
}

// A device node of the test's own (the null device, made with mknod) as
// --json and as --log: written in place, and still a device afterwards.
TEST_F(OutputFiles, ADeviceNodeStaysADevice) {
  const std::string json = dir.File("json.dev"), log = dir.File("log.dev");
  for (const std::string& node : {json, log}) {
    if (mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
      GTEST_SKIP() << "mknod: " << std::strerror(errno);
  }
  ASSERT_TRUE(StartEcho());
  const std::string body = dir.Write("a.txt", "payload\n");
  const RunResult r = RunPellidor(
      PellidorArgs(*echo, {"-t", "1", "-m", "3", "--json", json, "--log", log, body}), seconds(30));
  EXPECT_EQ(r.status.Describe(), "exit 0") << r.err;
  for (const std::string& node : {json, log}) {
    struct stat st {};
    ASSERT_EQ(lstat(node.c_str(), &st), 0) << node;
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << node << " was replaced";
  }
}

// A log reader that takes nothing: the stop still comes, on SIGINT, within
// the time-out, and the lines it did not take are counted as lost.
TEST_F(OutputFiles, AReaderThatTakesNothingCannotHoldTheStop) {
  EchoServer::Options quiet;
  quiet.record = false;
  ASSERT_TRUE(StartEcho(quiet));
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // never reads
  ASSERT_GE(reader, 0);
  auto p = Process::Start(pellidor_path(), FastLongUrlRun("60", {"--timeout", "2", "--log", fifo}));
  ASSERT_TRUE(p);
  // Two reports (their seconds count wall-clock time from the start, so a
  // slow start can make the first say 2 and the second 3).
  ASSERT_TRUE(p->WaitForStdoutCount("Running for ", 2, seconds(20))) << p->Stdout();
  const auto sigint_at = Clock::now();
  p->Signal(SIGINT);
  const ExitStatus st = p->Wait(seconds(30));
  const auto stop = Clock::now() - sigint_at;
  close(reader);
  EXPECT_EQ(st.Describe(), "exit 4") << p->Stderr();
  EXPECT_LT(stop, seconds(10));  // the 2 s time-out, the workers' own stop, and room
  EXPECT_NE(p->Stderr().find("cannot write " + fifo + ": timed out: the reader took nothing\n"),
            std::string::npos)
      << p->Stderr();
  EXPECT_NE(LogCountsLine(p->Stdout()).find(" lost (write failed)"), std::string::npos)
      << p->Stdout();
}

// One closed-loop worker with 3 KB URLs for two seconds: every exchange has
// its line, none dropped.
TEST_F(OutputFiles, AFastWorkerWithLongUrlsKeepsEveryLine) {
  EchoServer::Options quiet;
  quiet.record = false;
  ASSERT_TRUE(StartEcho(quiet));
  const std::string log = dir.File("run.log");
  const RunResult r = RunPellidor(FastLongUrlRun("2", {"--log", log}), seconds(40));
  ASSERT_EQ(r.status.Describe(), "exit 0") << r.err;
  const long long exchanges = LastReportValue(r.out, "Requests served").value_or(-1) +
                              LastReportValue(r.out, "Requests failed").value_or(-1) +
                              LastReportValue(r.out, "Requests soft failed").value_or(0);
  EXPECT_GT(exchanges, 1000);  // fast enough to overrun a buffer of a few lines
  EXPECT_EQ(LogCountsLine(r.out),
            "Exchange log: " + std::to_string(exchanges) + " lines written, 0 dropped");
  EXPECT_EQ(CountLines(ReadFile(log)), static_cast<size_t>(exchanges) + 1);
}

}  // namespace
}  // namespace pellidor::test
