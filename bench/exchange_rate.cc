// bench-exchange: back-to-back RESPMOD exchanges of one file on C connections
// for a fixed time, one thread per connection, in one of three ways:
//   pellidor  pellidor's own exchange (respmod_send_file: the file checked
//             and read, and the blocks composed, per exchange) on the layer:
//             what users run, and the mode the rate is judged by;
//   layer     the client layer driven directly: the file opened once per
//             connection, both header blocks composed per exchange (shown);
//   raw       a raw client that replays the very bytes the layer sent and
//             reads the very number of bytes the server answered with, in
//             the layer's own way of waiting: a blocking socket with a
//             receive time-out, the idle check (one recv(MSG_PEEK |
//             MSG_DONTWAIT)) before each exchange on a used connection,
//             sends with MSG_DONTWAIT and poll() for what did not go out,
//             blocking receives of the answer. No parsing, no header
//             building, no file: the limit for any client on this server.
//
//   bench-exchange --mode layer|pellidor|raw --port P --conns C --seconds T --file F
//
// Prints one line: "mode=M conns=C seconds=S exchanges=N rate=R failures=F
// reconnects=K window_cpu_s=U cpu_us=E", over TLS then "tls_full=N
// tls_resumed=N", and last "cpu_s=X". U is the process's CPU time (user +
// system, getrusage) from the common start to the end of the last worker, E
// that per exchange in microseconds, X the CPU seconds the process spent in
// all (the first connects and their handshakes included). The raw mode
// first captures one exchange of the layer through a relay of its own
// (after a warm-up exchange, so that OPTIONS is cached), and checks that two
// captured exchanges have the same shape.
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "bench_util.h"
#include "layer_exchange.h"
#include "load/load.h"

