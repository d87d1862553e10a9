// run/settings: the run's settings as one value, filled by the program's
// option table while the command line is parsed, then handed to the
// workers and the program as a const reference.
//
// Contract: a Settings is written only on the main thread before any worker
// exists (the option actions, then main's own settling of the defaults);
// afterwards every thread reads it without a lock. The strings it points at
// are the command line's and live until the process ends.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "icapclient/icapclient.h"
#include "run/header_options.h"
#include "run/shard.h"
#include "stats/verdict.h"

// One --expect rule: a served exchange whose file (base name or path) or
// URL matches `glob` (fnmatch) is expected to have `verdict`.
struct VerdictExpectation {
  std::string glob;
  stats::Verdict verdict = stats::Verdict::kClean;
};

// One class of --body-sizes: bodies of `bytes` bytes made in memory, sent
// with `weight` in the mix.
struct BodySizeClass {
  std::string name;   // the size as written on the command line ("100k")
  int64_t bytes = 0;  // the body's length (k, M, G binary: 1k = 1024)
  int weight = 1;     // its share of the draws against the other classes' (>= 1)
};

// One stage of --stages: the rate moves linearly from the previous stage's
// (0 before the first) to `to` over `seconds`.
struct RateStage {
  double seconds = 0;  // its length, seconds (> 0)
  double to = 0;       // the rate at its end, exchanges per second (>= 0)
};

struct Settings {
  // Marks a Settings for the option actions whose target is the whole value
  // (cfg_files_to_use refuses any other target). Never changes.
  int tag = kTag;
  static constexpr int kTag = 0x53455454;

  // --- The server and the mode ---------------------------------------------
  // Host name of the ICAP server. Default "localhost". Option -i.
  const char* servername = "localhost";
  // TCP port of the ICAP server. Default 1344 (11344 with TLS). Option -p.
  int PORT = 1344;
  // Nonzero once -p was given (TLS changes the default otherwise). Default 0.
  int PORT_GIVEN = 0;
  // ICAP service name. Default "echo". Option -s.
  const char* service = "echo";
  // Path of the URL list file, or null. Default null. Option -urls.
  const char* URLS_FILE = nullptr;
  // Base of the request URLs of RESPMOD requests, or null. Default null. Option -bU.
  const char* BASE_URL = nullptr;
  // Nonzero: REQMOD mode; 0: RESPMOD mode. Default 0. Option -req.
  int DoReqmod = 0;
  // Request limit checked by the monitor once a second; 0: no limit; a
  // negative value counts as reached at the first check. Default 100. Option -m.
  int MAX_REQUESTS = 100;
  // Nonzero once -m was given (a duration without -m lifts the limit). Default 0.
  int MAX_REQUESTS_GIVEN = 0;
  // Number of worker threads. Default 10. Option -t.
  int threadsnum = 10;
  // Time-out in seconds for connecting and for every wait of an exchange,
  // and the longest a stop lasts. Default 30. Option --timeout.
  int CONN_TIMEOUT = 30;
  // Nonzero once -V or -VV was seen: main ends right after parsing. Default 0.
  int VERSION_MODE = 0;

  // --- TLS -------------------------------------------------------------------
  // Nonzero: every connection speaks TLS. Default 0. Option --tls (also
  // implied by the other --tls-* options).
  int USE_TLS = 0;
  // PEM file of the CAs trusted for the server's certificate, or null (the
  // system's store). Default null. Option --tls-ca.
  const char* TLS_CA_FILE = nullptr;
  // Nonzero: the server's certificate is not checked. Default 0. Option --tls-insecure.
  int TLS_INSECURE = 0;
  // PEM client certificate and key, or null. Default null. Options
  // --tls-cert, --tls-key (both or neither).
  const char* TLS_CERT_FILE = nullptr;
  const char* TLS_KEY_FILE = nullptr;
  // The TLS client every worker connects with: made by main after parsing
  // when USE_TLS is set, before the workers start; null without TLS. Each
  // worker keeps its own sessions, so that its reconnects resume.
  std::shared_ptr<vl_tls_client> tls_client;

  // --- Pace ------------------------------------------------------------------
  // Pause between two exchanges on a kept connection, milliseconds. Default
  // 500. Option --pause. Not used with an open-loop rate.
  int PAUSE_MS = 500;
  // Wait after a dropped connection before the next connect, milliseconds.
  // Default 1000. Option --reconnect-wait. Not used with an open-loop rate.
  int RECONNECT_WAIT_MS = 1000;
  // Nonzero once --pause or --reconnect-wait was given (neither goes with a
  // rate). Default 0.
  int PAUSE_OR_WAIT_GIVEN = 0;
  // The draw of a served exchange's reuse decision picks a drop with this
  // probability (0 .. 1). Negative (the default, -1): the fixed rule of the
  // draw's tenth being 3, 5 or 7 (load/rules.h). Option --drop-share.
  double DROP_SHARE = -1;
  // Gap between two worker starts, milliseconds; the main thread also waits
  // this long after the last start. Negative (the default, -1): the mode's
  // own, 1000 in REQMOD mode and 0 in RESPMOD mode. Option --stagger.
  int STAGGER_MS = -1;
  // Nonzero: a dropped connection is closed with a FIN; 0 (the default):
  // with a reset, leaving no TIME_WAIT behind. Option --close graceful|reset.
  int CLOSE_GRACEFUL = 0;

