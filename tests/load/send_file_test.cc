// respmod_send_file against a scripted server: the body that goes out is
// exactly the length announced in its Content-Length, whatever happens to the
// file between the open and the send.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "icapclient/icapclient.h"
#include "load/load.h"
#include "load_fixture.h"
#include "run/header_options.h"
#include "run/run.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"

namespace pellidor::test {
namespace {

const char kOptions[] =
    "ICAP/1.0 200 OK\r\nMethods: RESPMOD, REQMOD\r\nISTag: \"t1\"\r\n"
    "Encapsulated: null-body=0\r\n\r\n";
const char k204[] = "ICAP/1.0 204 No Content\r\nISTag: \"t1\"\r\nEncapsulated: null-body=0\r\n\r\n";

class SendFile : public LoadContextTest {
 protected:
  void SetUp() override {
    LoadContextTest::SetUp();
    settings.CONN_TIMEOUT = 5;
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
    const int result = respmod_send_file(load, request.get(), path, keep_alive);
    vl_request_destroy(std::move(request));
    vl_connection_hard_close(std::move(connection));
    return result;
  }

  TempDir dir;
};

// The HTTP header blocks of one RESPMOD request as the server received it,
// with the seconds between which it was sent.
struct SentBlocks {
  std::vector<std::string> request;
  std::vector<std::string> response;
  time_t from = 0;
  time_t to = 0;
};

// The lines of the header block that starts at `at` in `bytes`; `at` moves
// past its empty line.
std::vector<std::string> BlockAt(const std::string& bytes, size_t* at) {
  std::vector<std::string> lines;
  for (;;) {
    const size_t end = bytes.find("\r\n", *at);
    if (end == std::string::npos) return lines;
    std::string line = bytes.substr(*at, end - *at);
    *at = end + 2;
    if (line.empty()) return lines;
    lines.push_back(std::move(line));
  }
}

// The HTTP header blocks of every RESPMOD request in `bytes`, in order.
std::vector<SentBlocks> RespmodBlocksIn(const std::string& bytes) {
  std::vector<SentBlocks> found;
  for (size_t at = bytes.find("RESPMOD icap://"); at != std::string::npos;
       at = bytes.find("RESPMOD icap://", at)) {
    SentBlocks b;
    BlockAt(bytes, &at);  // the ICAP head
    b.request = BlockAt(bytes, &at);
    b.response = BlockAt(bytes, &at);
    found.push_back(std::move(b));
  }
  return found;
}

// The Date text of second `t` as the request blocks write it.
std::string DateText(time_t t) {
  char buf[64];
  if (ctime_r(&t, buf) == nullptr) return {};
  std::string text(buf);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Whether `line` is `name` followed by the Date text of a second from
// `from` to `to`.
bool IsDateLineWithin(const std::string& line, const std::string& name, time_t from, time_t to) {
  for (time_t t = from; t <= to; ++t) {
    if (line == name + DateText(t)) return true;
  }
  return false;
}

// Several exchanges on one connection from one thread, so that each finds
// the header blocks the one before left: before exchange i, `steps[i]`
// changes the world and returns the path to send.
class KeptBlocks : public SendFile {
 protected:
  std::vector<SentBlocks> Run(const std::vector<std::function<std::string()>>& steps) {
    FakeServer server;
    server.Expect("OPTIONS ").Expect("\r\n\r\n").Send(kOptions);
    for (size_t i = 0; i < steps.size(); ++i) server.Expect("\r\n0\r\n\r\n").Send(k204);
    server.ExpectClose();
    if (!server.Start()) {
      ADD_FAILURE() << "fake server did not start";
      return {};
    }
    auto connection = vl_connect_to("127.0.0.1", server.port(), 0, 5);
    if (!connection) {
      ADD_FAILURE() << "no connection";
      return {};
    }
    auto request = vl_client_request(connection.get(), "127.0.0.1", "echo");
    request->method = VL_METHOD_RESPMOD;
    request->allow_204 = 1;
    std::vector<std::pair<time_t, time_t>> times;
    for (const auto& step : steps) {
      const std::string path = step();
      const time_t from = time(nullptr);
      int keep_alive = -1;
      EXPECT_EQ(respmod_send_file(load, request.get(), path, &keep_alive), 1) << path;
      EXPECT_EQ(keep_alive, 1) << path;
      times.emplace_back(from, time(nullptr));
      vl_client_request_reuse(request.get());
    }
    vl_request_destroy(std::move(request));
    vl_connection_hard_close(std::move(connection));
    EXPECT_TRUE(server.Finish()) << server.failure();
    std::vector<SentBlocks> found = RespmodBlocksIn(server.received());
    EXPECT_EQ(found.size(), steps.size()) << server.received();
    for (size_t i = 0; i < found.size() && i < times.size(); ++i) {
      found[i].from = times[i].first;
      found[i].to = times[i].second;
    }
    return found;
  }
};

// Waits (bounded) until the clock has passed second `t`.
void WaitPastSecond(time_t t) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (time(nullptr) <= t && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GT(time(nullptr), t) << "the clock did not move";
}

// Checks every line of `b`, the blocks of an exchange of `path` announcing
// `length` bytes, with `hx` and `rhx` the -hx and -rhx lines at their ends.
void ExpectBlocks(const SentBlocks& b, const std::string& path, size_t length,
                  const std::vector<std::string>& hx = {},
                  const std::vector<std::string>& rhx = {}) {
  ASSERT_EQ(b.request.size(), 3 + hx.size());
  EXPECT_EQ(b.request[0], "GET file://" + path + " HTTP/1.1");
  EXPECT_TRUE(IsDateLineWithin(b.request[1], "Date: ", b.from, b.to)) << b.request[1];
  EXPECT_EQ(b.request[2], "User-Agent: Vostrel-Client/x.xx");
  for (size_t i = 0; i < hx.size(); ++i) EXPECT_EQ(b.request[3 + i], hx[i]);
  ASSERT_EQ(b.response.size(), 6 + rhx.size());
  EXPECT_EQ(b.response[0], "HTTP/1.1 200 OK");
  EXPECT_EQ(b.response[1], "Filetype: Unknown");
  EXPECT_EQ(b.response[2], "User: murgeth");
  EXPECT_TRUE(IsDateLineWithin(b.response[3], "Date: ", b.from, b.to)) << b.response[3];
  EXPECT_EQ(b.response[4], "Last-Modified: " + b.response[3].substr(6));
  EXPECT_EQ(b.response[5], "Content-Length: " + std::to_string(length));
  for (size_t i = 0; i < rhx.size(); ++i) EXPECT_EQ(b.response[6 + i], rhx[i]);
}

// The kept blocks follow what changed between two exchanges: the file's
// length (same file, written anew), the file and so the URL, the second of
// the Date lines, and the -hx and -rhx lines (changed only between runs).
TEST_F(KeptBlocks, FollowWhatChangedBetweenExchanges) {
  const std::string a = dir.Write("a.bin", std::string(100, 'a'));
  const std::string b = dir.Write("bb.bin", std::string(7, 'b'));
  const std::string c = dir.Write("c.bin", std::string(100, 'c'));  // same length as a
  const std::string d = dir.Write("d.bin", std::string(100, 'd'));  // same lengths as c
  time_t last = 0;
  const std::vector<SentBlocks> sent = Run({
      [&] { return a; },
      [&] { return a; },
      [&] {
        EXPECT_TRUE(WriteFile(a, std::string(12345, 'a')));
        return a;
      },
      [&] { return b; },
      [&] { return c; },
      [&] {
        last = time(nullptr);
        WaitPastSecond(last);
        return c;
      },
      [&] {
        settings.headers.http_xheaders = vl_headers_create();
        vl_headers_add(settings.headers.http_xheaders.get(), "X-Req: 1");
        settings.headers.http_resp_xheaders = vl_headers_create();
        vl_headers_add(settings.headers.http_resp_xheaders.get(), "X-Res: 1");
        vl_headers_add(settings.headers.http_resp_xheaders.get(), "X-Res: 2");
        return c;
      },
      [&] {
        settings.headers.http_xheaders.reset();
        return c;
      },
      [&] {
        settings.headers.http_resp_xheaders.reset();
        return c;
      },
      [&] { return d; },
  });
  ASSERT_EQ(sent.size(), 10u);
  ExpectBlocks(sent[0], a, 100);
  ExpectBlocks(sent[1], a, 100);
  ExpectBlocks(sent[2], a, 12345);
  ExpectBlocks(sent[3], b, 7);
  ExpectBlocks(sent[4], c, 100);
  ExpectBlocks(sent[5], c, 100);
  EXPECT_GT(sent[5].from, last);
  EXPECT_NE(sent[5].request[1], sent[4].request[1]);
  ExpectBlocks(sent[6], c, 100, {"X-Req: 1"}, {"X-Res: 1", "X-Res: 2"});
  ExpectBlocks(sent[7], c, 100, {}, {"X-Res: 1", "X-Res: 2"});
  ExpectBlocks(sent[8], c, 100);
  ExpectBlocks(sent[9], d, 100);
}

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

// The HTTP request blocks of every REQMOD request in `bytes`, in order.
std::vector<std::vector<std::string>> ReqmodBlocksIn(const std::string& bytes) {
  std::vector<std::vector<std::string>> found;
  for (size_t at = bytes.find("REQMOD icap://"); at != std::string::npos;
       at = bytes.find("REQMOD icap://", at)) {
    BlockAt(bytes, &at);  // the ICAP head
    found.push_back(BlockAt(bytes, &at));
  }
  return found;
}

// REQMOD exchanges on one connection from one thread, each finding the
// request block the one before left: the GET line follows the URL (also
// one of the same length), the Date line the second, the -hx lines the
// table.
TEST_F(SendFile, KeptReqmodBlockFollowsWhatChanged) {
  struct Step {
    std::string url;
    std::function<void()> before;
    std::string want_get;
    std::vector<std::string> want_hx;
  };
  time_t last = 0;
  const std::vector<Step> steps = {
      {"a.example/x", nullptr, "GET http://a.example/x HTTP/1.1", {}},
      {"a.example/x", nullptr, "GET http://a.example/x HTTP/1.1", {}},
      {"b.example/y", nullptr, "GET http://b.example/y HTTP/1.1", {}},
      {"http://c/ z", nullptr, "GET http://c/%20z HTTP/1.1", {}},
      {"http://c/ z",
       [&] {
         last = time(nullptr);
         WaitPastSecond(last);
       },
       "GET http://c/%20z HTTP/1.1",
       {}},
      {"http://c/ z",
       [this] {
         settings.headers.http_xheaders = vl_headers_create();
         vl_headers_add(settings.headers.http_xheaders.get(), "X-Req: 1");
       },
       "GET http://c/%20z HTTP/1.1",
       {"X-Req: 1"}},
      {"http://d/ z",
       [this] { settings.headers.http_xheaders.reset(); },
       "GET http://d/%20z HTTP/1.1",
       {}},
  };
  FakeServer server;
  server.Expect("OPTIONS ").Expect("\r\n\r\n").Send(kOptions);
  for (size_t i = 0; i < steps.size(); ++i) server.Expect("\r\n\r\n").Expect("\r\n\r\n").Send(k204);
  server.ExpectClose();
  ASSERT_TRUE(server.Start());
  auto connection = vl_connect_to("127.0.0.1", server.port(), 0, 5);
  ASSERT_TRUE(connection);
  auto request = vl_client_request(connection.get(), "127.0.0.1", "echo");
  request->allow_204 = 1;
  std::vector<std::pair<time_t, time_t>> times;
  for (const Step& step : steps) {
    if (step.before) step.before();
    const time_t from = time(nullptr);
    int keep_alive = -1;
    EXPECT_EQ(reqmod_send_url(load, request.get(), step.url, &keep_alive), 1) << step.url;
    EXPECT_EQ(keep_alive, 1) << step.url;
    times.emplace_back(from, time(nullptr));
    vl_client_request_reuse(request.get());
  }
  vl_request_destroy(std::move(request));
  vl_connection_hard_close(std::move(connection));
  EXPECT_TRUE(server.Finish()) << server.failure();
  const auto sent = ReqmodBlocksIn(server.received());
  ASSERT_EQ(sent.size(), steps.size()) << server.received();
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("exchange " + std::to_string(i));
    const std::vector<std::string>& b = sent[i];
    ASSERT_EQ(b.size(), 3 + steps[i].want_hx.size());
    EXPECT_EQ(b[0], steps[i].want_get);
    EXPECT_TRUE(IsDateLineWithin(b[1], "Date: ", times[i].first, times[i].second)) << b[1];
    EXPECT_EQ(b[2], "User-Agent: Pellidor/x.xx");
    for (size_t k = 0; k < steps[i].want_hx.size(); ++k) EXPECT_EQ(b[3 + k], steps[i].want_hx[k]);
  }
  EXPECT_GT(times[4].first, last);
  EXPECT_NE(sent[4][1], sent[3][1]);
}

// A thread that stays alive between the jobs it runs, so that what it keeps
// for itself (the files it met) lasts from one job to the next.
class LastingThread {
 public:
  LastingThread() : thread_([this] { Loop(); }) {}
  ~LastingThread() {
    Post(nullptr);
    thread_.join();
  }
  // Runs `job` on the thread and waits for its end.
  void Run(std::function<void()> job) {
    Post(std::move(job));
    std::unique_lock lock(m_);
    done_cv_.wait(lock, [this] { return !job_ && !pending_; });
  }

