// Verdicts of served exchanges and the --expect rules.
#include "load/verdict.h"

#include <fnmatch.h>

#include <cstring>

// Feeds whole 8-byte words to mix() whatever the cut, which is why equal bytes give equal digests.
// Fed 5 bytes and then 6, the first call leaves 5 in tail_; the second adds 3 to complete and mix
// a word, then keeps the last 3.
void BodyDigest::add(const char* data, size_t n) {
  length_ += static_cast<int64_t>(n);
  while (n > 0 && tail_len_ > 0) {
    tail_[tail_len_++] = static_cast<unsigned char>(*data++);
    --n;
    if (tail_len_ == 8) {
      uint64_t w;
      std::memcpy(&w, tail_, 8);
      mix(w);
      tail_len_ = 0;
    }
  }
  for (; n >= 8; n -= 8, data += 8) {
    uint64_t w;
    std::memcpy(&w, data, 8);
    mix(w);
  }
  // Here either n is 0 or the tail is empty, so copying to the start of tail_ overwrites no
  // pending byte.
  std::memcpy(tail_, data, n);
  tail_len_ += n;
}

// Folds the pending tail into a copy of the hash, so the digest can still be fed afterwards.
uint64_t BodyDigest::value() const {
  uint64_t h = hash_;
  for (size_t i = 0; i < tail_len_; ++i) h = (h ^ tail_[i]) * 0x100000001b3ULL;
  return h ^ static_cast<uint64_t>(length_);
}

int digest_read_callback(void* source, char* buffer, int size) {
  DigestSource& s = *static_cast<DigestSource*>(source);
  const int n = s.read(s.inner, buffer, size);
  // Digests the n bytes really read, not the size asked for; zero and negative results pass
  // through untouched.
  if (n > 0) s.digest.add(buffer, static_cast<size_t>(n));
  return n;
}

int digest_sink_callback(void* sink, const char* buffer, int length) {
  if (length > 0) static_cast<BodyDigest*>(sink)->add(buffer, static_cast<size_t>(length));
  return length;
}

namespace {

bool names_a_finding(const vl_request& request, const Settings& settings) {
  for (const std::string& name : settings.VERDICT_HEADERS) {
    if (vl_answer_has_header(&request, name)) return true;
  }
  return false;
}

}  // namespace

stats::Verdict judge_answer(const vl_request& request, const Settings& settings,
                            const SentMessage& sent, const BodyDigest& returned) {
  using stats::Verdict;
  // Checked before the 204, so a finding header makes even a 204 answer blocked.
  if (names_a_finding(request, settings)) return Verdict::kBlocked;
  const vl_answer_facts facts = vl_answer_of(&request);
  if (facts.icap_status == 204) return Verdict::kClean;
  if (facts.http == vl_answer_head::response && facts.http_status >= 400) return Verdict::kBlocked;
  // A request answered with a response: the server stood in for the origin
  // and let nothing through (a block page, whatever its status).
  if (!sent.response && facts.http == vl_answer_head::response) return Verdict::kBlocked;
  // An answer without an HTTP head counts as the same head, which leaves the decision to the
  // bodies.
  const bool same_head = facts.http == vl_answer_head::none ||
                         ((facts.http == vl_answer_head::response) == sent.response &&
                          facts.http_start_line == sent.start_line);
  // Stands in for a missing sent body, so sending none and getting zero bytes back compare equal.
  const BodyDigest none;
  const BodyDigest& sent_body = sent.body != nullptr ? *sent.body : none;
  return same_head && returned == sent_body ? Verdict::kClean : Verdict::kModified;
}

std::optional<stats::Verdict> expected_verdict(const Settings& settings, std::string_view target) {
  if (settings.EXPECTATIONS.empty()) return std::nullopt;
  const std::string whole(target);
  const size_t slash = whole.rfind('/');
  // For "/data/in/a.exe" this is "a.exe"; a target without a slash is its own base name.
  const std::string base = slash == std::string::npos ? whole : whole.substr(slash + 1);
  // Order matters: an earlier broad glob hides later, narrower ones.
  for (const VerdictExpectation& e : settings.EXPECTATIONS) {
    // With flags 0 a `*` also matches slashes, so "*.exe" fits the whole path too.
    if (fnmatch(e.glob.c_str(), base.c_str(), 0) == 0 ||
        fnmatch(e.glob.c_str(), whole.c_str(), 0) == 0)
      return e.verdict;
  }
  return std::nullopt;
}

std::string unexpected_verdict_text(std::string_view target, stats::Verdict expected,
                                    stats::Verdict seen) {
  std::string text = "verdict for ";
  text.append(target).append(": expected ").append(stats::verdict_name(expected));
  text.append(", seen ").append(stats::verdict_name(seen));
  return text;
}
