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

// Takes answer bytes and drops them, reporting the full length as consumed.
int Discard(void*, const char*, int length) {
  return length;
}
int NoBody(void*, char*, int) {
  return -2;
}

// A request with HTTP headers and no body goes to a server that never answers, so the time-out
// comes with no status received. The same result then goes through the board, which ties the
// cause's name to the cause that is counted.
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
  EXPECT_EQ(meter_cause_name(result, *request, 0), "timeout.first_byte");

  stats::StatsBoard board(1);
  // The global points at a local board, so it has to be set back to null before the board goes out
  // of scope.
  LOAD_METER.board = &board;
  meter_exchange_done({meter_now(), "REQMOD", "http://example.com/", result, -1, 0}, *request);
  LOAD_METER.board = nullptr;
  stats::Interval interval;
  board.drain_into(interval);
  EXPECT_EQ(interval.causes.get("timeout.first_byte"), 1u);
  EXPECT_EQ(interval.causes.total(), 1u);
  EXPECT_EQ(interval.of(stats::Timing::kExchange).count(), 0u);  // no whole answer to time

  vl_request_destroy(std::move(request));
  vl_connection_hard_close(std::move(connection));
  ASSERT_TRUE(echo->Stop());
  vl_client_library_release();
}

TEST(Meter, CauseNamesOfTheLayersResults) {
  vl_request record;
  struct Case {
    int result;
    int64_t received;
    int status;
    int source_errno;
    const char* cause;
  };
  // Result, bytes received and status decide together. Ten bytes turn an I/O error from
  // before_answer into mid_answer, yet a time-out with ten bytes stays first_byte until a status
  // is set. With result 0, the source's errno names the cause.
  const Case cases[] = {
      {VL_ERR_IO, 0, 0, 0, "closed.before_answer"},
      {VL_ERR_IO, 10, 0, 0, "closed.mid_answer"},
      {VL_ERR_TIMEOUT, 10, 0, 0, "timeout.first_byte"},
      {VL_ERR_TIMEOUT, 10, 200, 0, "timeout.body"},
      {VL_ERR_STATUS, 300, 404, 0, "icap.404"},
      {VL_ERR_REQUEST, 0, 0, 0, "request.refused"},
      {0, 0, 0, ENOENT, "source.ENOENT"},
      {0, 0, 0, EACCES, "source.EACCES"},
  };
  for (const Case& c : cases) {
    // One record serves all the cases, so both fields are set on each pass and nothing carries
    // over from the case before.
    record.bytes_received = c.received;
    record.status = c.status;
    EXPECT_EQ(meter_cause_name(c.result, record, c.source_errno), c.cause);
  }
}

}  // namespace
