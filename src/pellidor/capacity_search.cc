// The capacity search.
#include "pellidor/capacity_search.h"

#include <algorithm>
#include <cmath>

#include "base/output_file.h"
#include "icapclient/icapclient.h"
#include "pellidor/json_writer.h"
#include "pellidor/measure_report.h"
#include "run/clock.h"

CapacitySearch::CapacitySearch(double start, double precision, int repeats)
    : start_(start), precision_(precision), repeats_(std::max(repeats, 1)), next_(start) {}

void CapacitySearch::record(bool pass) {
  if (next_ <= 0) return;
  if (!pass) {
    fail_ = next_;
    passes_here_ = 0;
    move_on();
    return;
  }
  ++passes_here_;
  if (fail_ > 0 && passes_here_ < repeats_) return;  // repeats inside the bracket
  pass_ = next_;
  passes_here_ = 0;
  move_on();
}

void CapacitySearch::move_on() {
  if (fail_ == 0) {
    next_ = pass_ > 0 ? pass_ * 2 : start_;
    return;
  }
  if (pass_ == 0 || fail_ - pass_ <= precision_ * pass_) {
    next_ = 0;
    return;
  }
  const double mid = std::round((pass_ + fail_) / 2);
  next_ = mid > pass_ && mid < fail_ ? mid : 0;
}

namespace {

// The median of the exchanges' real times (from their real start, the wait
// for a worker left out), us; 0 when none was measured.
uint64_t real_median_us(const TrialFigures& f) {
  const stats::Histogram& h = f.timings->of(stats::Timing::kExchangeUncorrected);
  return h.count() > 0 ? h.percentile(50) : 0;
}

}  // namespace

uint64_t trial_baseline_us(const TrialFigures& f) {
  return real_median_us(f);
}

TrialVerdict judge_trial(const TrialFigures& f, const std::vector<Slo>& slos,
                         uint64_t baseline_us) {
  SloWindow w;
  w.timings = f.timings.get();
  w.served = f.served;
  w.failures = f.failures;
  w.missed = f.missed;
  w.seconds = f.seconds;
  TrialVerdict v;
  v.pass = true;
  for (const Slo& slo : slos) {
    v.verdicts.push_back(evaluate_slo(slo, w));
    if (!v.verdicts.back().pass && v.pass) {
      v.pass = false;
      v.failed_slo = slo.text;
    }
  }
  const bool exhausted = static_cast<double>(f.exhausted_us) > 0.02 * f.seconds * 1e6;
  const uint64_t median = real_median_us(f);
  const bool server_as_fast = baseline_us == 0 || median * 2 <= baseline_us * 3;
  v.client_limited = exhausted && f.pool >= f.pool_most && server_as_fast;
  return v;
}

namespace {

std::string rate_text(double rate) {
  char buf[48];
  snprintf(buf, sizeof buf, rate == std::floor(rate) ? "%.0f/s" : "%.1f/s", rate);
  return buf;
}

uint64_t percentile_us(const TrialFigures& f, double p) {
  const stats::Histogram& h = f.timings->of(stats::Timing::kExchange);
  return h.count() > 0 ? h.percentile(p) : 0;
}

std::string shown_percentile(const TrialFigures& f, double p) {
  if (f.timings->of(stats::Timing::kExchange).count() == 0) return "none";
  return human_duration(static_cast<double>(percentile_us(f, p)));
}

double achieved(const TrialFigures& f) {
  return f.seconds > 0 ? static_cast<double>(f.served) / f.seconds : 0;
}

}  // namespace

