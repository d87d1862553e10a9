// The options of a sharded run.
#include "pellidor/shard_options.h"

#include <chrono>
#include <thread>

#include "base/base.h"

namespace {

// Parses the sharding options into Settings::shards, then turns the whole run's totals into this
// shard's part and holds the start until the agreed time. The option actions return 1 when they
// accept a value and 0 after logging a refusal. settle_shard needs the complete command line, and
// wait_for_start_at then reads the start time it checked.
const char* argument(const char* name, const char** argv) {
  if (argv == nullptr || argv[0] == nullptr) {
    debug_print(1, "Missing argument for option %s\n", name);
    return nullptr;
  }
  return argv[0];
}

double wall_now_s() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

int cfg_shard(const char* name, const char** argv, void* setdata) {
  const char* text = argument(name, argv);
  if (text == nullptr) return 0;
  if (!parse_shard(text, &static_cast<Settings*>(setdata)->shards.shard)) {
    debug_print(1, "Option %s expects I/N with 1 <= I <= N <= 10000, not \"%s\"\n", name, text);
    return 0;
  }
  return 1;
}

int cfg_start_at(const char* name, const char** argv, void* setdata) {
  const char* text = argument(name, argv);
  if (text == nullptr) return 0;
  if (!parse_start_at(text, &static_cast<Settings*>(setdata)->shards.START_AT_S)) {
    debug_print(1,
                "Option %s expects seconds since the epoch or a UTC time like "
                "2027-01-04T05:00:00Z, not \"%s\"\n",
                name, text);
    return 0;
  }
  return 1;
}

int cfg_run_id(const char* name, const char** argv, void* setdata) {
  const char* text = argument(name, argv);
  if (text == nullptr) return 0;
  if (*text == '\0') {
    debug_print(1, "Option %s expects a non-empty id\n", name);
    return 0;
  }
  static_cast<Settings*>(setdata)->shards.RUN_ID = text;
  return 1;
}

bool settle_shard(Settings& s, std::string* why) {
  ShardSettings& sh = s.shards;
  // Zero means no start time was given. The one second of slack accepts a time that has just gone
  // by.
  if (sh.START_AT_S > 0 && sh.START_AT_S < wall_now_s() - 1) {
    *why = "--start-at is in the past";
    return false;
  }
  // Must come before the split below overwrites these fields. A second call would take this
  // shard's part for the total and split it again.
  sh.totals = {s.RATE, s.threadsnum, s.MAX_REQUESTS};
  if (!sh.shard.on()) return true;
  const ShardTotals mine = shard_split(sh.totals, sh.shard);
  const std::string which = std::to_string(sh.shard.index) + "/" + std::to_string(sh.shard.count);
  if (mine.threads <= 0) {
    *why = "-t " + std::to_string(s.threadsnum) + " leaves shard " + which + " no worker";
    return false;
  }
  // A zero -m skips this check, so a zero share is refused only when a request count was set.
  if (s.MAX_REQUESTS > 0 && mine.max_requests <= 0) {
    *why = "-m " + std::to_string(s.MAX_REQUESTS) + " leaves shard " + which + " no request";
    return false;
  }
  // The refusals are behind us, so a refused shard leaves the rate, stages, workers and requests
  // unsplit.
  s.RATE = mine.rate;
  for (RateStage& stage : s.STAGES) stage.to = shard_rate(stage.to, sh.shard);
  s.threadsnum = mine.threads;
  s.MAX_REQUESTS = mine.max_requests;
  // Built from the totals and the shard count, not from this shard's index or part, so shards
  // given the same options pass in the same values.
  if (sh.RUN_ID.empty()) {
    const std::string target = std::string(s.servername) + ":" + std::to_string(s.PORT) + "/" +
                               s.service + (s.DoReqmod ? " reqmod" : " respmod");
    sh.RUN_ID = shard_default_run_id(sh.START_AT_S, sh.totals, sh.shard.count, target);
  }
  return true;
}

bool wait_for_start_at(const Settings& s, bool (*interrupted)()) {
  for (;;) {
    if (interrupted()) return false;
    // The clock is read again on each pass, so a wall clock adjusted during the wait is followed.
    // Without a start time this is negative and the wait ends at once.
    const double left = s.shards.START_AT_S - wall_now_s();
    if (left <= 0) return true;
    // With 0.25 s left the sleeps are about 0.1, 0.1 and 0.05 s, with the interrupt asked before
    // each.
    std::this_thread::sleep_for(std::chrono::duration<double>(left < 0.1 ? left : 0.1));
  }
}