namespace {

using bench::Fd;
using bench::Now;

struct Totals {
  std::atomic<int64_t> exchanges{0};
  std::atomic<int64_t> failures{0};
  std::atomic<int64_t> reconnects{0};
};

// CPU seconds (user + system) of the whole process so far.
double ProcessCpu() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// Start line for every worker: the clock starts once all are connected.
class StartGate {
 public:
  explicit StartGate(int n) : waiting_(n) {}
  // Marks one worker ready and waits for the start time.
  double Arrive() {
    std::unique_lock<std::mutex> l(m_);
    if (--waiting_ == 0) {
      start_ = Now();
      cpu_start_ = ProcessCpu();
      cv_.notify_all();
    }
    cv_.wait(l, [&] { return waiting_ == 0; });
    return start_;
  }
  // The process's CPU seconds at the start (read once the workers joined).
  double cpu_start() {
    std::lock_guard<std::mutex> l(m_);
    return cpu_start_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int waiting_;
  double start_ = 0;
  double cpu_start_ = 0;  // process CPU seconds at the start
};

// ---------------------------------------------------------------------------
// Client layer

// One exchange of the chosen kind; true when served, *keep when the
// connection may carry the next one.
// What pellidor's exchange reads of its run: the settings at their defaults
// and a state of their own, shared by every connection of the bench.
const LoadContext& DefaultLoad() {
  static const Settings settings;
  static RunState state(settings);
  static const LoadContext load{settings, state, {}, {}};
  return load;
}

bool RunOne(const std::string& mode, vl_request* req, const bench::LayerSource& source,
            const std::string& file, bool* keep) {
  if (mode == "pellidor") {
    // pellidor's own exchange, with the record's fields as its worker sets them.
    req->method = VL_METHOD_RESPMOD;
    req->preview_size = 512;
    req->allow_204 = 1;
    req->allow_206 = 1;
    int keep_alive = 0;
    bool served = respmod_send_file(DefaultLoad(), req, file, &keep_alive) == 1;
    *keep = served && keep_alive;
    return served;
  }
  bench::BodyCount body;
  bool served = bench::LayerRespmodOpen(req, source, file.c_str(), &body) > 0;
  *keep = served && req->keep_alive;
  return served;
}

// How the layer workers connect: in the clear, or over TLS (a session cache
// per worker unless resume is off), and how often they connect again.
struct ConnectPlan {
  std::shared_ptr<vl_tls_client> tls;  // null: in the clear
  bool resume = true;
  int64_t reconnect_every = 0;  // exchanges per connection; 0: as long as it is kept
};

std::unique_ptr<vl_connection> LayerConnect(const ConnectPlan& plan, int port,
                                            vl_tls_sessions* sessions) {
  if (plan.tls == nullptr) return vl_connect_to("127.0.0.1", port, 0, 30);
  vl_failure failure;
  auto c =
      vl_connect_tls("localhost", port, 30, plan.tls, plan.resume ? sessions : nullptr, &failure);
  if (!c) bench::DieMsg("layer: TLS connect failed: " + failure.text);
  return c;
}

void LayerWorker(const std::string& mode, int port, const std::string& file, double seconds,
                 const ConnectPlan* plan, StartGate* gate, Totals* totals) {
  bench::LayerSource source;
  if (!bench::OpenLayerSource(file.c_str(), &source)) bench::Die("open");
  auto sessions = vl_tls_sessions_create();
  auto conn = LayerConnect(*plan, port, sessions.get());
  if (!conn) bench::DieMsg("layer: connect failed");
  auto req = vl_client_request(conn.get(), "127.0.0.1", "echo");
  double deadline = gate->Arrive() + seconds;
  int64_t done = 0;
  int64_t on_connection = 0;
  while (Now() < deadline) {
    bool keep = false;
    bool served = RunOne(mode, req.get(), source, file, &keep);
    if (served && Now() <= deadline) ++done;
    if (!served) totals->failures++;
    ++on_connection;
    if (plan->reconnect_every > 0 && on_connection >= plan->reconnect_every) keep = false;
    if (!keep) {
      on_connection = 0;
      vl_request_destroy(std::move(req));
      vl_connection_hard_close(std::move(conn));
      conn = LayerConnect(*plan, port, sessions.get());
      if (!conn) bench::DieMsg("layer: reconnect failed");
      req = vl_client_request(conn.get(), "127.0.0.1", "echo");
      totals->reconnects++;
      continue;
    }
    vl_client_request_reuse(req.get());
  }
  totals->exchanges += done;
  vl_request_destroy(std::move(req));
  vl_connection_hard_close(std::move(conn));
}

// ---------------------------------------------------------------------------
// Capture: a relay between the layer and the server that logs every read.

struct Segment {
  int conn;       // relay connection number
  bool upstream;  // client to server
  std::string bytes;
};

class CaptureRelay {
 public:
  explicit CaptureRelay(int server_port) : server_port_(server_port) {
    listener_ = bench::ListenLoopback(&port_, 16);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~CaptureRelay() {
    stop_ = true;
    ::shutdown(listener_.get(), SHUT_RDWR);
    acceptor_.join();
    for (auto& t : relays_) t.join();
  }
  int port() const { return port_; }
  // Index of the next log entry: exchanges are cut from the log at marks.
  size_t Mark() {
    std::lock_guard<std::mutex> l(m_);
    return log_.size();
  }
  std::vector<Segment> Slice(size_t from, size_t to) {
    std::lock_guard<std::mutex> l(m_);
    return std::vector<Segment>(log_.begin() + from, log_.begin() + to);
  }

 private:
  void AcceptLoop() {
    int n = 0;
    for (;;) {
      int c = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stop_) return;
        if (errno == EINTR) continue;
        return;
      }
      relays_.emplace_back([this, c, id = n++] { Relay(Fd(c), id); });
    }
  }
  void Relay(Fd client, int id) {
    Fd server = bench::ConnectLoopback(server_port_);
    if (!server) bench::Die("relay connect");
    int one = 1;
    ::setsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    pollfd p[2] = {{client.get(), POLLIN, 0}, {server.get(), POLLIN, 0}};
    std::vector<char> buf(1 << 16);
    for (;;) {
      if (::poll(p, 2, 200) < 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::recv(p[i].fd, buf.data(), buf.size(), 0);
        if (n <= 0) return;
        {
          std::lock_guard<std::mutex> l(m_);
          log_.push_back({id, i == 0, std::string(buf.data(), static_cast<size_t>(n))});
        }
        if (!bench::WriteAll(p[1 - i].fd, buf.data(), static_cast<size_t>(n))) return;
      }
    }
  }

