// The one-page HTTP endpoint's pure parts (address, answers) and the
// Prometheus text builder.
#include "base/http_endpoint.h"

#include <gtest/gtest.h>

#include "base/prom_text.h"

namespace {

// Runs the endpoint's text functions on literal input, without opening a socket: one parses a
// listen address, one turns a request head into a complete response, and a builder appends
// Prometheus lines to a single string. Addresses are checked field by field, responses by their
// status line, selected headers and ending, and metric pages byte for byte. The builder keeps what
// it has until it is cleared, so the order of calls is the order of lines: a family's header comes
// before its samples.
TEST(HttpAddress, AcceptsAndRefuses) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    int port;
    bool ipv6;
  };
  const Case cases[] = {
      {"127.0.0.1:9100", true, "127.0.0.1", 9100, false},
      {"localhost:0", true, "127.0.0.1", 0, false},
      {"[::1]:9100", true, "::1", 9100, true},
      {"0.0.0.0:65535", true, "0.0.0.0", 65535, false},
      {"127.0.0.1", false, "", 0, false},
      {"127.0.0.1:", false, "", 0, false},
      {"127.0.0.1:65536", false, "", 0, false},
      {"127.0.0.1:9x", false, "", 0, false},
      {"example.org:80", false, "", 0, false},
      {"::1:9100", false, "", 0, false},
      {"[127.0.0.1]:80", false, "", 0, false},
  };
  for (const Case& c : cases) {
    base::HttpAddress a;
    std::string error;
    EXPECT_EQ(base::parse_http_address(c.text, &a, &error), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_FALSE(error.empty()) << c.text;
      // After a refusal only the error text is checked; the content of `a` is left open.
      continue;
    }
    EXPECT_EQ(a.host, c.host) << c.text;
    EXPECT_EQ(a.port, c.port) << c.text;
    EXPECT_EQ(a.ipv6, c.ipv6) << c.text;
  }
}

TEST(HttpAnswer, StatusByMethodAndPath) {
  // The body comes from a function, not from a stored string. Its 5 bytes are what the
  // Content-Length check below expects.
  const base::HttpEndpoint::Page page{"text/plain", [] { return std::string("body\n"); }};
  struct Case {
    const char* head;
    const char* status_line;
  };
  // The query is cut off before the path is compared, and the comparison is exact: "/metrics?x=1"
  // matches, "/metricsx" doesn't. A line that can't be read as a request gets 400, and the status
  // line says HTTP/1.1 even to a 1.0 request.
  const Case cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n", "HTTP/1.1 200 OK\r\n"},
      {"GET /metrics?x=1 HTTP/1.0\r\n", "HTTP/1.1 200 OK\r\n"},
      {"GET / HTTP/1.1\r\n", "HTTP/1.1 404 Not Found\r\n"},
      {"GET /metricsx HTTP/1.1\r\n", "HTTP/1.1 404 Not Found\r\n"},
      {"POST /metrics HTTP/1.1\r\n", "HTTP/1.1 405 Method Not Allowed\r\n"},
      {"HEAD /metrics HTTP/1.1\r\n", "HTTP/1.1 405 Method Not Allowed\r\n"},
      {"garbage\r\n", "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const Case& c : cases) {
    const std::string a = base::http_answer(c.head, "/metrics", page);
    EXPECT_EQ(a.substr(0, std::string(c.status_line).size()), c.status_line) << c.head;
    EXPECT_NE(a.find("Connection: close\r\n"), std::string::npos) << c.head;
  }
  const std::string ok = base::http_answer("GET /metrics HTTP/1.1\r\n", "/metrics", page);
  EXPECT_NE(ok.find("Content-Length: 5\r\n"), std::string::npos);
  // The last 9 bytes are the 4 that end the headers and the 5 of the body, so nothing may follow
  // the body.
  EXPECT_EQ(ok.substr(ok.size() - 9), "\r\n\r\nbody\n");
}

TEST(PromText, FamiliesSamplesAndHistogram) {
  base::PromText p;
  // A line break in help text becomes a space, whereas in a label value it is escaped as \n, along
  // with quotes and backslashes. A raw one would split the line in either place.
  p.family("x_total", "counter", "Things.\nMore.");
  p.sample("x_total", {{"run", "a\"b\\c\nd"}}, uint64_t{7});
  // Each pair is an upper bound and the count of all values up to it, so 3 includes the 1 before
  // it. The total of 4 supplies both the +Inf bucket and _count: one value lies above 0.5.
  const std::pair<double, uint64_t> cumulative[] = {{0.0001, 1}, {0.5, 3}};
  p.family("t_seconds", "histogram", "Time.");
  p.histogram("t_seconds", {{"run", "r"}}, cumulative, 1.25, 4);
  EXPECT_EQ(p.text(),
            "# HELP x_total Things. More.\n"
            "# TYPE x_total counter\n"
            "x_total{run=\"a\\\"b\\\\c\\nd\"} 7\n"
            "# HELP t_seconds Time.\n"
            "# TYPE t_seconds histogram\n"
            "t_seconds_bucket{run=\"r\",le=\"0.0001\"} 1\n"
            "t_seconds_bucket{run=\"r\",le=\"0.5\"} 3\n"
            "t_seconds_bucket{run=\"r\",le=\"+Inf\"} 4\n"
            "t_seconds_sum{run=\"r\"} 1.25\n"
            "t_seconds_count{run=\"r\"} 4\n");
}

// The shared labels come first on every line of every sample, histograms'
// included; a cleared builder makes the same page again in its old buffer.
TEST(PromText, SharedLabelsFirstAndClearedBufferKept) {
  base::PromText p;
  const base::PromLabel shared[] = {{"run", "r"}, {"shard", "1/2"}};
  const std::pair<double, uint64_t> cumulative[] = {{0.001, 2}};
  auto build = [&] {
    p.clear();
    p.shared(shared);
    p.sample("a", {{"k", "v"}}, uint64_t{3});
    p.sample("b", {}, 0.5);
    p.histogram("h", {}, cumulative, 0.25, 2);
  };
  build();
  // This has to be a copy: the second build rewrites the builder's own string, and the comparison
  // would otherwise be of that string with itself.
  const std::string first = p.text();
  EXPECT_EQ(first,
            "a{run=\"r\",shard=\"1/2\",k=\"v\"} 3\n"
            "b{run=\"r\",shard=\"1/2\"} 0.5\n"
            "h_bucket{run=\"r\",shard=\"1/2\",le=\"0.001\"} 2\n"
            "h_bucket{run=\"r\",shard=\"1/2\",le=\"+Inf\"} 2\n"
            "h_sum{run=\"r\",shard=\"1/2\"} 0.25\n"
            "h_count{run=\"r\",shard=\"1/2\"} 2\n");
  // The second page is as long as the first, so it fits the existing allocation; an unchanged
  // address shows that clear() kept it.
  const char* buffer = p.text().data();
  build();
  EXPECT_EQ(p.text(), first);
  EXPECT_EQ(p.text().data(), buffer);
}

}  // namespace
