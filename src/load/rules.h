// load/rules: the pure rules the workers follow, shared by both modes and
// used as they are by the tests and the benchmarks: how a draw picks an
// index and decides connection reuse, how an exchange is classified, how the
// request URL, the request line and the Date texts are composed, and the body
// callbacks handed to the client layer.
//
// Thread safety: every function here may run on any thread at once; none
// touches the run state. ctime_text keeps a per-thread cache and a
// process-wide one (read without a lock).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

// ---------------------------------------------------------------------------
// Draws and connection reuse

// The shared generator's largest value (rand() on this platform).
inline constexpr int DRAW_MAX = 2147483647;

// Index below n chosen by the draw r (0 .. DRAW_MAX): the integer part of
// r / DRAW_MAX * n in double precision, n itself taken as n - 1. Pure.
int index_for_draw(int r, int n);

// What a worker does after a served exchange.
enum class Reuse { kEnd, kDrop, kKeep };
// The drop share that stands for the fixed rule of random_drop.
inline constexpr double kDefaultDropRule = -1;
// Connection reuse policy: the run is stopping -> kEnd; the server will not
// keep the connection -> kDrop; the draw r picks a random drop under
// `drop_share` (drop_for_draw) -> kDrop; else kKeep. Pure.
Reuse reuse_decision(bool the_end, int keep_alive, int r, double drop_share = kDefaultDropRule);
// True when the draw r picks a random drop by the fixed rule: d = r /
// DRAW_MAX * 10 of 3, 5 or 7 (about three in ten). Pure.
bool random_drop(int r);
// True when the draw r picks a random drop: by random_drop when drop_share
// is negative, else when r / (DRAW_MAX + 1) < drop_share (never at 0,
// always at 1 or more). Pure.
bool drop_for_draw(int r, double drop_share);

// ---------------------------------------------------------------------------
// Outcome of an exchange

// Classification of a finished exchange, from the exchange's result and the
// bytes it sent: 1 served (result > 0), -1 hard failure (something went out),
// 0 soft failure (nothing went out). Pure.
int outcome_of(int result, int64_t bytes_sent);

// ---------------------------------------------------------------------------
// Texts of the encapsulated HTTP blocks

// "Date: " and the ctime_r text of t without its newline.
std::string date_line(time_t t);
// The ctime_r text of t without its newline (24 characters); empty when
// ctime_r fails. The reference stays valid on the calling thread until its
// next call.
const std::string& ctime_text(time_t t);

// Request URL of a RESPMOD exchange composed from `base_url` (may be null)
// and the file path: base_url + ("/" unless path starts with "/") + path, or
// "file://" + path without a base. Composed whole, never cut; control bytes
// (below 0x20, and 0x7f) are written as %XX so that a file name holding a
// line break still gives one request line.
// Each thread keeps its last result: the reference stays valid until the
// thread's next call.
const std::string& compose_file_url(const char* base_url, std::string_view path);
// Request line of a REQMOD exchange: "GET <url> HTTP/1.1" when the URL holds
// "://", else "GET http://<url> HTTP/1.1". Composed whole, never cut; the
// URL's control bytes are written as %XX as in compose_file_url, and so are
// its spaces (%20), so that a URL list line can never add a word or a line
// to the request line. Written into `line`, whose memory is kept.
void set_reqmod_request_line(std::string& line, std::string_view url);

// ---------------------------------------------------------------------------
// Body callbacks

// Body source: `source` points at an open file descriptor (int). One read of
// at most `size` bytes: the count, -2 at the end of the file, -1 on error.
int body_read_callback(void* source, char* buffer, int size);
// Body source of a file sent under an announced length: at most `left` more
// bytes are read from `fd`, the descriptor of an open file.
// The descriptor may be shared by threads: it is read with pread from
// `offset`, never moved.
struct BoundedBody {
  int fd = -1;
  int64_t left = 0;          // bytes still to send; the announced length at the start
  bool ended_early = false;  // the file ended (or failed) before `left` reached 0
  int64_t offset = 0;        // where the next read starts in the file
};
// `source` points at a BoundedBody. One pread of at most min(size, left)
// bytes at `offset`: the count; -2 once `left` is 0 (nothing more is read, however long
// the file has grown); -1 when the file ends before that or a read fails
// (ended_early set).
int bounded_body_read_callback(void* source, char* buffer, int size);
// Body sink: keeps nothing and takes every byte (returns `length`).
int body_discard_callback(void* sink, const char* buffer, int length);
