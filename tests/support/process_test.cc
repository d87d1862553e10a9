// Tests of the process runner and temporary directories the other tests
// stand on.
#include "process.h"

#include <signal.h>

#include <filesystem>

#include "gtest/gtest-spi.h"
#include "gtest/gtest.h"
#include "temp_dir.h"

namespace {

using pellidor::test::Process;
using namespace std::chrono_literals;

const std::string kSh = "/bin/sh";

TEST(ProcessRunner, ExitCodesAndBothStreams) {
  auto r = pellidor::test::Run(kSh, {"-c", "echo out; echo err >&2; exit 3"}, 10s);
  EXPECT_TRUE(r.status.exited);
  EXPECT_EQ(r.status.code, 3);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_EQ(r.status.Describe(), "exit 3");
}

// The output must be read while the child runs: read only after its exit, it would fill the pipe
// and block the child until the deadline.
TEST(ProcessRunner, LargeOutputNeverBlocksTheChild) {
  // 8 MiB on each stream, far beyond a pipe's buffer.
  auto r = pellidor::test::Run(
      kSh, {"-c", "head -c 8388608 /dev/zero; head -c 8388608 /dev/zero >&2"}, 30s);
  EXPECT_EQ(r.status.code, 0);
  EXPECT_EQ(r.out.size(), 8388608u);
  EXPECT_EQ(r.err.size(), 8388608u);
}

TEST(ProcessRunner, SignalsAndIncrementalOutput) {
  // exec puts sleep in the shell's place, so the signal reaches it directly and no grandchild
  // keeps the pipes open.
  auto p = Process::Start(kSh, {"-c", "echo ready; exec sleep 30"});
  ASSERT_TRUE(p);
  auto line = p->WaitForStdoutLine("rea", 10s);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "ready");
  EXPECT_TRUE(p->WaitForStdout("ready", 1s));
  // sleep keeps stdout open, so this call waits the full 100 ms.
  EXPECT_FALSE(p->WaitForStdout("never printed", 100ms));
  EXPECT_TRUE(p->Running());
  ASSERT_TRUE(p->Signal(SIGTERM));
  auto st = p->Wait(10s);
  EXPECT_FALSE(st.exited);
  EXPECT_EQ(st.signal, SIGTERM);
  // Wait has reaped the child, so Running answers from reaped_ alone.
  EXPECT_FALSE(p->Running());
}

TEST(ProcessRunner, DeadlineKillsAndFails) {
  auto p = Process::Start(kSh, {"-c", "exec sleep 30"});
  ASSERT_TRUE(p);
  pellidor::test::ExitStatus st;
  // Wait reports a test failure on expiry; the macro expects it and catches it, which works
  // because Wait runs on this thread.
  EXPECT_NONFATAL_FAILURE(st = p->Wait(200ms), "still running");
  EXPECT_TRUE(st.timed_out);
  EXPECT_EQ(st.signal, SIGKILL);
}

TEST(ProcessRunner, EnvironmentWorkingDirectoryAndStdin) {
  pellidor::test::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  Process::Options o;
  // HOME is usually inherited as well, so this also checks that the option's entry wins.
  o.env = {"PELLIDOR_TEST_VAR=a b", "HOME=/nowhere"};
  o.cwd = dir.path();
  o.stdin_data = "from stdin";
  auto r =
      pellidor::test::Run(kSh, {"-c", "echo \"$PELLIDOR_TEST_VAR|$HOME|$(pwd)|$(cat)\""}, 10s, o);
  // The path is made canonical because pwd may print the resolved directory when the temporary one
  // lies behind a symbolic link.
  EXPECT_EQ(r.out,
            "a b|/nowhere|" + std::filesystem::canonical(dir.path()).string() + "|from stdin\n");
  // Without stdin data the child reads an empty stdin.
  EXPECT_EQ(pellidor::test::Run(kSh, {"-c", "cat; echo end"}, 10s).out, "end\n");
  Process::Options clear;
  clear.clear_env = true;
  clear.env = {"ONLY=1"};
  // The full path is needed because execve does not search PATH.
  EXPECT_EQ(pellidor::test::Run("/usr/bin/env", {}, 10s, clear).out, "ONLY=1\n");
}

TEST(ProcessRunner, MissingBinaryExits127) {
  // The fork succeeds and only the child's execve fails, so this is an exit status and not a null
  // Process.
  auto r = pellidor::test::Run("/nonexistent/binary", {}, 10s);
  EXPECT_TRUE(r.status.exited);
  EXPECT_EQ(r.status.code, 127);
}

TEST(TempDirHelper, WritesFilesAndRemovesEverything) {
  std::string path;
  {
    pellidor::test::TempDir dir;
    path = dir.path();
    // The length 3 keeps the NUL and the byte after it, which a plain C string would lose.
    std::string f = dir.Write("a file", std::string("x\0y", 3));
    ASSERT_FALSE(f.empty());
    bool ok = false;
    EXPECT_EQ(pellidor::test::ReadFile(f, &ok), std::string("x\0y", 3));
    EXPECT_TRUE(ok);
    // A nested directory makes the clean-up recursive.
    std::filesystem::create_directories(dir.File("sub/dir"));
    ASSERT_TRUE(pellidor::test::WriteFile(dir.File("sub/dir/b"), "b"));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  // Starting from true shows that ReadFile itself clears the flag.
  bool ok = true;
  EXPECT_EQ(pellidor::test::ReadFile(path + "/a file", &ok), "");
  EXPECT_FALSE(ok);
}

}  // namespace
