// Settings, file list, counters and locks.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "run/run.h"

#include "run/header_options.h"
#include "run/pace.h"

const char* servername = "localhost";
int PORT = 1344;
const char* service = "echo";
const char* URLS_FILE = nullptr;
const char* BASE_URL = nullptr;
int DoReqmod = 0;
int MAX_REQUESTS = 100;
int threadsnum = 10;
int CONN_TIMEOUT = 30;
int PORT_GIVEN = 0;
int USE_TLS = 0;
const char* TLS_CA_FILE = nullptr;
int TLS_INSECURE = 0;
const char* TLS_CERT_FILE = nullptr;
const char* TLS_KEY_FILE = nullptr;
int VERSION_MODE = 0;

std::vector<std::string> FILES;
int FILES_NUMBER = 0;
int FILES_SIZE = 0;

vl_mutex filemtx;
vl_mutex statsmtx;
int file_indx = 0;

std::atomic<int> _THE_END{0};
std::atomic<int64_t> STOP_DEADLINE{0};

void begin_stop() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  const int64_t deadline =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now + std::chrono::seconds(CONN_TIMEOUT))
          .count();
  int64_t none = 0;
  STOP_DEADLINE.compare_exchange_strong(none, deadline);
  _THE_END.store(1);
}

std::atomic<int> requests_stats{0};
std::atomic<int> failed_requests_stats{0};
std::atomic<int> soft_failed_requests_stats{0};
std::atomic<uint64_t> in_bytes_stats{0};
std::atomic<uint64_t> out_bytes_stats{0};
std::atomic<int> req_errors_rw{0};

time_t START_TIME = 0;

FatalExitReport fatal_exit_report = nullptr;

int cfg_files_to_use(const char* name, const char** argv, void* setdata) {
  if (setdata != static_cast<void*>(&FILES)) {
    fprintf(stderr, "cfg_files_to_use: the option table hands in a target that is not FILES\n");
    abort();
  }
  if (argv == nullptr || argv[0] == nullptr) {
    debug_print(1, "Missing arguments in directive:%s\n", name);
    return 0;
  }
  if (FILES_NUMBER == FILES_SIZE) {
    FILES_SIZE += 1024;
    FILES.reserve(static_cast<size_t>(FILES_SIZE));
  }
  FILES.emplace_back(argv[0]);
  ++FILES_NUMBER;
  debug_print(1, "Append file %s to file list\n", argv[0]);
  return 1;
}

namespace {

void reset_settings() {
  servername = "localhost";
  PORT = 1344;
  service = "echo";
  URLS_FILE = nullptr;
  BASE_URL = nullptr;
  DoReqmod = 0;
  MAX_REQUESTS = 100;
  threadsnum = 10;
  CONN_TIMEOUT = 30;
  VERSION_MODE = 0;
  VL_DEBUG_LEVEL = 1;
}

}  // namespace

void reset_run_state() {
  reset_settings();
  FILES.clear();
  FILES.shrink_to_fit();
  FILES_NUMBER = 0;
  FILES_SIZE = 0;
  {
    vl_mutex_lock lock(filemtx);
    file_indx = 0;
  }
  _THE_END.store(0);
  STOP_DEADLINE.store(0);
  for (auto* counter :
       {&requests_stats, &failed_requests_stats, &soft_failed_requests_stats, &req_errors_rw})
    counter->store(0);
  in_bytes_stats.store(0);
  out_bytes_stats.store(0);
  START_TIME = 0;
  xheaders.reset();
  http_xheaders.reset();
  http_resp_xheaders.reset();
  xclient_headers.reset();
  xclient_headers_num = 0;
  reset_pace_state();
}
