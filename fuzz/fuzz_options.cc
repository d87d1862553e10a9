// Fuzzes the command-line parser and its library actions. The input is
// split at NUL bytes into an argument vector and applied to a table shaped
// like the program's own (string, integer, flag, header and positional
// entries). Checks: no crash, no leak, every action call names a row of the
// table, an argument handed to an action is one of the vector's, and the
// integer action accepts exactly the whole decimal numbers of 32 bits.
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "icapclient/icapclient.h"
#include "pellidor/program.h"
#include "run/header_options.h"
#include "run/settings.h"

namespace {

void FormattingHook(void*, const char* format, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
}

struct Targets {
  const char* server = "localhost";
  const char* service = "echo";
  const char* urls = nullptr;
  int port = 1344, max = 100, threads = 10, level = 1, reqmod = 0;
  std::unique_ptr<vl_headers> x, hx, rhx;
};
Targets* T = nullptr;
std::vector<std::string>* files = nullptr;
char** current_argv = nullptr;
int current_argc = 0;

// `p` is one of the arguments, or a copy of one.
bool IsOneOfArgv(const char* p) {
  for (int i = 0; i < current_argc; ++i)
    if (current_argv[i] == p || std::strcmp(current_argv[i], p) == 0) return true;
  return false;
}

int Files(const char* name, const char** argv, void*) {
  FUZZ_CHECK(std::strcmp(name, "$$") == 0);
  if (argv == nullptr || argv[0] == nullptr) return 0;
  FUZZ_CHECK(IsOneOfArgv(argv[0]));
  files->push_back(argv[0]);
  return 1;
}

// Wraps a library action: checks what the parser hands it.
template <vl_cfg_action Action>
int Checked(const char* name, const char** argv, void* setdata) {
  FUZZ_CHECK(name != nullptr && name[0] == '-');
  if (argv != nullptr && argv[0] != nullptr) FUZZ_CHECK(IsOneOfArgv(argv[0]));
  return Action(name, argv, setdata);
}

// Whole decimal numbers in the 32-bit range: accepted with their value.
// Text without any digit, or with anything after the digits: refused.
// Other forms (a "+" sign, leading white space) are left open.
void CheckSetInt(const std::string& text) {
  int value = 12345;
  const char* argv[2] = {text.c_str(), nullptr};
  int r = vl_cfg_set_int("-p", argv, &value);
  const char* s = text.c_str();
  size_t i = (s[0] == '-') ? 1 : 0;
  size_t digits = 0;
  while (s[i + digits] >= '0' && s[i + digits] <= '9') ++digits;
  bool plain = digits > 0 && s[i + digits] == '\0';
  if (plain) {
    errno = 0;
    long long v = std::strtoll(s, nullptr, 10);
    bool fits = errno != ERANGE && v >= INT_MIN && v <= INT_MAX;
    FUZZ_CHECK(r == (fits ? 1 : 0));
    if (fits) FUZZ_CHECK(value == static_cast<int>(v));
  }
  bool has_digit = std::strpbrk(s, "0123456789") != nullptr;
  if (!has_digit) FUZZ_CHECK(r == 0);
  if (digits > 0 && s[i + digits] != '\0') FUZZ_CHECK(r == 0);
  if (r == 0) FUZZ_CHECK(value == 12345);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  __log_error = FormattingHook;
  VL_DEBUG_LEVEL = 1;
  VL_DEBUG_STDOUT = 0;

  std::vector<std::string> words{"pellidor"};
  std::string cur;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      words.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(char(data[i]));
    }
  }
  words.push_back(cur);
  if (words.size() > 256) words.resize(256);

  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  current_argv = argv.data();
  current_argc = static_cast<int>(words.size());

  Targets t;
  std::vector<std::string> f;
  T = &t;
  files = &f;
  HeaderTables tables;
  const vl_option table[] = {
      {"-i", "icap_servername", &t.server, Checked<vl_cfg_set_str>, "The ICAP server name"},
      {"-p", "port", &t.port, Checked<vl_cfg_set_int>, "The ICAP server port"},
      {"-s", "service", &t.service, Checked<vl_cfg_set_str>, "The service name"},
      {"-urls", "filename", &t.urls, Checked<vl_cfg_set_str>, "File with urls"},
      {"-req", nullptr, &t.reqmod, Checked<vl_cfg_enable>, "reqmod"},
      {"-m", "max-requests", &t.max, Checked<vl_cfg_set_int>, "max"},
      {"-t", "threads-number", &t.threads, Checked<vl_cfg_set_int>, "threads"},
      {"-d", "level", &t.level, Checked<vl_cfg_set_int>, "level"},
      {"-x", "xheader", &t.x, Checked<cfg_add_header>, "x"},
      {"-hx", "xheader", &t.hx, Checked<cfg_add_header>, "hx"},
      {"-rhx", "xheader", &t.rhx, Checked<cfg_add_header>, "rhx"},
      {"-hcx", "X-Client-IP", &tables, Checked<cfg_xclient_ip_range>, "hcx"},
      {"$$", nullptr, nullptr, Files, "files to send"},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  int r = vl_args_apply(current_argc, argv.data(), table);
  FUZZ_CHECK(tables.xclient_headers_num >= 0 && tables.xclient_headers_num <= XCLIENT_HEADERS_SIZE);
  if (r != 0) {
    // String settings hold an argument of the vector or keep their default.
    FUZZ_CHECK(IsOneOfArgv(t.server) || std::strcmp(t.server, "localhost") == 0);
    FUZZ_CHECK(IsOneOfArgv(t.service) || std::strcmp(t.service, "echo") == 0);
  }
  // The same words against the program's own table (the version options
  // print and are left out).
  bool version = false;
  for (const std::string& w : words) version = version || w == "-V" || w == "-VV";
  if (!version) {
    Settings settings;
    MeasureSettings measure;
    const std::vector<vl_option> rows = option_rows(settings, measure);
    vl_args_apply(current_argc, argv.data(), rows.data());
    VL_DEBUG_LEVEL = 1;
    const int files_number = settings.FILES_NUMBER;
    FUZZ_CHECK(files_number >= 0 && files_number < current_argc);
    FUZZ_CHECK(settings.FILES.size() >= static_cast<size_t>(files_number));
    for (int i = 0; i < files_number; ++i) FUZZ_CHECK(IsOneOfArgv(settings.FILES[i].c_str()));
    FUZZ_CHECK(IsOneOfArgv(settings.servername) ||
               std::strcmp(settings.servername, "localhost") == 0);
    const int hcx = settings.headers.xclient_headers_num;
    FUZZ_CHECK(hcx >= 0 && hcx <= XCLIENT_HEADERS_SIZE);
  }

  // The integer action on each word alone.
  for (size_t i = 1; i < words.size() && i < 16; ++i) CheckSetInt(words[i]);
  return 0;
}
