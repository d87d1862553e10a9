// Tests of pellidor-echo's scanner (--block, --modify): a body holding a
// pattern, wherever the chunks and the preview cut it, is answered with a
// 403 page and X-Infection-Found; --modify changes clean bodies; REQMOD
// bodies go through like RESPMOD ones.
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "raw_client.h"
#include "session.h"
#include "support/echo_server.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "wire/wire_format.h"

namespace {

using echo_test::Answer;
using echo_test::RawClient;
using pellidor::test::EchoServer;
using namespace std::chrono_literals;

const std::string kEicar = "EICAR-STANDARD-ANTIVIRUS-TEST-FILE";

// A REQMOD request carrying `body` (an HTTP POST) in chunks of `chunk`
// bytes, with a preview of `preview` bytes (-1: none); the bytes after the
// preview go to *rest.
std::string ReqmodPost(std::string_view body, size_t chunk, int preview = -1,
                       std::string* rest = nullptr) {
  std::string req = "POST /upload HTTP/1.1\r\nHost: example.com\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n";
  std::string m = "REQMOD icap://127.0.0.1/echo ICAP/1.0\r\nHost: 127.0.0.1\r\n";
  if (preview >= 0) m += "Preview: " + std::to_string(preview) + "\r\n";
  m += "Encapsulated: req-hdr=0, req-body=" + std::to_string(req.size()) + "\r\n\r\n" + req;
  auto chunks = [&](std::string* out, std::string_view data) {
    for (; !data.empty(); data.remove_prefix(std::min(chunk, data.size())))
      icap::AppendChunk(out, data.substr(0, std::min(chunk, data.size())));
  };
  size_t p = preview < 0 ? body.size() : std::min<size_t>(preview, body.size());
  chunks(&m, body.substr(0, p));
  if (preview >= 0 && p == body.size()) {
    m += icap::kLastChunkIeof;
    return m;
  }
  m += icap::kLastChunk;
  if (preview >= 0) {
    rest->clear();
    chunks(rest, body.substr(p));
    *rest += icap::kLastChunk;
  }
  return m;
}

struct BlockCase {
  std::string name;
  bool reqmod;
  int preview;  // -1: none
  size_t chunk;
  size_t at;  // where the pattern starts in the body
};

void PrintTo(const BlockCase& c, std::ostream* os) {
  *os << c.name;
}

class EchoBlock : public testing::TestWithParam<BlockCase> {};

// The pattern is found wherever it lies: inside one chunk, across two, across
// the preview and the rest; the answer is the 403 page in RESPMOD and
// REQMOD alike.
TEST_P(EchoBlock, AnswersForbiddenWithInfectionFound) {
  const BlockCase& c = GetParam();
  auto t = echo_test::OpenSession({"--block", kEicar, "--block", "other pattern"});
  ASSERT_TRUE(t);
  auto& [s, cl] = *t;
  std::string body = std::string(c.at, 'a') + kEicar + std::string(100, 'z');
  std::string rest;
  std::string request = c.reqmod ? ReqmodPost(body, c.chunk, c.preview, &rest)
                                 : echo_test::Respmod(body, c.preview, false, &rest, c.chunk);
  ASSERT_TRUE(cl.Send(request));
  // Found in the preview, the answer comes right after it, with no rest.
  const bool in_preview = c.preview >= 0 && c.at + kEicar.size() <= static_cast<size_t>(c.preview);
  if (c.preview >= 0 && !in_preview) {
    Answer cont = cl.ReadAnswer();
    ASSERT_TRUE(cont.complete) << cont.error;
    ASSERT_EQ(cont.status, 100);
    ASSERT_TRUE(cl.Send(rest));
  }
  Answer a = cl.ReadAnswer();
  ASSERT_TRUE(a.complete) << a.error;
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.Field("X-Infection-Found"), "Type=0; Resolution=2; Threat=" + kEicar + ";");
  EXPECT_EQ(a.res_hdr.substr(0, a.res_hdr.find("\r\n")), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(a.req_hdr, "");
  EXPECT_NE(a.body.find("<html>"), std::string::npos);
  EXPECT_NE(a.res_hdr.find("Content-Length: " + std::to_string(a.body.size()) + "\r\n"),
            std::string::npos);
  // The connection goes on.
  ASSERT_TRUE(cl.Send(echo_test::Respmod("clean")));
  Answer next = cl.ReadAnswer();
  EXPECT_EQ(next.body, "clean");
  EXPECT_EQ(next.Field("X-Infection-Found"), "");
  ASSERT_TRUE(s->Stop());
  auto r = s->Records();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].scan, "blocked " + kEicar);
  EXPECT_EQ(r[0].body_length, in_preview ? std::min<size_t>(c.preview, body.size()) : body.size());
  const bool ieof = c.preview >= 0 && body.size() <= static_cast<size_t>(c.preview);
  EXPECT_EQ(r[0].preview_end, c.preview < 0 ? "none"
                              : ieof        ? "ieof"
                              : in_preview  ? "answer"
                                            : "continue");
  EXPECT_EQ(r[0].outcome, "served");
  EXPECT_EQ(r[1].scan, "clean");
}