std::string trial_line(int number, const TrialFigures& f, const TrialVerdict& v) {
  char buf[400];
  snprintf(buf, sizeof buf,
           "trial %d: %s offered, %.1f/s achieved, p50 %s, p99 %s, %llu failures, %llu missed: ",
           number, rate_text(f.rate).c_str(), achieved(f), shown_percentile(f, 50).c_str(),
           shown_percentile(f, 99).c_str(), static_cast<unsigned long long>(f.failures),
           static_cast<unsigned long long>(f.missed));
  std::string line = buf;
  if (v.client_limited) return line + "client limited\n";
  if (v.pass) return line + "pass\n";
  for (const SloVerdict& s : v.verdicts) {
    if (s.text == v.failed_slo) return line + "fail (" + s.text + ": measured " + s.shown + ")\n";
  }
  return line + "fail\n";
}

std::string trial_json(int number, const TrialFigures& f, const TrialVerdict& v) {
  JsonWriter json;
  json.begin_object().key("type").value("trial").key("trial").value(int64_t{number});
  json.key("rate").value(f.rate).key("achieved").value(achieved(f));
  json.key("p50_us").value(percentile_us(f, 50)).key("p99_us").value(percentile_us(f, 99));
  json.key("failures").value(f.failures).key("missed").value(f.missed);
  json.key("pass").value(v.pass && !v.client_limited);
  json.key("failed_slo").value(v.failed_slo.empty() ? nullptr : v.failed_slo.c_str());
  json.key("client_limited").value(v.client_limited).key("workers").value(f.pool);
  json.key("workers_needed").value(f.needed);
  json.key("slo").raw(slo_json(v.verdicts)).end_object();
  return json.text();
}

bool settle_search_options(Settings& s, const SearchSettings& search, const std::vector<Slo>& slos,
                           bool slo_abort, std::string* why) {
  if (!search.FIND_CAPACITY) return true;
  if (slos.empty()) {
    *why = "--find-capacity looks for the highest rate that meets every --slo: give at least one";
  } else if (s.RATE > 0 || !s.STAGES.empty() || s.RAMP_S > 0) {
    *why = "--find-capacity sets the rate of every trial: give it without -R, --stages or --ramp";
  } else if (s.DURATION_S > 0 || s.WARMUP_S > 0 || s.MAX_REQUESTS_GIVEN || slo_abort) {
    *why =
        "--find-capacity times its own trials (--trial-warmup, --trial-time): no -D, "
        "--warmup, -m or --slo-abort";
  } else if (s.shards.shard.on()) {
    *why =
        "--find-capacity chooses each trial's rate from the last trial's verdict, which shards "
        "cannot share: search from one process";
  } else if (search.PRECISION <= 0 || search.TRIALS < 1 || search.TRIALS > 100) {
    *why = "--precision takes a share above 0, --trials 1 to 100";
  } else {
    s.RATE = search.START_RATE;
    s.MAX_REQUESTS = 0;
    return true;
  }
  return false;
}

namespace {

// Where a search writes: its lines, and its JSON lines with --json.
struct SearchOutput {
  FILE* out = nullptr;
  std::unique_ptr<vl_output_file> json;
  int64_t timeout_ms = 0;
  bool json_failed = false;

