// Where pellidor-report writes its page: a write error is named with its
// reason and fails the run; a device or FIFO is written in place and stays
// what it is; an output that is one of the inputs is refused.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "page_util.h"
#include "process.h"
#include "temp_dir.h"

namespace pellidor::report {
namespace {

using pellidor::test::Process;
using pellidor::test::ReadFile;
using pellidor::test::TempDir;
using test::fixture;
using test::Result;
using test::run_program;
using test::run_report;
using namespace std::chrono_literals;

mode_t file_type(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

// A character device node at `path` (major, minor); false when this test
// may not make one (no root, a nodev file system).
bool make_device(const std::string& path, unsigned major, unsigned minor) {
  return ::mknod(path.c_str(), S_IFCHR | 0666, makedev(major, minor)) == 0;
}

// The names in `dir`, sorted: what a write left beside its output.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}
using Names = std::vector<std::string>;

TEST(ReportOutput, AWriteErrorIsNamedWithItsReasonAndFails) {
  TempDir dir;
  const std::string full = dir.File("full");
  if (!make_device(full, 1, 7)) GTEST_SKIP() << "mknod: " << std::strerror(errno);
  Result r = run_report({fixture("run-a"), "-o", full});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "pellidor-report: " + full + ": No space left on device\n");
  EXPECT_EQ(file_type(full), S_IFCHR) << "the device node was replaced";
  EXPECT_EQ(names_in(dir.path()), Names{"full"});
}

TEST(ReportOutput, AWriteErrorOnStandardOutputIsNamedToo) {
  Result r = run_program("/bin/sh", {"-c", "exec \"$0\" \"$1\" -o - >/dev/full",
                                     PELLIDOR_REPORT_BIN, fixture("run-a")});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "pellidor-report: standard output: No space left on device\n");
}

TEST(ReportOutput, ADeviceIsWrittenInPlaceAndStaysADevice) {
  TempDir dir;
  const std::string null = dir.File("null");
  if (!make_device(null, 1, 3)) GTEST_SKIP() << "mknod: " << std::strerror(errno);
  Result r = run_report({fixture("run-a"), "-o", null});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(file_type(null), S_IFCHR) << "the device node was replaced";
  EXPECT_EQ(names_in(dir.path()), Names{"null"});
}

TEST(ReportOutput, AFifoIsWrittenInPlaceAndStaysAFifo) {
  TempDir dir;
  const std::string fifo = dir.File("page.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  // Read without blocking, so that the reader ends even if the report
  // never opens the FIFO (or replaces it).
  const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  std::atomic<bool> done{false};
  std::string read_back;
  std::thread reader([&] {
    char buf[65536];
    for (;;) {
      const bool last = done.load();
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 50);
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) read_back.append(buf, size_t(n));
      if (last) break;
    }
  });
  Result r = run_report({fixture("run-a"), "-o", fifo});
  done = true;
  reader.join();
  ::close(fd);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(file_type(fifo), S_IFIFO);
  EXPECT_TRUE(read_back.starts_with("<!DOCTYPE html>"));
  EXPECT_TRUE(read_back.ends_with("</html>\n"));
}

// A FIFO that no process reads: refused at once, not waited on for ever.
TEST(ReportOutput, AFifoWithoutAReaderIsRefusedAtOnce) {
  TempDir dir;
  const std::string fifo = dir.File("page.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  auto p = Process::Start(PELLIDOR_REPORT_BIN, {fixture("run-a"), "-o", fifo});
  ASSERT_TRUE(p);
  const auto st = p->Wait(30s);
  EXPECT_EQ(st.Describe(), "exit 1");
  EXPECT_EQ(p->Stderr(),
            "pellidor-report: " + fifo + ": no process reads it (a FIFO without a reader)\n");
  EXPECT_EQ(file_type(fifo), S_IFIFO);
}

// Whatever is planted beside the output (a link where a temporary file of a
// fixed name would go) is neither followed nor removed; the page replaces
// the output whole and leaves nothing else behind.
TEST(ReportOutput, NothingPlantedBesideTheOutputIsFollowed) {
  TempDir dir;
  const std::string victim = dir.Write("victim", "not the page\n");
  const std::string out = dir.File("page.html");
  for (const char* suffix : {".tmp", ".new", "~"})
    ASSERT_EQ(::symlink(victim.c_str(), (out + suffix).c_str()), 0) << std::strerror(errno);
  dir.Write("page.html", "an older page\n");
  Result r = run_report({fixture("run-a"), "-o", out});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ReadFile(victim), "not the page\n");
  EXPECT_TRUE(ReadFile(out).starts_with("<!DOCTYPE html>"));
  EXPECT_EQ(file_type(out), S_IFREG);
  EXPECT_EQ(names_in(dir.path()),
            (Names{"page.html", "page.html.new", "page.html.tmp", "page.html~", "victim"}));
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << "the mode a plain create gives";
}

TEST(ReportOutput, DevStdoutIsTheStandardOutput) {
  Result r = run_report({fixture("run-a"), "-o", "/dev/stdout"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("<!DOCTYPE html>"));
  EXPECT_TRUE(r.out.ends_with("</html>\n"));
  EXPECT_EQ(file_type("/dev/stdout"), S_IFLNK);
}

TEST(ReportOutput, AnOutputThatIsAnInputIsRefusedWhateverItsName) {
  TempDir dir;
  const std::string run_file = dir.Write("r.json", ReadFile(fixture("run-a")));
  const std::string other = dir.Write("other.json", ReadFile(fixture("run-a")));
  ASSERT_EQ(::link(run_file.c_str(), dir.File("alias.json").c_str()), 0);
  std::filesystem::create_directory(dir.File("sub"));
  for (const std::string& out :
       {run_file, dir.File("alias.json"), dir.File("sub/../r.json"), dir.File("./r.json")}) {
    Result r = run_report({other, run_file, "-o", out});
    EXPECT_EQ(r.code, 1) << out;
    EXPECT_EQ(r.err, "pellidor-report: " + out + ": is the run file " + run_file +
                         " too; the page would overwrite it\n")
        << out;
    EXPECT_EQ(ReadFile(run_file), ReadFile(fixture("run-a"))) << out;
    EXPECT_EQ(names_in(dir.path()), (Names{"alias.json", "other.json", "r.json", "sub"})) << out;
  }
  // A regular file that is no input is still replaced whole.
  Result r = run_report({run_file, "-o", other});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(ReadFile(other).starts_with("<!DOCTYPE html>"));
  EXPECT_EQ(file_type(other), S_IFREG);
}

}  // namespace
}  // namespace pellidor::report
