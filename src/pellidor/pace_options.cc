// The options of the load's pace and bounds.
#include "pellidor/pace_options.h"
#include "pellidor/option_args.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/numbers.h"
#include "icapclient/icapclient.h"

namespace {

// True, after the message, when `text` is a number with an exponent ("1e3"),
// which the options do not take: the message gives it written out.
bool refuse_exponent(const char* name, std::string_view text) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return false;
  if (text.find_first_of("eE") == std::string_view::npos) return false;
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return false;
  debug_print(1,
              "Option %s expects a decimal number written out, without an exponent (%.15g for "
              "\"%.*s\")\n",
              name, v, static_cast<int>(text.size()), text.data());
  return true;
}

int number_in_range(const char* name, const char** argv, void* setdata, bool zero_allowed) {
  const char* text = argument_of(name, argv);
  if (text == nullptr) return 0;
  double v = 0;
  if (!parse_decimal(text, &v) && refuse_exponent(name, text)) return 0;
  if (!parse_decimal(text, &v) || v > 1e9 || (v == 0 && !zero_allowed)) {
    debug_print(1, "Option %s expects a decimal number %s 1e9, not \"%s\"\n", name,
                zero_allowed ? "from 0 to" : "above 0 and at most", text);
    return 0;
  }
  *static_cast<double*>(setdata) = v;
  return 1;
}

}  // namespace

int cfg_milliseconds(const char* name, const char** argv, void* setdata) {
  const char* text = argument_of(name, argv);
  if (text == nullptr) return 0;
  double v = 0;
  if (!parse_decimal(text, &v) || v != std::floor(v) || v > 86'400'000) {
    debug_print(1, "Option %s expects whole milliseconds from 0 to 86400000, not \"%s\"\n", name,
                text);
    return 0;
  }
  *static_cast<int*>(setdata) = static_cast<int>(v);
  return 1;
}

int cfg_share(const char* name, const char** argv, void* setdata) {
  const char* text = argument_of(name, argv);
  if (text == nullptr) return 0;
  std::string_view t = text;
  const bool percent = !t.empty() && t.back() == '%';
  if (percent) t.remove_suffix(1);
  double v = 0;
  const bool ok = parse_decimal(t, &v) && v <= (percent ? 100 : 1);
  if (!ok) {
    debug_print(1, "Option %s expects a share from 0 to 1 or a percentage to 100%%, not \"%s\"\n",
                name, text);
    return 0;
  }
  *static_cast<double*>(setdata) = percent ? v / 100 : v;
  return 1;
}

int cfg_close_mode(const char* name, const char** argv, void* setdata) {
  const char* text = argument_of(name, argv);
  if (text == nullptr) return 0;
  if (std::strcmp(text, "reset") != 0 && std::strcmp(text, "graceful") != 0) {
    debug_print(1, "Option %s expects reset or graceful, not \"%s\"\n", name, text);
    return 0;
  }
  *static_cast<int*>(setdata) = std::strcmp(text, "graceful") == 0 ? 1 : 0;
  return 1;
}

int cfg_positive_number(const char* name, const char** argv, void* setdata) {
  return number_in_range(name, argv, setdata, false);
}

int cfg_number(const char* name, const char** argv, void* setdata) {
  return number_in_range(name, argv, setdata, true);
}

int cfg_timeout_seconds(const char* name, const char** argv, void* setdata) {
  const char* text = argument_of(name, argv);
  if (text == nullptr) return 0;
  double v = 0;
  if (!parse_decimal(text, &v) || v != std::floor(v) || v < 1 || v > 2'000'000) {
    debug_print(1, "Option %s expects whole seconds from 1 to 2000000, not \"%s\"\n", name, text);
    return 0;
  }
  *static_cast<int*>(setdata) = static_cast<int>(v);
  return 1;
}

int cfg_max_requests(const char* name, const char** argv, void* setdata) {
  Settings& s = *static_cast<Settings*>(setdata);
  if (!vl_cfg_set_int(name, argv, &s.MAX_REQUESTS)) return 0;
  s.MAX_REQUESTS_GIVEN = 1;
  return 1;
}

int cfg_pause(const char* name, const char** argv, void* setdata) {
  Settings& s = *static_cast<Settings*>(setdata);
  if (!cfg_milliseconds(name, argv, &s.PAUSE_MS)) return 0;
  s.PAUSE_OR_WAIT_GIVEN = 1;
  return 1;
}

int cfg_reconnect_wait(const char* name, const char** argv, void* setdata) {
  Settings& s = *static_cast<Settings*>(setdata);
  if (!cfg_milliseconds(name, argv, &s.RECONNECT_WAIT_MS)) return 0;
  s.PAUSE_OR_WAIT_GIVEN = 1;
  return 1;
}

namespace {

// One "DUR:RATE" of --stages.
bool parse_stage(std::string_view text, RateStage* out) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view dur = text.substr(0, colon);
  if (!dur.empty() && dur.back() == 's') dur.remove_suffix(1);
  RateStage st;
  if (!parse_decimal(dur, &st.seconds) || !parse_decimal(text.substr(colon + 1), &st.to))
    return false;
  if (st.seconds <= 0 || st.seconds > 1e9 || st.to > 1e9) return false;
  *out = st;
  return true;
}

}  // namespace

int cfg_stages(const char* name, const char** argv, void* setdata) {
  const char* text = argument_of(name, argv);
  if (text == nullptr) return 0;
  std::vector<RateStage> stages;
  std::string_view rest = text;
  for (;;) {
    const size_t comma = rest.find(',');
    RateStage st;
    if (!parse_stage(rest.substr(0, comma), &st)) {
      debug_print(1, "Option %s expects DUR:RATE[,DUR:RATE...] (e.g. 30s:1000), not \"%s\"\n", name,
                  text);
      return 0;
    }
    stages.push_back(st);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  *static_cast<std::vector<RateStage>*>(setdata) = std::move(stages);
  return 1;
}

bool settle_pace_options(Settings& s, std::string* why) {
  if (s.RATE > 0 && !s.STAGES.empty()) {
    *why = "--stages sets the rate of every moment: give it without --rate";
    return false;
  }
  if (s.MAX_WORKERS != 0 && (!s.open_loop() || s.MAX_WORKERS < s.threadsnum)) {
    *why = "--max-workers grows the pool of a rate from -t: give --rate and N of at least -t";
    return false;
  }
  if (!s.STAGES.empty()) {
    double length = 0;
    for (const RateStage& st : s.STAGES) length += st.seconds;
    if (s.DURATION_S <= 0 || s.DURATION_S > length) s.DURATION_S = length;
  }
  if (s.open_loop() && s.PAUSE_OR_WAIT_GIVEN) {
    *why = "--pause and --reconnect-wait do not go with --rate: the schedule sets every start";
    return false;
  }
  if (s.RAMP_S > 0 && s.RATE <= 0) {
    *why = "--ramp raises the rate of --rate: give both";
    return false;
  }
  if (s.DURATION_S > 0 && s.WARMUP_S >= s.DURATION_S) {
    char text[160];
    snprintf(text, sizeof text,
             "--warmup %g is not shorter than --duration %g: the run would measure nothing",
             s.WARMUP_S, s.DURATION_S);
    *why = text;
    return false;
  }
  if (s.DURATION_S > 0 && !s.MAX_REQUESTS_GIVEN) s.MAX_REQUESTS = 0;
  return true;
}
