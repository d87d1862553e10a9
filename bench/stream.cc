// bench-stream: streaming a large file, through the client layer and as raw
// TCP, both ways at once.
//
//   bench-stream make-file --size BYTES --path F
//       writes F (a repeated pseudo-random block), unless it already has
//       that size.
//   bench-stream layer --port P --file F
//       one RESPMOD of F through the client layer to an ICAP echo service;
//       the echoed body is counted and discarded.
//   bench-stream raw-server
//       a raw TCP echo: prints "listening on 127.0.0.1:PORT", then echoes
//       every byte of every connection back until the peer shuts down.
//   bench-stream raw --port P --file F
//       sends F to a raw echo and reads the same number of bytes back, both
//       from one thread with poll (one worker's share of a machine), 64 KiB
//       at a time.
//
// The two client modes print "mode=M bytes=N seconds=S mib_per_s=R".
#include <poll.h>
#include <signal.h>

#include <cinttypes>
#include <thread>

#include "bench_util.h"
#include "layer_exchange.h"

namespace {

using bench::Fd;
using bench::Now;

constexpr size_t kBlock = 1 << 16;

int MakeFile(const bench::Args& args) {
  long long size = args.Int("size", 0);
  std::string path = args.Str("path");
  if (path.empty() || size < 0) bench::DieMsg("make-file needs --size and --path");
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && st.st_size == size) return 0;
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) bench::Die("open");
  std::vector<char> block(1 << 20);
  uint64_t x = 0x9e3779b97f4a7c15ull;
  for (char& c : block) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  long long left = size;
  while (left > 0) {
    size_t n = static_cast<size_t>(std::min<long long>(left, static_cast<long long>(block.size())));
    if (::write(fd.get(), block.data(), n) != static_cast<ssize_t>(n)) bench::Die("write");
    left -= static_cast<long long>(n);
  }
  return 0;
}

void Report(const char* mode, int64_t bytes, double seconds) {
  std::printf("mode=%s bytes=%" PRId64 " seconds=%.3f mib_per_s=%.1f\n", mode, bytes, seconds,
              static_cast<double>(bytes) / (1 << 20) / seconds);
}

int Layer(const bench::Args& args) {
  int port = static_cast<int>(args.Int("port", 1344));
  std::string file = args.Str("file");
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) bench::Die("stat");
  vl_client_library_init();
  VL_DEBUG_LEVEL = 0;
  auto conn = vl_connect_to("127.0.0.1", port, 0, 30);
  if (!conn) bench::DieMsg("layer: connect failed");
  auto req = vl_client_request(conn.get(), "127.0.0.1", "echo");
  bench::BodyCount body;
  double t0 = Now();
  int rc = bench::LayerRespmod(req.get(), file.c_str(), &body);
  double t = Now() - t0;
  if (rc <= 0) bench::DieMsg("layer: exchange failed, result " + std::to_string(rc));
  if (body.bytes != st.st_size) {
    bench::DieMsg("layer: echoed body " + std::to_string(body.bytes) + " bytes, file " +
                  std::to_string(st.st_size));
  }
  Report("layer", body.bytes, t);
  vl_request_destroy(std::move(req));
  vl_connection_hard_close(std::move(conn));
  vl_client_library_release();
  return 0;
}

void EchoConnection(Fd c) {
  std::vector<char> buf(kBlock);
  for (;;) {
    ssize_t n = ::recv(c.get(), buf.data(), buf.size(), 0);
    if (n <= 0) break;
    if (!bench::WriteAll(c.get(), buf.data(), static_cast<size_t>(n))) break;
  }
  ::shutdown(c.get(), SHUT_WR);
}

int RawServer() {
  int port = 0;
  Fd l = bench::ListenLoopback(&port);
  std::printf("listening on 127.0.0.1:%d\n", port);
  std::fflush(stdout);
  for (;;) {
    int c = ::accept4(l.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR) continue;
      bench::Die("accept");
    }
    std::thread(EchoConnection, Fd(c)).detach();
  }
}

// One thread, like one worker: the socket is non-blocking and poll says
// when it can take more of the file or has echoed bytes to read.
int Raw(const bench::Args& args) {
  int port = static_cast<int>(args.Int("port", 0));
  std::string file = args.Str("file");
  Fd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) bench::Die("open");
  struct stat st {};
  ::fstat(in.get(), &st);
  Fd s = bench::ConnectLoopback(port);
  if (!s) bench::Die("connect");
  ::fcntl(s.get(), F_SETFL, ::fcntl(s.get(), F_GETFL) | O_NONBLOCK);
  std::vector<char> out(kBlock), back(kBlock);
  size_t out_off = 0, out_len = 0;
  bool file_done = false;
  int64_t got = 0;
  double t0 = Now();
  while (got < st.st_size) {
    if (!file_done && out_off == out_len) {
      ssize_t n = ::read(in.get(), out.data(), out.size());
      if (n < 0) bench::Die("read");
      if (n == 0) {
        file_done = true;
        ::shutdown(s.get(), SHUT_WR);
      }
      out_off = 0;
      out_len = static_cast<size_t>(std::max<ssize_t>(n, 0));
    }
    pollfd p{s.get(), static_cast<short>(POLLIN | (out_off < out_len ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 30000) <= 0) bench::DieMsg("raw: no progress for 30 s");
    if (p.revents & POLLOUT) {
      ssize_t n = ::send(s.get(), out.data() + out_off, out_len - out_off, MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN) bench::Die("send");
      if (n > 0) out_off += static_cast<size_t>(n);
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(s.get(), back.data(), back.size(), 0);
      if (n == 0) break;
      if (n < 0 && errno != EAGAIN) bench::Die("recv");
      if (n > 0) got += n;
    }
  }
  double t = Now() - t0;
  if (got != st.st_size) bench::DieMsg("raw: echoed " + std::to_string(got) + " bytes");
  Report("raw", got, t);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::string cmd = argc > 1 ? argv[1] : "";
  bench::Args args(argc, argv, 2);
  if (cmd == "make-file") return MakeFile(args);
  if (cmd == "layer") return Layer(args);
  if (cmd == "raw-server") return RawServer();
  if (cmd == "raw") return Raw(args);
  std::fprintf(stderr, "usage: bench-stream make-file|layer|raw-server|raw [options]\n");
  return 2;
}