  int server_port_;
  int port_ = 0;
  Fd listener_;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> relays_;  // touched by the acceptor thread only, joined after it
  std::mutex m_;
  std::vector<Segment> log_;
};

// One phase of an exchange: bytes the client writes, or the number of bytes
// it reads before it writes again.
struct Phase {
  bool write;
  std::string bytes;  // write phases
  size_t length;      // both
};

std::vector<Phase> ToPhases(const std::vector<Segment>& segs) {
  std::vector<Phase> phases;
  for (const Segment& s : segs) {
    if (s.conn != segs.front().conn) bench::DieMsg("capture: exchange spread over two connections");
    if (phases.empty() || phases.back().write != s.upstream) {
      phases.push_back({s.upstream, "", 0});
    }
    Phase& p = phases.back();
    p.length += s.bytes.size();
    if (p.write) p.bytes += s.bytes;
  }
  return phases;
}

std::string Describe(const std::vector<Phase>& phases) {
  std::string d;
  for (const Phase& p : phases) d += (p.write ? " W" : " R") + std::to_string(p.length);
  return d;
}

// Captures the bytes of one kept-alive exchange of `file` made by the layer.
std::vector<Phase> CaptureExchange(int port, const std::string& file) {
  CaptureRelay relay(port);
  std::vector<std::vector<Phase>> captured;
  {
    auto conn = vl_connect_to("127.0.0.1", relay.port(), 0, 30);
    if (!conn) bench::DieMsg("capture: connect failed");
    auto req = vl_client_request(conn.get(), "127.0.0.1", "echo");
    for (int i = 0; i < 3; ++i) {
      size_t from = relay.Mark();
      bench::BodyCount body;
      int rc = bench::LayerRespmod(req.get(), file.c_str(), &body);
      if (rc <= 0 || !req->keep_alive) bench::DieMsg("capture: exchange failed or not kept");
      // The relay logs a server read before it forwards it, so the whole
      // exchange is in the log once the layer has returned.
      size_t to = relay.Mark();
      if (i > 0) captured.push_back(ToPhases(relay.Slice(from, to)));
      vl_client_request_reuse(req.get());
    }
    vl_request_destroy(std::move(req));
    vl_connection_hard_close(std::move(conn));
  }
  const auto& a = captured[0];
  const auto& b = captured[1];
  if (Describe(a) != Describe(b) || a.empty() || !a.front().write || a.back().write) {
    bench::DieMsg("capture: exchanges differ or are malformed:" + Describe(a) + " /" + Describe(b));
  }
  // The request URL names the relay's port; the replay goes to the server's.
  std::string from = "127.0.0.1:" + std::to_string(relay.port()) + "/";
  std::string to = "127.0.0.1:" + std::to_string(port) + "/";
  std::vector<Phase> phases = a;
  size_t at = phases[0].bytes.find(from);
  if (at != std::string::npos) {
    phases[0].bytes.replace(at, from.size(), to);
    phases[0].length = phases[0].bytes.size();
  }
  std::fprintf(stderr, "capture:%s\n", Describe(phases).c_str());
  return phases;
}

// ---------------------------------------------------------------------------
// Raw client

// Sends all of `bytes` the way the layer does: MSG_DONTWAIT, and poll()
// for room while some is left. False on error, a closed peer or 30 s
// without room.
bool SendLikeLayer(int fd, const std::string& bytes) {
  const char* data = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::send(fd, data, left, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data += n;
      left -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p = {fd, POLLOUT, 0};
      if (::poll(&p, 1, 30000) <= 0) return false;
      continue;
    }
    return false;
  }
  return true;
}

