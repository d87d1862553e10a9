// The options of what the exchanges carry and how their answers are judged.
#include "pellidor/traffic_options.h"
#include "pellidor/option_args.h"

#include "base/numbers.h"
#include "pellidor/mix_options.h"

#include <charconv>
#include <string>
#include <string_view>

namespace {

// Supplies the option rows for previews, uploads and verdict rules, with the actions that store
// their values in Settings. Each action checks its argument before storing it, returning 1 on
// success and 0 after logging a refusal. Some options switch on the feature they refine, so the
// user need not name both. settle_traffic_options checks combinations, which depend on several
// options and so must wait until the whole command line is parsed.
constexpr int kMaxPreviewOption = 1024 * 1024;

bool parse_bytes(std::string_view text, int* out) {
  int64_t v = 0;
  // The upper limit fits an int, so the narrowing below loses nothing, and a refused text leaves
  // *out alone.
  if (!parse_whole(text, 0, kMaxPreviewOption, &v)) return false;
  *out = static_cast<int>(v);
  return true;
}

bool is_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    // Refuses control characters, spaces, the colon that ends a header name, and DEL.
    if (c <= ' ' || c == ':' || c == 127) return false;
  }
  return true;
}

int enable_verdicts(const char* name, const char** argv, void* setdata) {
  return vl_cfg_enable(name, argv, &settings_of(setdata).VERDICTS);
}

int enable_upload(const char* name, const char** argv, void* setdata) {
  return vl_cfg_enable(name, argv, &settings_of(setdata).UPLOAD);
}

int set_body_type(const char* name, const char** argv, void* setdata) {
  return vl_cfg_set_str(name, argv, &settings_of(setdata).BODY_TYPE);
}

}  // namespace

int cfg_preview(const char* name, const char** argv, void* setdata) {
  const char* text = argument_of(name, argv);
  if (text == nullptr) return 0;
  Settings& s = settings_of(setdata);
  const std::string_view t = text;
  int bytes = 0;
  if (t == "auto") {
    // Only the mode changes here: "--preview 1024" followed by "--preview auto" leaves 1024 in
    // PREVIEW_BYTES, so the mode must be read first.
    s.PREVIEW_MODE = VL_PREVIEW_SERVICE;
  } else if (t == "none") {
    s.PREVIEW_MODE = VL_PREVIEW_NONE;
  } else if (parse_bytes(t, &bytes)) {
    // Zero bytes has a mode of its own, distinct from "none": "--preview 0" selects
    // VL_PREVIEW_ZERO, "--preview 512" selects VL_PREVIEW_UP_TO with 512.
    s.PREVIEW_MODE = bytes == 0 ? VL_PREVIEW_ZERO : VL_PREVIEW_UP_TO;
    s.PREVIEW_BYTES = bytes;
  } else {
    debug_print(1, "Option %s expects bytes from 0 to %d, auto or none, not \"%s\"\n", name,
                kMaxPreviewOption, text);
    return 0;
  }
  return 1;
}

int cfg_upload_method(const char* name, const char** argv, void* setdata) {
  const char* text = argument_of(name, argv);
  if (text == nullptr) return 0;
  const std::string_view t = text;
  // The comparison is exact, so "post" in lower case is refused.
  if (t != "POST" && t != "PUT") {
    debug_print(1, "Option %s expects POST or PUT, not \"%s\"\n", name, text);
    return 0;
  }
  Settings& s = settings_of(setdata);
  s.UPLOAD_METHOD = t == "POST" ? "POST" : "PUT";
  // Naming a method implies --upload, in whichever order the two are given.
  s.UPLOAD = 1;
  return 1;
}

int cfg_verdict_header(const char* name, const char** argv, void* setdata) {
  const char* text = argument_of(name, argv);
  if (text == nullptr) return 0;
  if (!is_header_name(text)) {
    debug_print(1, "Option %s expects a header name, not \"%s\"\n", name, text);
    return 0;
  }
  Settings& s = settings_of(setdata);
  // The first header named by the user replaces the default list; later ones add to it. Without
  // the flag, each use would discard the one before.
  if (!s.VERDICT_HEADERS_GIVEN) s.VERDICT_HEADERS.clear();
  s.VERDICT_HEADERS_GIVEN = 1;
  s.VERDICT_HEADERS.emplace_back(text);
  s.VERDICTS = 1;
  return 1;
}

int cfg_expect(const char* name, const char** argv, void* setdata) {
  const char* text = argument_of(name, argv);
  if (text == nullptr) return 0;
  const std::string_view t = text;
  // Splits at the last '=', because a URL glob may hold others: "*?a=b=clean" gives the glob
  // "*?a=b" and the verdict clean.
  const size_t eq = t.rfind('=');
  VerdictExpectation rule;
  // An empty glob is refused along with a missing '=' or an unknown verdict name, before any rule
  // is stored.
  if (eq == std::string_view::npos || eq == 0 ||
      !stats::verdict_from_name(t.substr(eq + 1), &rule.verdict)) {
    debug_print(1, "Option %s expects GLOB=clean, GLOB=modified or GLOB=blocked, not \"%s\"\n",
                name, text);
    return 0;
  }
  rule.glob.assign(t.substr(0, eq));
  Settings& s = settings_of(setdata);
  // Rules are appended, so a repeated --expect keeps the earlier ones and their command-line
  // order.
  s.EXPECTATIONS.push_back(std::move(rule));
  // An expectation needs a verdict to compare with, so judging is switched on too.
  s.VERDICTS = 1;
  return 1;
}

bool settle_traffic_options(const Settings& s, std::string* why) {
  if (s.UPLOAD && !s.DoReqmod) {
    *why = "--upload and --upload-method go with -req (RESPMOD sends the files anyway)";
    return false;
  }
  // Generated body sizes can stand in for files, so the upload is refused only when both are
  // absent.
  if (s.UPLOAD && s.FILES_NUMBER == 0 && s.BODY_SIZES.empty()) {
    *why = "-req --upload needs files to send: name one or more files";
    return false;
  }
  return settle_mix_options(s, why);
}

// The rows hold the address of `st`, which must therefore outlive them. The mix rows are appended
// last, and no terminating null row is added here.
std::vector<vl_option> traffic_rows(Settings& st) {
  std::vector<vl_option> rows = {
      {"--preview", "N|auto|none", &st, cfg_preview,
       "preview N bytes at most, the service's Preview (auto) or none"},
      {"--upload", nullptr, &st, enable_upload,
       "with -req: send the files as the bodies of HTTP uploads (POST)"},
      {"--upload-method", "method", &st, cfg_upload_method, "the method of the uploads"},
      {"--body-type", "type", &st, set_body_type, "Content-Type of the uploaded bodies"},
      {"--verdicts", nullptr, &st, enable_verdicts,
       "judge every served exchange clean, modified or blocked and count the verdicts"},
      {"--verdict-header", "NAME", &st, cfg_verdict_header,
       "an ICAP answer header that makes the verdict blocked"},
      {"--expect", "GLOB=VERDICT", &st, cfg_expect,
       "fail a served exchange of a matching file or URL with another verdict"},
  };
  const std::vector<vl_option> mix = mix_rows(st);
  rows.insert(rows.end(), mix.begin(), mix.end());
  return rows;
}
