// The workers' meter against the real client layer and pellidor-echo: a
// stalled answer times out under a short time-out given through the layer's
// API, and the meter counts it under its phase.
#include "load/meter.h"

#include <gtest/gtest.h>

#include <string>

#include "echo_server.h"
#include "icapclient/icapclient.h"

namespace {

using pellidor::test::EchoServer;

int Discard(void*, const char*, int length) {
  return length;
}
int NoBody(void*, char*, int) {
  return -2;
}

TEST(Meter, AStalledAnswerCountsAsATimeOutWaitingForTheFirstByte) {
  auto echo = EchoServer::Start({"--fault", "stall"});
  ASSERT_TRUE(echo);
  vl_client_library_init();
  auto connection = vl_connect_to(echo->host().c_str(), echo->port(), 0, 5);
  ASSERT_TRUE(connection);
  auto request = vl_client_request(connection.get(), echo->host().c_str(), "echo");
  ASSERT_TRUE(request);
  request->method = VL_METHOD_REQMOD;
  auto http = vl_headers_create();
  vl_headers_add(http.get(), "GET http://example.com/ HTTP/1.1");
  const int result = vl_client_icapfilter(request.get(), 1, http.get(), nullptr, nullptr, NoBody,
                                          nullptr, Discard);
  EXPECT_EQ(result, VL_ERR_TIMEOUT);
  EXPECT_EQ(meter_cause_name(result, *request), "timeout.first_byte");

  stats::StatsBoard board(1);
  LoadMeter meter;
  meter.board = &board;
  meter_exchange_done(
      meter, {meter_now(meter), "REQMOD", "http://example.com/", result, -1, {}, true}, *request);
  stats::Interval interval;
  board.drain_into(interval);
  EXPECT_EQ(interval.causes.get("timeout.first_byte"), 1u);
  EXPECT_EQ(interval.causes.total(), 1u);
  EXPECT_EQ(interval.of(stats::Timing::kExchange).count(), 0u);  // no whole answer to time

  vl_request_destroy(std::move(request));
  vl_connection_hard_close(std::move(connection));
  ASSERT_TRUE(echo->Stop());
  // The server stalled exactly the one exchange counted.
  size_t stalled = 0;
  for (const auto& e : echo->Records()) stalled += e.method == "REQMOD" && e.fault == "stall";
  EXPECT_EQ(stalled, interval.causes.get("timeout.first_byte"));
  vl_client_library_release();
}

// A connection's handshake is timed and counted once, when the connection
// is opened, as full or resumed; a connection without TLS has neither.
TEST(Meter, ConnectionsCountTheirHandshakeByKind) {
  struct Case {
    int64_t tls_us;
    bool resumed;
  };
  const Case cases[] = {{-1, false}, {1500, false}, {300, true}, {250, true}, {-1, false}};
  stats::StatsBoard board(1);
  LoadMeter meter;
  meter.board = &board;
  for (const Case& c : cases) {
    vl_connect_times times;
    times.connect_us = 90;
    times.tls_us = c.tls_us;
    times.tls_resumed = c.resumed;
    meter_connection_opened(meter, times);
  }
  stats::Interval interval;
  board.drain_into(interval);
  EXPECT_EQ(interval.of(stats::Timing::kConnect).count(), 5u);
  const stats::Summary tls = interval.of(stats::Timing::kTls).summary();
  EXPECT_EQ(tls.count, 3u);
  EXPECT_EQ(tls.min, 250u);
  EXPECT_EQ(tls.max, 1500u);
  EXPECT_EQ(interval.count(stats::Handshake::kFull), 1u);
  EXPECT_EQ(interval.count(stats::Handshake::kResumed), 2u);
}

TEST(Meter, CauseNamesOfTheRecordAndOfFilesNotSent) {
  vl_request record;
  record.failure.cause = vl_cause::icap_status;
  record.failure.code = 404;
  record.failure.detail = "Service Not Found";
  EXPECT_EQ(meter_cause_name(VL_ERR_STATUS, record), "icap.404 Service Not Found");
  record.failure.cause = vl_cause::closed_mid_answer;
  EXPECT_EQ(meter_cause_name(VL_ERR_IO, record), "closed.mid_answer");
  EXPECT_EQ(meter_source_cause(ENOENT), "source.ENOENT");
  EXPECT_EQ(meter_source_cause(EACCES), "source.EACCES");
  EXPECT_EQ(meter_source_cause(0), "source.not a regular file");
}

}  // namespace
