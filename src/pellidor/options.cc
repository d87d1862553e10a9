// The option table applied to the command line.
#include "pellidor/measure_session.h"
#include "pellidor/pace_options.h"
#include "pellidor/program.h"
#include "pellidor/shard_options.h"
#include "pellidor/traffic_options.h"
#include "run/header_options.h"
#include "run/settings.h"

namespace {

// -p: the port, and that it was given (TLS changes the default otherwise).
// Target: the Settings.
int set_port(const char* name, const char** argv, void* setdata) {
  Settings& s = *static_cast<Settings*>(setdata);
  if (!cfg_set_port(name, argv, &s.PORT)) return 0;
  s.PORT_GIVEN = 1;
  return 1;
}

// --tls-*: a string setting (the field at `field` of the Settings) that also
// switches TLS on.
template <const char* Settings::*field>
int set_tls_str(const char* name, const char** argv, void* setdata) {
  Settings& s = *static_cast<Settings*>(setdata);
  if (!vl_cfg_set_str(name, argv, &(s.*field))) return 0;
  s.USE_TLS = 1;
  return 1;
}

int enable_tls_insecure(const char* name, const char** argv, void* setdata) {
  Settings& s = *static_cast<Settings*>(setdata);
  if (!vl_cfg_enable(name, argv, &s.TLS_INSECURE)) return 0;
  s.USE_TLS = 1;
  return 1;
}

// The rows of the options that shape and bound the load, in table order.
std::vector<vl_option> pace_rows(Settings& st) {
  return {
      {"--pause", "ms", &st, cfg_pause, "pause between exchanges on a kept connection"},
      {"--reconnect-wait", "ms", &st, cfg_reconnect_wait,
       "wait after a dropped connection before reconnecting"},
      {"--drop-share", "P", &st.DROP_SHARE, cfg_share,
       "share of served exchanges after which the connection is dropped"},
      {"--stagger", "ms", &st.STAGGER_MS, cfg_milliseconds, "gap between worker starts"},
      {"--close", "reset|graceful", &st.CLOSE_GRACEFUL, cfg_close_mode,
       "how a dropped connection is closed"},
      {"-R", "N", &st.RATE, cfg_positive_number, "open loop: N exchanges per second over the run"},
      {"--rate", "N", &st.RATE, cfg_positive_number, "the same as -R"},
      {"--ramp", "S", &st.RAMP_S, cfg_number,
       "raise the rate linearly from 0 over the first S seconds"},
      {"--max-workers", "N", &st.MAX_WORKERS, vl_cfg_set_int,
       "with a rate: grow the pool from -t up to N workers as starts wait"},
      {"--stages", "DUR:RATE,...", &st.STAGES, cfg_stages,
       "move the rate linearly to each RATE over its DUR, from 0; the run ends after the last"},
      {"-D", "S", &st.DURATION_S, cfg_positive_number, "end the run after S seconds"},
      {"--duration", "S", &st.DURATION_S, cfg_positive_number, "the same as -D"},
      {"--timeout", "S", &st.CONN_TIMEOUT, cfg_timeout_seconds,
       "time-out of the connect and of every wait of an exchange"},
      {"--exchange-deadline", "S", &st.EXCHANGE_DEADLINE_S, cfg_positive_number,
       "fail an exchange that takes longer than S seconds in all"},
      {"--warmup", "S", &st.WARMUP_S, cfg_number,
       "leave the first S seconds out of the latency figures and JSON totals"},
  };
}

// The rows of the server, the mode, the limits and the header options.
std::vector<vl_option> basic_rows(Settings& st) {
  HeaderTables& h = st.headers;
  return {
      {"-V", nullptr, &st.VERSION_MODE, vl_cfg_version, "Print version and exits"},
      {"-VV", nullptr, &st.VERSION_MODE, vl_cfg_build_info,
       "Print version and build informations and exits"},
      {"-i", "icap_servername", &st.servername, vl_cfg_set_str, "The ICAP server name"},
      {"-p", "port", &st, set_port, "The ICAP server port"},
      {"-s", "service", &st.service, vl_cfg_set_str, "The service name"},
      {"-urls", "filename", &st.URLS_FILE, vl_cfg_set_str,
       "File with urls to use for reqmod stress test"},
      {"-bU", "base_url", &st.BASE_URL, vl_cfg_set_str,
       "Base URL  to use for respmod stress test urls computation"},
      {"-req", nullptr, &st.DoReqmod, vl_cfg_enable,
       "Send a request modification instead of response modification requests"},
      {"-m", "max-requests", &st, cfg_max_requests, "the maximum requests to send"},
      {"-t", "threads-number", &st.threadsnum, vl_cfg_set_int, "number of threads to start"},
      {"-d", "level", &VL_DEBUG_LEVEL, vl_cfg_set_int, "debug level info to stdout"},
      {"-x", "xheader", &h.xheaders, cfg_add_header, "Include xheader in icap request headers"},
      {"-hx", "xheader", &h.http_xheaders, cfg_add_header,
       "Include xheader in http request headers"},
      {"-rhx", "xheader", &h.http_resp_xheaders, cfg_add_header,
       "Include xheader in http response headers"},
      {"-hcx", "X-Client-IP", &h, cfg_xclient_ip_range,
       "Include this X-Client-IP header in request"},
  };
}

// The rows of the measurements, the SLOs, the metrics, the shards and the
// capacity search.
std::vector<vl_option> measure_rows(Settings& st, MeasureSettings& m) {
  return {
      {"--latency", nullptr, &m.MEASURE_LATENCY, vl_cfg_enable,
       "print latency percentiles and failure causes at the end"},
      {"--json", "file", &m.MEASURE_JSON_FILE, cfg_json_file,
       "write JSON lines: one per second and a final one"},
      {"--log", "file", &m.MEASURE_LOG_FILE, vl_cfg_set_str,
       "write one tab-separated line per exchange"},
      {"--overwrite", nullptr, &m.MEASURE_OVERWRITE, vl_cfg_enable,
       "--json and --log may replace an existing regular file"},
      {"--max-failures", "N", &m.MEASURE_MAX_FAILURES, cfg_failure_limit,
       "exit with status 3 when more than N (or N%) of the exchanges failed"},
      {"--slo", "EXPR", &m.SLOS, cfg_slo,
       "judge the run by EXPR (p99<50ms, failures<0.1%, rate>=N ...); a failed one exits 3"},
      {"--metrics", "addr:port", &m.metrics.METRICS_ADDR, vl_cfg_set_str,
       "serve the run's figures at http://ADDR:PORT/metrics (Prometheus text format)"},
      {"--metrics-run", "name", &m.metrics.METRICS_RUN, vl_cfg_set_str,
       "the run label of --metrics; host@start time unless given"},
      {"--metrics-linger", "S", &m.metrics.METRICS_LINGER_S, cfg_number,
       "keep serving --metrics S seconds after the run has ended"},
      {"--shard", "I/N", &st, cfg_shard,
       "be shard I of N processes making one run: -R, -t and -m are split N ways"},
      {"--start-at", "time", &st, cfg_start_at,
       "start the run at TIME (seconds since the epoch, or 2027-01-04T05:00:00Z)"},
      {"--run-id", "id", &st, cfg_run_id,
       "the id the shards of one run share; derived from --start-at and the settings unless given"},
      {"--slo-abort", nullptr, &m.SLO_ABORT, vl_cfg_enable,
       "end the run early, with the final report, once an SLO can no longer be met"},
      {"--slo-abort-after", "N", &m, cfg_slo_abort_after,
       "with --slo-abort: an SLO broken for N consecutive seconds ends the run"},
      {"--find-capacity", nullptr, &m.SEARCH.FIND_CAPACITY, vl_cfg_enable,
       "search the highest rate that meets every --slo, in open-loop trials"},
      {"--start-rate", "R", &m.SEARCH.START_RATE, cfg_positive_number,
       "the rate of the search's first trial, doubled until one fails"},
      {"--trial-warmup", "S", &m.SEARCH.TRIAL_WARMUP_S, cfg_number,
       "the warm-up of each trial, left out of its judgement"},
      {"--trial-time", "S", &m.SEARCH.TRIAL_TIME_S, cfg_positive_number,
       "the measured window of each trial"},
      {"--precision", "P", &m.SEARCH.PRECISION, cfg_share,
       "end the search once the bracket is within P of the highest pass"},
      {"--trials", "N", &m.SEARCH.TRIALS, vl_cfg_set_int,
       "trials of each rate in the bracket; a rate passes only if all pass"},
  };
}

// The rows of ICAP over TLS.
std::vector<vl_option> tls_rows(Settings& st) {
  return {
      {"--tls", nullptr, &st.USE_TLS, vl_cfg_enable, "Speak ICAP over TLS (1.2 or 1.3)"},
      {"--tls-ca", "file", &st, set_tls_str<&Settings::TLS_CA_FILE>,
       "PEM file of the CAs trusted for the server's certificate, instead of the system's store"},
      {"--tls-insecure", nullptr, &st, enable_tls_insecure,
       "Do not check the server's certificate"},
      {"--tls-cert", "file", &st, set_tls_str<&Settings::TLS_CERT_FILE>,
       "PEM client certificate, for servers that ask for one (with --tls-key)"},
      {"--tls-key", "file", &st, set_tls_str<&Settings::TLS_KEY_FILE>,
       "PEM key of the --tls-cert certificate"},
  };
}

}  // namespace

std::vector<vl_option> option_rows(Settings& st, MeasureSettings& m) {
  std::vector<vl_option> rows = basic_rows(st);
  for (auto part : {measure_rows(st, m), tls_rows(st), pace_rows(st), traffic_rows(st)})
    rows.insert(rows.end(), part.begin(), part.end());
  rows.push_back({"$$", nullptr, &st, cfg_files_to_use, "files to send"});
  rows.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
  return rows;
}