INSTANTIATE_TEST_SUITE_P(Cuts, EchoBlock,
                         testing::Values(BlockCase{"RespmodOneChunk", false, -1, 4096, 10},
                                         BlockCase{"RespmodAcrossChunks", false, -1, 20, 10},
                                         BlockCase{"RespmodByteChunks", false, -1, 1, 3},
                                         BlockCase{"RespmodInPreview", false, 64, 16, 5},
                                         BlockCase{"RespmodAcrossPreview", false, 16, 8, 10},
                                         BlockCase{"RespmodAfterPreview", false, 16, 4096, 200},
                                         BlockCase{"RespmodPreviewIeof", false, 1024, 7, 10},
                                         BlockCase{"ReqmodAcrossChunks", true, -1, 13, 30},
                                         BlockCase{"ReqmodAcrossPreview", true, 16, 5, 2}),
                         [](const testing::TestParamInfo<BlockCase>& i) { return i.param.name; });

// A body that only almost holds the pattern is echoed unchanged.
TEST(EchoScan, CleanBodyIsEchoedWhole) {
  auto t = echo_test::OpenSession({"--block", kEicar});
  ASSERT_TRUE(t);
  auto& [s, cl] = *t;
  std::string body = "x" + kEicar.substr(0, kEicar.size() - 1) + "-" + kEicar.substr(1);
  ASSERT_TRUE(cl.Send(echo_test::Respmod(body, -1, false, nullptr, 9)));
  Answer a = cl.ReadAnswer();
  ASSERT_TRUE(a.complete) << a.error;
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, body);
  EXPECT_EQ(a.Field("X-Infection-Found"), "");
  ASSERT_TRUE(s->Stop());
}

// --modify answers a clean body changed, its Content-Length set to match;
// a blocked one still gets the 403 page.
TEST(EchoScan, ModifyAppendsMarkerAndFixesContentLength) {
  const std::string kMarker = "\n[modified by pellidor-echo]\n";
  auto t = echo_test::OpenSession({"--modify", "--block", kEicar});
  ASSERT_TRUE(t);
  auto& [s, cl] = *t;
  for (bool reqmod : {false, true}) {
    std::string body = "some content";
    ASSERT_TRUE(cl.Send(reqmod ? ReqmodPost(body, 5) : echo_test::Respmod(body)));
    Answer a = cl.ReadAnswer();
    ASSERT_TRUE(a.complete) << a.error;
    EXPECT_EQ(a.body, body + kMarker);
    const std::string& head = reqmod ? a.req_hdr : a.res_hdr;
    EXPECT_NE(head.find("Content-Length: " + std::to_string(body.size() + kMarker.size()) + "\r\n"),
              std::string::npos)
        << head;
  }
  ASSERT_TRUE(cl.Send(echo_test::Respmod(kEicar)));
  EXPECT_NE(cl.ReadAnswer().Field("X-Infection-Found"), "");
  ASSERT_TRUE(s->Stop());
  auto r = s->Records();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].scan, "modified");
  EXPECT_EQ(r[1].scan, "modified");
  EXPECT_EQ(r[2].scan, "blocked " + kEicar);
}

// A REQMOD upload (POST with a body) is echoed as a changed request and its
// body recorded byte for byte, as a RESPMOD body is.
TEST(EchoScan, ReqmodBodyIsEchoedAndRecorded) {
  std::string body;
  for (int i = 0; i < 3000; ++i) body.push_back(static_cast<char>((i * 7919) & 0xff));
  for (std::vector<std::string> args :
       {std::vector<std::string>{}, std::vector<std::string>{"--block", kEicar}}) {
    auto t = echo_test::OpenSession(args);
    ASSERT_TRUE(t);
    auto& [s, cl] = *t;
    ASSERT_TRUE(cl.Send(ReqmodPost(body, 1000)));
    Answer a = cl.ReadAnswer();
    ASSERT_TRUE(a.complete) << a.error;
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.req_hdr.substr(0, a.req_hdr.find("\r\n")), "POST /upload HTTP/1.1");
    EXPECT_EQ(a.body, body);
    ASSERT_TRUE(s->Stop());
    auto r = s->Records();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].method, "REQMOD");
    EXPECT_TRUE(r[0].has_body);
    EXPECT_EQ(r[0].body, body);
    EXPECT_EQ(r[0].body_fnv, pellidor::test::Fnv1a64(body));
  }
}

// Under load from pellidor, the blocked count is the number of times the
// infected file was sent.
TEST(EchoScan, BlockedCountIsSendsOfInfectedFile) {
  pellidor::test::TempDir dir;
  std::string infected = "header\n" + kEicar + "\ntrailer\n";
  std::string clean(5000, 'c');
  std::string f1 = dir.Write("infected.txt", infected);
  std::string f2 = dir.Write("clean.txt", clean);
  auto s = EchoServer::Start({"--block", kEicar});
  ASSERT_TRUE(s);
  auto run = pellidor::test::Run(pellidor::test::pellidor_path(),
                                 {"-i", s->host(), "-p", s->port_text(), "-t", "4", "-m", "60",
                                  "--pause", "0", "-d", "0", f1, f2},
                                 60s);
  ASSERT_TRUE(s->Stop());
  size_t blocked = 0, infected_sent = 0, clean_sent = 0;
  for (const auto& e : s->Records()) {
    if (e.method != "RESPMOD") continue;
    if (e.scan.rfind("blocked ", 0) == 0) ++blocked;
    if (e.body_fnv == pellidor::test::Fnv1a64(infected)) ++infected_sent;
    if (e.body_fnv == pellidor::test::Fnv1a64(clean)) {
      ++clean_sent;
      EXPECT_EQ(e.scan, "clean");
    }
  }
  EXPECT_GT(infected_sent, 0u) << run.out << run.err;
  EXPECT_GT(clean_sent, 0u);
  EXPECT_EQ(blocked, infected_sent);
  RecordProperty("blocked", std::to_string(blocked));
}

}  // namespace
