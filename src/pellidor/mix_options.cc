// The options of the body mixes.
#include "pellidor/mix_options.h"
#include "pellidor/option_args.h"

#include <charconv>

#include "base/numbers.h"
#include "load/body_mix.h"
#include "stats/classes.h"

namespace {

constexpr int kMaxWeight = 1'000'000;

// The comma-separated items of `text` (none empty), or false.
bool split_list(std::string_view text, std::vector<std::string_view>* items) {
  for (;;) {
    const size_t comma = text.find(',');
    items->push_back(text.substr(0, comma));
    if (items->back().empty()) return false;
    if (comma == std::string_view::npos) return true;
    text.remove_prefix(comma + 1);
  }
}

// "12.5" as hundredths (1250), from 0 to 100 with at most two decimals.
bool parse_share(std::string_view text, int* hundredths) {
  const size_t dot = text.find('.');
  int64_t whole = 0, frac = 0;
  const std::string_view decimals = dot == std::string_view::npos ? "" : text.substr(dot + 1);
  if (!parse_whole(text.substr(0, dot), 0, 100, &whole) || decimals.size() > 2) return false;
  if (dot != std::string_view::npos && !parse_whole(decimals, 0, 99, &frac)) return false;
  const int64_t v = whole * 100 + (decimals.size() == 1 ? frac * 10 : frac);
  if (v > 10000) return false;
  *hundredths = static_cast<int>(v);
  return true;
}

}  // namespace

bool parse_body_size(std::string_view text, int64_t* bytes) {
  int64_t unit = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 'k':
      case 'K':
        unit = int64_t{1} << 10;
        break;
      case 'm':
      case 'M':
        unit = int64_t{1} << 20;
        break;
      case 'g':
      case 'G':
        unit = int64_t{1} << 30;
        break;
      default:
        break;
    }
  }
  if (unit != 1) text.remove_suffix(1);
  int64_t n = 0;
  if (!parse_whole(text, 1, (int64_t{1} << 30) / unit, &n)) return false;
  *bytes = n * unit;
  return true;
}

int cfg_weights(const char* name, const char** argv, void* setdata) {
  const char* text = argument_of(name, argv);
  if (text == nullptr) return 0;
  std::vector<std::string_view> items;
  std::vector<int> weights;
  bool ok = split_list(text, &items);
  for (const std::string_view item : items) {
    int64_t w = 0;
    ok = ok && parse_whole(item, 1, kMaxWeight, &w);
    weights.push_back(static_cast<int>(w));
  }
  if (!ok) {
    debug_print(1, "Option %s expects whole weights from 1 to %d, as 3,1, not \"%s\"\n", name,
                kMaxWeight, text);
    return 0;
  }
  settings_of(setdata).FILE_WEIGHTS = std::move(weights);
  return 1;
}

int cfg_body_sizes(const char* name, const char** argv, void* setdata) {
  const char* text = argument_of(name, argv);
  if (text == nullptr) return 0;
  std::vector<std::string_view> items;
  std::vector<BodySizeClass> classes;
  bool ok = split_list(text, &items) && items.size() <= stats::kMaxClassRows;
  for (const std::string_view item : items) {
    const size_t colon = item.rfind(':');
    BodySizeClass c;
    int64_t w = 0;
    ok = ok && colon != std::string_view::npos &&
         parse_body_size(item.substr(0, colon), &c.bytes) &&
         parse_whole(item.substr(colon + 1), 1, kMaxWeight, &w);
    c.name.assign(item.substr(0, colon == std::string_view::npos ? item.size() : colon));
    c.weight = static_cast<int>(w);
    classes.push_back(std::move(c));
  }
  if (!ok) {
    debug_print(1,
                "Option %s expects up to %zu SIZE:WEIGHT items, as 1k:60,100k:30,5M:10 (k, M, G: "
                "1024, 1024^2, 1024^3 bytes), not \"%s\"\n",
                name, stats::kMaxClassRows, text);
    return 0;
  }
  settings_of(setdata).BODY_SIZES = std::move(classes);
  return 1;
}

int cfg_body_pattern(const char* name, const char** argv, void* setdata) {
  const char* text = argument_of(name, argv);
  if (text == nullptr) return 0;
  std::string_view t = text;
  int share = 10000;
  const size_t colon = t.rfind(':');
  if (colon != std::string_view::npos && t.size() > colon + 2 && t.back() == '%') {
    if (!parse_share(t.substr(colon + 1, t.size() - colon - 2), &share)) {
      debug_print(1, "Option %s expects TEXT or TEXT:SHARE%% (0 to 100), not \"%s\"\n", name, text);
      return 0;
    }
    t = t.substr(0, colon);
  }
  if (t.empty()) {
    debug_print(1, "Option %s expects a text to place in the bodies\n", name);
    return 0;
  }
  Settings& s = settings_of(setdata);
  s.BODY_PATTERN.assign(t);
  s.BODY_PATTERN_SHARE = share;
  return 1;
}

bool settle_mix_options(const Settings& s, std::string* why) {
  if (!s.FILE_WEIGHTS.empty() && static_cast<int>(s.FILE_WEIGHTS.size()) != s.FILES_NUMBER) {
    *why = "--weights gives " + std::to_string(s.FILE_WEIGHTS.size()) + " weights for " +
           std::to_string(s.FILES_NUMBER) + " files: give one weight per file";
    return false;
  }
  if (!s.BODY_SIZES.empty() && (s.FILES_NUMBER > 0 || !s.FILE_WEIGHTS.empty())) {
    *why = "--body-sizes sends synthetic bodies in place of files: name no files and no --weights";
    return false;
  }
  if (!s.BODY_SIZES.empty() && s.DoReqmod && !s.UPLOAD) {
    *why = "--body-sizes with -req goes with --upload (REQMOD GETs carry no body)";
    return false;
  }
  int64_t total = 0;
  for (const BodySizeClass& c : s.BODY_SIZES) total += c.bytes;
  if (!s.BODY_PATTERN.empty() && s.BODY_PATTERN_SHARE > 0) total *= 2;  // plain and marked
  if (total > kMaxSyntheticBytes) {
    *why = "--body-sizes would take " + std::to_string(total) +
           " bytes of memory (twice the sizes with --body-pattern), more than 1 GiB";
    return false;
  }
  if (!s.BODY_PATTERN.empty() && s.BODY_SIZES.empty()) {
    *why = "--body-pattern goes with --body-sizes (it marks synthetic bodies)";
    return false;
  }
  return true;
}

std::vector<vl_option> mix_rows(Settings& st) {
  return {
      {"--weights", "W1,W2,...", &st, cfg_weights,
       "send the files in these shares, one whole weight per file"},
      {"--body-sizes", "sizes", &st, cfg_body_sizes,
       "send synthetic bodies of these sizes in these shares, in place of files"},
      {"--body-pattern", "text", &st, cfg_body_pattern,
       "write TEXT at the start of that share of the synthetic bodies"},
  };
}
