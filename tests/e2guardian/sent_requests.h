// The ICAP requests in the bytes a client sent on one connection (as a
// RecordingRelay keeps them), taken apart here, apart from the client's
// own wire code: the ICAP head, the encapsulated HTTP head, and the body
// de-chunked, the preview and, after a 100 Continue, the rest.
//
//   e2g::SentStream s = e2g::ParseSentRequests(bytes);
//   ASSERT_EQ(s.error, "");
//   for (const e2g::SentRequest& q : s.requests) ... q.body ...
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace e2g {

struct SentRequest {
  std::string method;        // first word of the request line: "REQMOD", "OPTIONS", ...
  std::string uri;           // second word
  std::string icap_head;     // request line and header lines, without the empty line
  std::string encapsulated;  // the Encapsulated value; empty when there is none
  // The encapsulated header sections (req-hdr, res-hdr) as sent, each with
  // its empty line; empty when there are none.
  std::string http_head;
  bool has_body = false;     // the last section is req-body or res-body: a chunked body
  std::string body;          // the chunks' data, de-chunked: preview and rest
  int64_t preview = -1;      // the Preview header's value; -1: none
  size_t preview_bytes = 0;  // bytes of `body` in the preview (with a preview)
  bool ieof = false;         // the preview's last chunk carried "ieof"
  // After a preview without ieof the rest of the body followed (sent after
  // the server's 100 Continue); false when the next request or the end of
  // the stream came instead.
  bool continued = false;

  // The first word of http_head ("POST", "PUT", "GET", "HTTP/1.1"); empty
  // when there is no HTTP head.
  std::string http_method() const;
};

struct SentStream {
  std::vector<SentRequest> requests;  // the complete requests, in order
  // What is malformed, and at which byte; empty when everything parsed.
  // Parsing stops at the first fault.
  std::string error;
  // Bytes at the end that begin a request but stop before its end (a
  // request cut short); 0 when the stream ends between requests.
  size_t cut_bytes = 0;
};

SentStream ParseSentRequests(std::string_view bytes);

}  // namespace e2g