// The layer's check of a used connection before an exchange: nothing may
// have arrived on it meanwhile.
bool IdleInStep(int fd) {
  char c;
  ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Replays one exchange; false when the server went away or sent less.
bool RawExchange(int fd, bool used, const std::vector<Phase>& phases, std::vector<char>* buf) {
  if (used && !IdleInStep(fd)) return false;
  for (const Phase& p : phases) {
    if (p.write) {
      if (!SendLikeLayer(fd, p.bytes)) return false;
      continue;
    }
    size_t left = p.length;
    while (left > 0) {
      ssize_t n = ::recv(fd, buf->data(), std::min(left, buf->size()), 0);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return false;
      }
      left -= static_cast<size_t>(n);
    }
  }
  return true;
}

void RawWorker(int port, const std::vector<Phase>* phases, double seconds, StartGate* gate,
               Totals* totals) {
  Fd fd = bench::ConnectLoopback(port);
  if (!fd) bench::Die("raw: connect");
  bench::SetRecvTimeout(fd.get(), 30);
  std::vector<char> buf(1 << 16);
  double deadline = gate->Arrive() + seconds;
  int64_t done = 0;
  bool used = false;
  while (Now() < deadline) {
    if (!RawExchange(fd.get(), used, *phases, &buf)) {
      totals->failures++;
      fd = bench::ConnectLoopback(port);
      if (!fd) bench::Die("raw: reconnect");
      bench::SetRecvTimeout(fd.get(), 30);
      totals->reconnects++;
      used = false;
      continue;
    }
    used = true;
    if (Now() <= deadline) ++done;
  }
  totals->exchanges += done;
}

}  // namespace

int main(int argc, char** argv) {
  bench::Args args(argc, argv);
  std::string mode = args.Str("mode", "layer");
  int port = static_cast<int>(args.Int("port", 1344));
  int conns = static_cast<int>(args.Int("conns", 1));
  double seconds = args.Double("seconds", 5);
  std::string file = args.Str("file");
  if (file.empty() || conns < 1 || (mode != "layer" && mode != "raw" && mode != "pellidor")) {
    std::fprintf(stderr,
                 "usage: bench-exchange --mode layer|pellidor|raw --port P --conns C "
                 "--seconds T --file F [--tls-ca CA [--no-resume]] [--reconnect-every N]\n");
    return 2;
  }
  vl_client_library_init();
  VL_DEBUG_LEVEL = 0;
  ConnectPlan plan;
  plan.reconnect_every = args.Int("reconnect-every", 0);
  plan.resume = args.Str("no-resume").empty();
  if (std::string ca = args.Str("tls-ca"); !ca.empty()) {
    if (mode == "raw") bench::DieMsg("--tls-ca is for the layer modes");
    vl_tls_settings settings;
    settings.ca_file = ca;
    std::string error;
    plan.tls = vl_tls_client_create(settings, &error);
    if (plan.tls == nullptr) bench::DieMsg("TLS: " + error);
  }

  std::vector<Phase> phases;
  if (mode == "raw") phases = CaptureExchange(port, file);

  Totals totals;
  StartGate gate(conns);
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(conns));
  for (int i = 0; i < conns; ++i) {
    if (mode == "raw") {
      threads.emplace_back(RawWorker, port, &phases, seconds, &gate, &totals);
    } else {
      threads.emplace_back(LayerWorker, mode, port, file, seconds, &plan, &gate, &totals);
    }
  }
  for (auto& t : threads) t.join();
  const double cpu = ProcessCpu() - gate.cpu_start();
  int64_t n = totals.exchanges.load();
  std::printf("mode=%s conns=%d seconds=%.2f exchanges=%" PRId64 " rate=%.0f failures=%" PRId64
              " reconnects=%" PRId64 " window_cpu_s=%.3f cpu_us=%.2f",
              mode.c_str(), conns, seconds, n, static_cast<double>(n) / seconds,
              totals.failures.load(), totals.reconnects.load(), cpu,
              n > 0 ? cpu / static_cast<double>(n) * 1e6 : 0.0);
  if (plan.tls != nullptr) {
    const vl_tls_counts c = vl_tls_client_counts(*plan.tls);
    std::printf(" tls_full=%" PRId64 " tls_resumed=%" PRId64, c.full, c.resumed);
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  const double whole = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                       static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  std::printf(" cpu_s=%.3f\n", whole);
  vl_client_library_release();
  return totals.failures.load() == 0 ? 0 : 1;
}
