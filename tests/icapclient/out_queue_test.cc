// The exchange's output queue: its bound, and writes the socket takes only
// in part.
#include "icapclient/out_queue.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace icapclient_internal {
namespace {

struct SocketPair {
  int fd[2] = {-1, -1};
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
  ~SocketPair() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  std::string ReadAvailable() {
    std::string got;
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(fd[1], buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) return got;
      got.append(buf, static_cast<size_t>(n));
    }
  }
};

TEST(OutQueue, RefusesAPiecePastItsBound) {
  std::vector<std::string> pieces;
  for (int i = 0; i <= OutQueue::kMaxPieces; ++i) pieces.push_back("piece" + std::to_string(i));
  OutQueue q;
  std::string want;
  for (int i = 0; i < OutQueue::kMaxPieces; ++i) {
    ASSERT_TRUE(q.Push(pieces[i]));
    want += pieces[i];
  }
  EXPECT_TRUE(q.Push(""));  // an empty piece takes no room
  EXPECT_FALSE(q.Push(pieces.back()));
  SocketPair sp;
  EXPECT_EQ(q.Send(sp.fd[0]), static_cast<ssize_t>(want.size()));
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(sp.ReadAvailable(), want);
  // Drained, it takes pieces again.
  EXPECT_TRUE(q.Push(pieces.back()));
}

// A socket that takes a few kilobytes per call: every piece goes out once,
// in order, however the writes are cut.
TEST(OutQueue, PartialWritesAdvance) {
  SocketPair sp;
  int small = 4096;
  ASSERT_EQ(setsockopt(sp.fd[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  std::string big(300000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::string a = "head\r\n", c = "\r\n0\r\n\r\n";
  OutQueue q;
  ASSERT_TRUE(q.Push(a) && q.Push(big) && q.Push(c));
  std::string got;
  int partial = 0;
  for (int round = 0; round < 100000 && !q.empty(); ++round) {
    ssize_t n = q.Send(sp.fd[0]);
    ASSERT_GE(n, 0);
    if (!q.empty() && n > 0) ++partial;
    got += sp.ReadAvailable();
  }
  got += sp.ReadAvailable();
  EXPECT_TRUE(q.empty());
  EXPECT_GT(partial, 1);
  ASSERT_EQ(got.size(), a.size() + big.size() + c.size());
  EXPECT_TRUE(got == a + big + c);
}

}  // namespace
}  // namespace icapclient_internal
