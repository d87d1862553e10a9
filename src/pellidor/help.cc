// -h / --help: what pellidor does, its usage with the defaults, and where to
// read more.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "pellidor/program.h"
#include "run/settings.h"

namespace {

const vl_option* find_option(const vl_option* table, const char* name) {
  for (const vl_option* o = table; o->name; ++o)
    if (std::strcmp(o->name, name) == 0) return o;
  return nullptr;
}

// What the help adds to an option's description: a note on the same line
// (its default, mostly) and a remark on a line of its own. Either may be
// empty.
struct OptionNote {
  std::string inline_note;
  std::string remark;
};

// The notes of the options of what is sent and how answers are judged.
OptionNote traffic_note(std::string_view name, const Settings& s) {
  auto dflt = [](const std::string& value) { return "(default " + value + ")"; };
  if (name == "--preview")
    return {dflt(std::to_string(s.PREVIEW_BYTES)), "bounded by the service's own Preview"};
  if (name == "--upload") return {"", "-bU or -urls give the URL, else file://PATH"};
  if (name == "--upload-method") return {dflt(s.UPLOAD_METHOD), ""};
  if (name == "--body-type") return {dflt(s.BODY_TYPE), ""};
  if (name == "--verdicts")
    return {"", "clean: 204 or unchanged; blocked: HTTP 4xx/5xx or a finding header"};
  if (name == "--verdict-header")
    return {"(repeatable; default X-Infection-Found, X-Violations-Found, X-Virus-ID)", ""};
  if (name == "--expect")
    return {"(repeatable)", "first match wins; another verdict fails as verdict.unexpected"};
  if (name == "--weights")
    return {"(default none)", "e.g. 3,1; the files go round-robin without it"};
  if (name == "--body-sizes")
    return {"(default none)", "e.g. 1k:60,100k:30,5M:10 (k, M, G: 1024-based; 1 GiB in all)"};
  if (name == "--body-pattern")
    return {"(default none)", "e.g. the EICAR string:5%; bodies named synthetic-SIZE-pattern"};
  return {};
}

// The notes of the options that shape and bound the load.
OptionNote pace_note(std::string_view name, const Settings& s) {
  auto dflt = [](const std::string& value) { return "(default " + value + ")"; };
  if (name == "--pause")
    return {dflt(std::to_string(s.PAUSE_MS)), "0 with --drop-share 0: closed loop"};
  if (name == "--reconnect-wait") return {dflt(std::to_string(s.RECONNECT_WAIT_MS)), ""};
  if (name == "--drop-share") return {"(default about 3 in 10)", "0 to 1, or a percentage"};
  if (name == "--stagger") return {"(default 1000 with -req, else 0)", ""};
  if (name == "--close") return {dflt("reset"), ""};
  if (name == "-R" || name == "--rate") return {"", "no --pause or --reconnect-wait with it"};
  if (name == "-D" || name == "--duration") return {"", "without -m: no request limit"};
  if (name == "--timeout") return {dflt(std::to_string(s.CONN_TIMEOUT)), ""};
  if (name == "--exchange-deadline") return {"(default none)", ""};
  if (name == "--max-workers")
    return {"(default none)", "needs --rate; the pool stays at -t without it"};
  if (name == "--stages") return {"(default none)", "e.g. 30s:1000,60s:1000; not with --rate"};
  if (name == "--slo")
    return {"(default none)",
            "repeatable: p99<50ms, first_byte.p90<10ms, max<2s, failures<0.1%, missed<1%, rate>=N"};
  if (name == "--slo-abort") return {"(default off)", ""};
  if (name == "--slo-abort-after") return {"(default 5)", ""};
  if (name == "--find-capacity")
    return {"", "needs --slo; exit 0 found, 3 the start rate failed, 5 the client was the limit"};
  if (name == "--start-rate") return {"(default 100)", ""};
  if (name == "--trial-warmup") return {"(default 2)", ""};
  if (name == "--trial-time") return {"(default 10)", ""};
  if (name == "--precision") return {"(default 5%)", "a share 0 to 1, or a percentage"};
  if (name == "--trials") return {"(default 1)", ""};
  return traffic_note(name, s);
}

OptionNote option_note(std::string_view name, const Settings& s) {
  auto dflt = [](const std::string& value) { return "(default " + value + ")"; };
  if (name == "-i") return {dflt(s.servername), ""};
  if (name == "-p") {
    return {dflt(std::to_string(s.PORT)),
            "a TCP port, 1 to 65535; without -p, --tls makes it 11344"};
  }
  if (name == "-s") return {dflt(s.service), ""};
  if (name == "-urls") return {"", "required with -req"};
  if (name == "-bU") return {"", "without it: file://PATH, or a URL of the -urls list"};
  if (name == "-req") return {"", "without it: RESPMOD mode, which sends the files"};
  if (name == "-m") return {"(default " + std::to_string(s.MAX_REQUESTS) + "; 0: no limit)", ""};
  if (name == "-t") return {dflt(std::to_string(s.threadsnum)), ""};
  if (name == "-d") {
    return {dflt(std::to_string(VL_DEBUG_LEVEL)),
            "0 silences the messages, which go to standard error"};
  }
  if (name == "-x" || name == "-hx" || name == "-rhx" || name == "-hcx")
    return {"(repeatable)", ""};
  return pace_note(name, s);
}

std::string left_column(const vl_option& o) {
  std::string left = o.name;
  if (o.parameter) left += std::string(" <") + o.parameter + ">";
  return left;
}

}  // namespace

bool help_requested(int argc, char** argv, const vl_option* table) {
  for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) return true;
    if (arg[0] != '-' || arg[1] == '\0') continue;
    const vl_option* o = find_option(table, arg);
    if (o != nullptr && o->parameter != nullptr) ++i;
  }
  return false;
}

void print_help(const char* progname, const vl_option* table, const Settings& defaults) {
  const char* prog = progname ? progname : "pellidor";
  const std::string help_left = "-h, --help";
  size_t width = help_left.size();
  for (const vl_option* o = table; o->name; ++o) {
    if (std::strcmp(o->name, "$$") != 0) width = std::max(width, left_column(*o).size());
  }
  const int w = static_cast<int>(width);
  std::printf("pellidor puts RESPMOD or REQMOD load on an ICAP server (RFC 3507).\n");
  std::printf("Usage: %s [options] file ...\n       %s -req -urls filename [options]\n", prog,
              prog);
  std::printf("Options:\n  %-*s  Print this help and exit\n", w, help_left.c_str());
  const vl_option* positional = nullptr;
  for (const vl_option* o = table; o->name; ++o) {
    if (std::strcmp(o->name, "$$") == 0) {
      positional = o;
      continue;
    }
    const OptionNote note = option_note(o->name, defaults);
    std::printf("  %-*s  %s%s%s\n", w, left_column(*o).c_str(),
                o->description ? o->description : "", note.inline_note.empty() ? "" : " ",
                note.inline_note.c_str());
    if (!note.remark.empty()) std::printf("  %-*s  %s\n", w, "", note.remark.c_str());
  }
  if (positional != nullptr) {
    std::printf("Arguments:\n  %-*s  %s (RESPMOD mode: at least one)\n", w, "file ...",
                positional->description ? positional->description : "");
  }
  std::printf(
      "\nSee man pellidor for every option, the statistics report and the exit statuses.\n");
}
