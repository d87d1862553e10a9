// The option table applied to the command line.
#include "pellidor/measure_session.h"
#include "pellidor/pace_options.h"
#include "pellidor/program.h"
#include "run/header_options.h"
#include "run/pace.h"
#include "run/run.h"

namespace {

// -p: the port, and that it was given (TLS changes the default otherwise).
int set_port(const char* name, const char** argv, void* setdata) {
  if (!cfg_set_port(name, argv, setdata)) return 0;
  PORT_GIVEN = 1;
  return 1;
}

// --tls-*: a string setting that also switches TLS on.
int set_tls_str(const char* name, const char** argv, void* setdata) {
  if (!vl_cfg_set_str(name, argv, setdata)) return 0;
  USE_TLS = 1;
  return 1;
}

int enable_tls_flag(const char* name, const char** argv, void* setdata) {
  if (!vl_cfg_enable(name, argv, setdata)) return 0;
  USE_TLS = 1;
  return 1;
}

}  // namespace

const vl_option options_table[] = {
    {"-V", nullptr, &VERSION_MODE, vl_cfg_version, "Print version and exits"},
    {"-VV", nullptr, &VERSION_MODE, vl_cfg_build_info,
     "Print version and build informations and exits"},
    {"-i", "icap_servername", &servername, vl_cfg_set_str, "The ICAP server name"},
    {"-p", "port", &PORT, set_port, "The ICAP server port"},
    {"-s", "service", &service, vl_cfg_set_str, "The service name"},
    {"-urls", "filename", &URLS_FILE, vl_cfg_set_str,
     "File with urls to use for reqmod stress test"},
    {"-bU", "base_url", &BASE_URL, vl_cfg_set_str,
     "Base URL  to use for respmod stress test urls computation"},
    {"-req", nullptr, &DoReqmod, vl_cfg_enable,
     "Send a request modification instead of response modification requests"},
    {"-m", "max-requests", &MAX_REQUESTS, cfg_max_requests, "the maximum requests to send"},
    {"-t", "threads-number", &threadsnum, vl_cfg_set_int, "number of threads to start"},
    {"-d", "level", &VL_DEBUG_LEVEL, vl_cfg_set_int, "debug level info to stdout"},
    {"-x", "xheader", &xheaders, cfg_add_header, "Include xheader in icap request headers"},
    {"-hx", "xheader", &http_xheaders, cfg_add_header, "Include xheader in http request headers"},
    {"-rhx", "xheader", &http_resp_xheaders, cfg_add_header,
     "Include xheader in http response headers"},
    {"-hcx", "X-Client-IP", &xclient_headers, cfg_xclient_ip_range,
     "Include this X-Client-IP header in request"},
    {"--latency", nullptr, &MEASURE_LATENCY, vl_cfg_enable,
     "print latency percentiles and failure causes at the end"},
    {"--json", "file", &MEASURE_JSON_FILE, cfg_json_file,
     "write JSON lines: one per second and a final one"},
    {"--log", "file", &MEASURE_LOG_FILE, vl_cfg_set_str,
     "write one tab-separated line per exchange"},
    {"--overwrite", nullptr, &MEASURE_OVERWRITE, vl_cfg_enable,
     "--json and --log may replace an existing regular file"},
    {"--max-failures", "N", &MEASURE_MAX_FAILURES, cfg_failure_limit,
     "exit with status 3 when more than N (or N%) of the exchanges failed"},
    {"--tls", nullptr, &USE_TLS, vl_cfg_enable, "Speak ICAP over TLS (1.2 or 1.3)"},
    {"--tls-ca", "file", &TLS_CA_FILE, set_tls_str,
     "PEM file of the CAs trusted for the server's certificate, instead of the system's store"},
    {"--tls-insecure", nullptr, &TLS_INSECURE, enable_tls_flag,
     "Do not check the server's certificate"},
    {"--tls-cert", "file", &TLS_CERT_FILE, set_tls_str,
     "PEM client certificate, for servers that ask for one (with --tls-key)"},
    {"--tls-key", "file", &TLS_KEY_FILE, set_tls_str, "PEM key of the --tls-cert certificate"},
    {"--pause", "ms", &PAUSE_MS, cfg_milliseconds, "pause between exchanges on a kept connection"},
    {"--reconnect-wait", "ms", &RECONNECT_WAIT_MS, cfg_milliseconds,
     "wait after a dropped connection before reconnecting"},
    {"--drop-share", "P", &DROP_SHARE, cfg_share,
     "share of served exchanges after which the connection is dropped"},
    {"--stagger", "ms", &STAGGER_MS, cfg_milliseconds, "gap between worker starts"},
    {"--close", "reset|graceful", &CLOSE_GRACEFUL, cfg_close_mode,
     "how a dropped connection is closed"},
    {"-R", "N", &RATE, cfg_positive_number, "open loop: N exchanges per second over the run"},
    {"--rate", "N", &RATE, cfg_positive_number, "the same as -R"},
    {"--ramp", "S", &RAMP_S, cfg_number, "raise the rate linearly from 0 over the first S seconds"},
    {"-D", "S", &DURATION_S, cfg_positive_number, "end the run after S seconds"},
    {"--duration", "S", &DURATION_S, cfg_positive_number, "the same as -D"},
    {"--timeout", "S", &CONN_TIMEOUT, cfg_timeout_seconds,
     "time-out of the connect and of every wait of an exchange"},
    {"--exchange-deadline", "S", &EXCHANGE_DEADLINE_S, cfg_positive_number,
     "fail an exchange that takes longer than S seconds in all"},
    {"--warmup", "S", &WARMUP_S, cfg_number,
     "leave the first S seconds out of the latency figures and JSON totals"},
    {"$$", nullptr, &FILES, cfg_files_to_use, "files to send"},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