 private:
  void Post(std::function<void()> job) {
    std::lock_guard lock(m_);
    job_ = std::move(job);
    pending_ = true;
    cv_.notify_all();
  }
  void Loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(m_);
        cv_.wait(lock, [this] { return pending_; });
        job = std::move(job_);
        job_ = nullptr;
      }
      if (!job) return;
      job();
      std::lock_guard lock(m_);
      pending_ = false;
      done_cv_.notify_all();
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  std::function<void()> job_;
  bool pending_ = false;
  std::thread thread_;
};

// Two threads that both sent a file, which is then replaced by a rename:
// each sends the new file, also the one that finds the shared table already
// moved on (it must not keep the descriptor of the old one for itself).
// Then removed: both fail softly; written again: both send it.
TEST_F(SendFile, ReplacedFileIsSentAnewByEveryThread) {
  const std::string path = dir.Write("body.txt", "old\n");
  // The results of the exchanges below, one connection each: a file that
  // cannot be sent sends nothing.
  const std::vector<int> results = {1, 1, 1, 1, 0, 0, 1, 1, 1, 1};
  FakeServer server;
  server.Expect("OPTIONS ").Expect("\r\n\r\n").Send(kOptions);
  for (size_t i = 0; i < results.size(); ++i) {
    if (i > 0) server.Accept();
    if (results[i] == 1) server.Expect("\r\n0\r\n\r\n").Send(k204);
    server.ExpectClose();
  }
  ASSERT_TRUE(server.Start());
  auto exchange = [&](int want) {
    auto connection = vl_connect_to("127.0.0.1", server.port(), 0, 5);
    ASSERT_TRUE(connection);
    auto request = vl_client_request(connection.get(), "127.0.0.1", "echo");
    request->method = VL_METHOD_RESPMOD;
    request->allow_204 = 1;
    int keep_alive = -1;
    EXPECT_EQ(respmod_send_file(load, request.get(), path, &keep_alive), want);
    vl_request_destroy(std::move(request));
    vl_connection_hard_close(std::move(connection));
  };
  LastingThread one;
  LastingThread two;
  one.Run([&] { exchange(1); });
  two.Run([&] { exchange(1); });
  const std::string next = dir.Write("next.txt", "the new one\n");
  ASSERT_EQ(std::rename(next.c_str(), path.c_str()), 0);
  one.Run([&] { exchange(1); });
  two.Run([&] { exchange(1); });
  ASSERT_EQ(std::remove(path.c_str()), 0);
  one.Run([&] { exchange(0); });
  two.Run([&] { exchange(0); });
  ASSERT_TRUE(WriteFile(path, "back again\n"));
  two.Run([&] { exchange(1); });
  one.Run([&] { exchange(1); });
  one.Run([&] { exchange(1); });
  two.Run([&] { exchange(1); });
  EXPECT_TRUE(server.Finish()) << server.failure();
  const std::string got = server.received();
  auto count = [&](const std::string& body) {  // bodies sent whole, as one chunk
    char size[24];
    std::snprintf(size, sizeof size, "%zx", body.size());
    return server.Count("\r\n\r\n" + std::string(size) + "\r\n" + body + "\r\n0\r\n");
  };
  EXPECT_EQ(count("old\n"), 2) << got;
  EXPECT_EQ(count("the new one\n"), 2) << got;
  EXPECT_EQ(count("back again\n"), 4) << got;
}

}  // namespace
}  // namespace pellidor::test
