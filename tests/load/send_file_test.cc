// respmod_send_file against a scripted server: the body that goes out is
// exactly the length announced in its Content-Length, whatever happens to the
// file between the open and the send.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "icapclient/icapclient.h"
#include "load/load.h"
#include "run/run.h"
#include "run_state_fixture.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"

namespace pellidor::test {
namespace {

const char kOptions[] =
    "ICAP/1.0 200 OK\r\nMethods: RESPMOD, REQMOD\r\nISTag: \"t1\"\r\n"
    "Encapsulated: null-body=0\r\n\r\n";
const char k204[] = "ICAP/1.0 204 No Content\r\nISTag: \"t1\"\r\nEncapsulated: null-body=0\r\n\r\n";

class SendFile : public RunStateTest {
 protected:
  void SetUp() override {
    RunStateTest::SetUp();
    CONN_TIMEOUT = 5;
    VL_DEBUG_LEVEL = 0;
  }

  // Runs one exchange sending `path` to `server` (started here). Returns
  // the result; *keep_alive as respmod_send_file leaves it.
  int Send(FakeServer& server, const std::string& path, int* keep_alive) {
    if (!server.Start()) {
      ADD_FAILURE() << "fake server did not start";
      return 99;
    }
    auto connection = vl_connect_to("127.0.0.1", server.port(), 0, 5);
    if (!connection) {
      ADD_FAILURE() << "no connection";
      return 99;
    }
    auto request = vl_client_request(connection.get(), "127.0.0.1", "echo");
    request->method = VL_METHOD_RESPMOD;
    request->allow_204 = 1;
    const int result = respmod_send_file(request.get(), path, keep_alive);
    vl_request_destroy(std::move(request));
    vl_connection_hard_close(std::move(connection));
    return result;
  }

  TempDir dir;
};

// The file grows after the open: only the announced 100 bytes go out, and
// the exchange is served.
TEST_F(SendFile, FileThatGrowsSendsTheAnnouncedLength) {
  const std::string path = dir.Write("grows.bin", std::string(100, 'a'));
  FakeServer server;
  server.Expect("OPTIONS ")
      .Expect("\r\n\r\n")
      .Do([path] { std::ofstream(path, std::ios::app) << std::string(5000, '~'); })
      .Send(kOptions)
      .Expect("\r\n\r\n")
      .Expect("\r\n0\r\n\r\n")
      .Send(k204)
      .ExpectClose();
  int keep_alive = -1;
  EXPECT_EQ(Send(server, path, &keep_alive), 1);
  EXPECT_TRUE(server.Finish()) << server.failure();
  const std::string got = server.received();
  EXPECT_NE(got.find("Content-Length: 100\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("\r\n\r\n64\r\n" + std::string(100, 'a') + "\r\n0\r\n\r\n"), std::string::npos)
      << got;
  EXPECT_EQ(got.find('~'), std::string::npos) << "bytes past the announced length went out";
  EXPECT_EQ(keep_alive, 1);
}

// The file shrinks after the open: the body would go out shorter than its
// Content-Length, so the exchange fails hard and the connection goes.
TEST_F(SendFile, FileThatShrinksFailsTheExchange) {
  const std::string path = dir.Write("shrinks.bin", std::string(2000, 'a'));
  FakeServer server;
  server.Expect("OPTIONS ")
      .Expect("\r\n\r\n")
      .Do([path] { ASSERT_EQ(truncate(path.c_str(), 10), 0); })
      .Send(kOptions)
      .ExpectClose();
  int keep_alive = -1;
  EXPECT_EQ(Send(server, path, &keep_alive), -1);
  EXPECT_TRUE(server.Finish()) << server.failure();
  // The body is read before the request goes out: here nothing of it left.
  const std::string got = server.received();
  EXPECT_EQ(got.find("\r\n0\r\n\r\n"), std::string::npos) << "the short body was ended as whole";
  EXPECT_EQ(keep_alive, 0);
}

// A file of /proc: its size is 0 though reading it gives text. What goes
// out is what the size says: an empty body under "Content-Length: 0".
TEST_F(SendFile, ProcFileGoesOutAsAnEmptyBody) {
  struct stat st = {};
  ASSERT_EQ(stat("/proc/self/status", &st), 0);
  ASSERT_EQ(st.st_size, 0);
  FakeServer server;
  server.Expect("OPTIONS ")
      .Expect("\r\n\r\n")
      .Send(kOptions)
      .Expect("Content-Length: 0\r\n\r\n0\r\n\r\n")
      .Send(k204)
      .ExpectClose();
  int keep_alive = -1;
  EXPECT_EQ(Send(server, "/proc/self/status", &keep_alive), 1);
  EXPECT_TRUE(server.Finish()) << server.failure();
  EXPECT_EQ(server.received().find("Name:"), std::string::npos) << server.received();
}

}  // namespace
}  // namespace pellidor::test
