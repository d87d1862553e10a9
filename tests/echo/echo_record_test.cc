// The record of pellidor-echo on a file system that fills up.
#include <sys/mount.h>

#include <csignal>
#include <string>

#include "gtest/gtest.h"
#include "raw_client.h"
#include "support/echo_server.h"
#include "support/temp_dir.h"

namespace {

using pellidor::test::EchoServer;
using namespace std::chrono_literals;

// A small tmpfs mounted for the test's lifetime; mounted() is false where
// mounting is not allowed.
class SmallTmpfs {
 public:
  explicit SmallTmpfs(const std::string& dir) : dir_(dir) {
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") == 0;
  }
  ~SmallTmpfs() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

// A full disk: the first failed write is named with its reason at once, the
// server goes on serving, the file keeps only whole entries, and the stop
// ends with status 3.
TEST(EchoRecord, AFullDiskIsNamedAndEndsWithStatus3) {
  pellidor::test::TempDir dir;
  SmallTmpfs fs(dir.path());
  if (!fs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  const std::string path = dir.path() + "/record";
  EchoServer::Options o;
  o.record = false;
  o.args = {"--record", path};
  auto s = EchoServer::Start(o);
  ASSERT_TRUE(s);
  echo_test::RawClient c;
  ASSERT_TRUE(c.Connect(s->host(), s->port()));
  const std::string body(4000, 'b');  // about 8 KB of record per exchange
  int sent = 0;
  for (; sent < 40 && !s->process().WaitForStderr("cannot write record", 0ms); ++sent) {
    ASSERT_TRUE(c.Send(echo_test::Respmod(body)));
    echo_test::Answer a = c.ReadAnswer();
    ASSERT_EQ(a.status, 200);
  }
  ASSERT_TRUE(s->process().WaitForStderr("cannot write record", 5s)) << s->process().Stderr();
  EXPECT_LT(sent, 40);
  // Serving goes on.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(c.Send(echo_test::Respmod(body)));
    echo_test::Answer a = c.ReadAnswer();
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, body);
  }
  ASSERT_TRUE(s->process().Signal(SIGTERM));
  pellidor::test::ExitStatus st = s->process().Wait(10s);
  EXPECT_TRUE(st.exited && st.code == 3) << st.Describe();
  const std::string err = s->process().Stderr();
  EXPECT_NE(
      err.find("pellidor-echo: cannot write record file \"" + path + "\": No space left on device"),
      std::string::npos)
      << err;
  EXPECT_EQ(err.find("cannot write record"), err.rfind("cannot write record")) << "named once";
  // Whole entries only (a cut entry fails the parse), and fewer than were
  // served.
  auto entries = pellidor::test::ParseRecord(pellidor::test::ReadFile(path));
  EXPECT_GE(entries.size(), 1u);
  EXPECT_LT(entries.size(), static_cast<size_t>(sent + 5));
}

}  // namespace
