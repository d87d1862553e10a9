// load/verdict: what a scanner made of a served exchange (clean, modified,
// blocked), judged from what the client layer kept of the answer and the
// digests of the body sent and the body returned; and the --expect rules
// that turn an unexpected verdict into a failure.
//
// Thread safety: the digests and the callbacks belong to one exchange on
// one thread; judge_answer and expected_verdict only read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "icapclient/icapclient.h"
#include "run/settings.h"
#include "stats/verdict.h"

// The length and a hash of a body, fed piece by piece: the same bytes give
// the same digest however they are cut. Not meant to resist an adversary:
// it tells a body that came back changed from one that did not.
class BodyDigest {
 public:
  void add(const char* data, size_t n);
  int64_t length() const { return length_; }
  // The hash of every byte fed so far.
  uint64_t value() const;
  bool operator==(const BodyDigest& o) const {
    return length_ == o.length_ && value() == o.value();
  }

 private:
  void mix(uint64_t word) { hash_ = (hash_ ^ word) * 0x100000001b3ULL + (hash_ >> 29); }
  uint64_t hash_ = 0xcbf29ce484222325ULL;
  int64_t length_ = 0;
  unsigned char tail_[8] = {};
  size_t tail_len_ = 0;
};

// A body source that digests what an inner source gives.
struct DigestSource {
  void* inner = nullptr;            // the inner source
  vl_read_callback read = nullptr;  // the inner source's callback
  BodyDigest digest;                // of every byte handed out
};
// `source` points at a DigestSource.
int digest_read_callback(void* source, char* buffer, int size);
// Body sink that digests the answer's body: `sink` points at a BodyDigest.
int digest_sink_callback(void* sink, const char* buffer, int length);

// What an exchange sent, as the verdict compares it.
struct SentMessage {
  bool response = true;              // an HTTP response was sent (RESPMOD); false: a request
  std::string_view start_line;       // the sent head's start line
  const BodyDigest* body = nullptr;  // the body sent; null: none
};
// The verdict of a served exchange on `request`: blocked when the answer's
// ICAP head holds one of settings.VERDICT_HEADERS, or encapsulates an HTTP
// response of status 400 or more, or (REQMOD) any HTTP response in place of
// the request sent; clean after a 204, or when the returned
// message has the sent start line and body; else modified.
stats::Verdict judge_answer(const vl_request& request, const Settings& settings,
                            const SentMessage& sent, const BodyDigest& returned);

// The verdict --expect asks of `target` (a file path, matched by its base
// name and as a whole, or a URL): the first rule whose glob matches;
// nothing when none does.
std::optional<stats::Verdict> expected_verdict(const Settings& settings, std::string_view target);
// The cause of a served exchange whose verdict was not the one expected.
inline constexpr std::string_view kVerdictUnexpected = "verdict.unexpected";
// "verdict for T: expected blocked, seen clean".
std::string unexpected_verdict_text(std::string_view target, stats::Verdict expected,
                                    stats::Verdict seen);