  // --- Open-loop rate and bounds ---------------------------------------------
  // Exchanges per second over the whole run, shared evenly by the workers on
  // a fixed schedule of intended starts; 0 (the default): no schedule, the
  // workers follow the pauses. Option -R / --rate.
  double RATE = 0;
  // Seconds over which the rate rises linearly from 0 to RATE; 0 (the
  // default): the full rate from the start. Option --ramp.
  double RAMP_S = 0;
  // The largest pool of workers a rate may grow to: starting at threadsnum,
  // a worker is added whenever starts wait for a free one; 0 (the default):
  // the pool stays at threadsnum. Needs a rate. Option --max-workers.
  int MAX_WORKERS = 0;
  // The stages of the rate, in order; empty (the default): none. The rate
  // of a run with stages is the first stage's way up from 0, the run ends
  // after the last stage (or at -D when that comes first). Option --stages.
  std::vector<RateStage> STAGES;
  // Seconds after which the run ends; 0 (the default): no duration. Option
  // -D / --duration.
  double DURATION_S = 0;
  // Seconds at the start of the run left out of the latency figures and the
  // JSON totals; 0 (the default): none. Option --warmup.
  double WARMUP_S = 0;
  // Seconds within which a whole exchange must end, else it fails with a
  // time-out; 0 (the default): no bound beyond the silence time-out. Option
  // --exchange-deadline.
  double EXCHANGE_DEADLINE_S = 0;

  // --- Shards -----------------------------------------------------------------
  // --shard, --start-at, --run-id (run/shard.h). Default: one process, at once.
  ShardSettings shards;

  // --- What is sent ------------------------------------------------------------
  // Paths of the files to send (RESPMOD mode), in command-line order. Empty
  // by default; the positional arguments.
  std::vector<std::string> FILES;
  // Entries in use in FILES. Default 0.
  int FILES_NUMBER = 0;
  // Entries reserved in FILES: 0, then 1024, growing by 1024.
  int FILES_SIZE = 0;
  // The extra header lines of -x, -hx, -rhx and -hcx. Empty by default.
  HeaderTables headers;

  // --- Preview, uploads and verdicts -------------------------------------------
  // How bodies are previewed (icapclient.h, VL_PREVIEW_*): VL_PREVIEW_UP_TO
  // with PREVIEW_BYTES (the default, 512 bytes at most), VL_PREVIEW_ZERO
  // (--preview 0), VL_PREVIEW_SERVICE (--preview auto) or VL_PREVIEW_NONE
  // (--preview none). Option --preview N|auto|none.
  int PREVIEW_MODE = VL_PREVIEW_UP_TO;
  int PREVIEW_BYTES = 512;
  // Nonzero: REQMOD requests carry the files as the bodies of HTTP uploads.
  // Default 0. Option --upload (with -req).
  int UPLOAD = 0;
  // Method of the uploads: "POST" (the default) or "PUT". Option --upload-method.
  const char* UPLOAD_METHOD = "POST";
  // Content-Type of the uploads. Default "application/octet-stream". Option --body-type.
  const char* BODY_TYPE = "application/octet-stream";
  // Nonzero: every served exchange is judged clean, modified or blocked and
  // counted so in the measurements. Default 0. Option --verdicts, implied by
  // --expect and --verdict-header.
  int VERDICTS = 0;
  // ICAP answer headers whose presence makes a verdict blocked. Default the
  // three below; the first --verdict-header replaces them.
  std::vector<std::string> VERDICT_HEADERS = {"X-Infection-Found", "X-Violations-Found",
                                              "X-Virus-ID"};
  int VERDICT_HEADERS_GIVEN = 0;  // nonzero once --verdict-header was given
  // The --expect rules in command-line order; the first match wins. Empty
  // by default: no verdict is a failure.
  std::vector<VerdictExpectation> EXPECTATIONS;

  // --- Body mixes ---------------------------------------------------------------
  // The weight of each file of FILES, in the same order; empty (the
  // default): no mix, the files go round-robin. Option --weights W1,W2,...
  std::vector<int> FILE_WEIGHTS;
  // Synthetic bodies in place of files; empty (the default): none. Option
  // --body-sizes SIZE:WEIGHT[,...].
  std::vector<BodySizeClass> BODY_SIZES;
  // Text written at the start of a share of the synthetic bodies of every
  // class; empty (the default): none. Option --body-pattern TEXT[:SHARE%].
  std::string BODY_PATTERN;
  // That share in hundredths of a percent (0 .. 10000); default 10000 (all).
  int BODY_PATTERN_SHARE = 10000;

  // True when the bodies follow a mix (--weights or --body-sizes).
  bool body_mix() const { return !FILE_WEIGHTS.empty() || !BODY_SIZES.empty(); }

  // True when an open-loop rate was asked (-R or --stages).
  bool open_loop() const { return RATE > 0 || !STAGES.empty(); }
  // The stagger in force: STAGGER_MS, or the mode's default when negative.
  int stagger_ms() const;
};

// Option action of the positional arguments: appends argv[0] to FILES of
// the Settings at `setdata` (the process aborts when it is not a Settings).
// 1 when added, 0 when the argument is missing.
int cfg_files_to_use(const char* name, const char** argv, void* setdata);