  void line(const std::string& text) {
    fputs(text.c_str(), out);
    fflush(out);
  }
  void json_line(const std::string& text) {
    if (!json || json->failed()) return;
    json->write(text + "\n", timeout_ms);
    if (json->failed() && !json_failed) {
      debug_print(1, "%s\n", json->error().c_str());
      json_failed = true;
    }
  }
  // The final JSON object and the close; the status, 4 when the JSON lost output.
  int finish(const std::string& final_json, int status) {
    json_line(final_json);
    if (json && !json->close() && !json_failed) {
      debug_print(1, "%s\n", json->error().c_str());
      json_failed = true;
    }
    return json_failed && status >= 0 ? 4 : status;
  }
};

std::string final_json(const CapacitySearch& s, std::string_view end, int trials,
                       int64_t started_us, bool found) {
  JsonWriter json;
  json.begin_object().key("type").value("capacity");
  json.key("capacity");
  found ? json.value(s.highest_pass()) : json.value(nullptr);
  json.key("failed_at");
  s.lowest_fail() > 0 ? json.value(s.lowest_fail()) : json.value(nullptr);
  json.key("end").value(end).key("trials").value(int64_t{trials});
  json.key("elapsed_ms").value((mono_now_us() - started_us) / 1000).end_object();
  return json.text();
}

// The message of a trial the client limited.
std::string client_limit_line(const Settings& s, const TrialFigures& f) {
  const uint64_t needed = std::max(f.needed, f.pool + 1);
  char buf[320];
  if (s.MAX_WORKERS > s.threadsnum) {
    snprintf(buf, sizeof buf,
             "trial at %s: the workers were the limit (this rate needs about %llu workers, "
             "--max-workers is %d): raise --max-workers\n",
             rate_text(f.rate).c_str(), static_cast<unsigned long long>(needed), s.MAX_WORKERS);
  } else {
    snprintf(buf, sizeof buf,
             "trial at %s: the workers were the limit (this rate needs about %llu workers, -t is "
             "%d): raise -t or --max-workers\n",
             rate_text(f.rate).c_str(), static_cast<unsigned long long>(needed), s.threadsnum);
  }
  return buf;
}

// The closing line of a search that ran to its end, and its status.
int conclude(SearchOutput& o, const CapacitySearch& s, const std::string& start_failure, int trials,
             int64_t started_us) {
  const bool found = s.highest_pass() > 0;
  if (!found) {
    o.line("Capacity: none: even the start rate " + rate_text(s.lowest_fail()) + " failed (" +
           start_failure + "); give a lower --start-rate\n");
    return o.finish(final_json(s, "start_failed", trials, started_us, false), 3);
  }
  std::string text = "Capacity: " + rate_text(s.highest_pass()) + " (met every SLO at " +
                     rate_text(s.highest_pass());
  text += s.lowest_fail() > 0 ? ", failed at " + rate_text(s.lowest_fail()) + ")\n" : ")\n";
  o.line(text);
  return o.finish(final_json(s, "found", trials, started_us, true), 0);
}

}  // namespace

int run_capacity_search(const SearchRun& r) {
  SearchOutput o;
  o.out = r.out;
  o.timeout_ms = int64_t{r.settings->CONN_TIMEOUT} * 1000;
  if (r.json_path != nullptr) {
    std::string error;
    o.json = vl_output_file::open(r.json_path, r.overwrite, &error);
    if (!o.json) {
      debug_print(1, "%s\n", error.c_str());
      return 1;
    }
  }
  const SearchSettings& ss = *r.search;
  CapacitySearch search(ss.START_RATE, ss.PRECISION, ss.TRIALS);
  const int64_t started = mono_now_us();
  std::string start_failure;
  int number = 0;
  uint64_t baseline = 0;  // the first trial's real median exchange time
  for (double rate; (rate = search.next_rate()) > 0;) {
    const auto f = run_trial(*r.settings, rate, ss.TRIAL_WARMUP_S, ss.TRIAL_TIME_S, r.host);
    if (!f) {
      o.line("The search stopped before its end: no capacity\n");
      o.finish(final_json(search, "interrupted", number, started, false), 0);
      return kSearchInterrupted;
    }
    if (number == 0) baseline = trial_baseline_us(*f);
    const TrialVerdict v = judge_trial(*f, *r.slos, baseline);
    o.line(trial_line(++number, *f, v));
    o.json_line(trial_json(number, *f, v));
    if (v.client_limited) {
      o.line(client_limit_line(*r.settings, *f));
      o.line("Capacity: not found (the client was the limit, not the server)\n");
      return o.finish(final_json(search, "client_limited", number, started, false),
                      kExitClientLimited);
    }
    if (!v.pass && search.highest_pass() == 0) start_failure = v.failed_slo;
    search.record(v.pass);
  }
  return conclude(o, search, start_failure, number, started);
}
