// layer_exchange: one RESPMOD exchange through the client layer, built the
// way the load's exchange builds it (file opened per exchange, both header
// blocks composed anew with their Date lines, the body streamed from the file
// descriptor, the answer's body discarded). Used by the benchmark programs so
// that they measure the path a load generator takes.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "icapclient/icapclient.h"

namespace bench {

// Counts the bytes of the answer's body that the sink was handed.
struct BodyCount {
  int64_t bytes = 0;
};

inline int ReadFromFd(void* source, char* buffer, int size) {
  int fd = *static_cast<int*>(source);
  ssize_t n = ::read(fd, buffer, static_cast<size_t>(size));
  if (n > 0) return static_cast<int>(n);
  return n == 0 ? -2 : -1;
}

inline int CountAndDiscard(void* sink, const char*, int length) {
  static_cast<BodyCount*>(sink)->bytes += length;
  return length;
}

// The ctime_r text of t without its newline, kept per thread for the last
// second formatted, as the load does.
inline std::string DateText(time_t t) {
  thread_local time_t cached_time = 0;
  thread_local std::string cached_text;
  if (cached_text.empty() || t != cached_time) {
    char buf[64];
    ctime_r(&t, buf);
    cached_text = buf;
    if (!cached_text.empty()) cached_text.pop_back();
    cached_time = t;
  }
  return cached_text;
}

// Runs one RESPMOD exchange of the file at `path` on `request`; returns the
// layer's result (> 0 served). `body` receives the size of the echoed body.
inline int LayerRespmod(vl_request* request, const char* path, BodyCount* body) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -100;
  struct stat st {};
  ::fstat(fd, &st);
  char line[1024];
  auto response = vl_headers_create();
  vl_headers_add(response.get(), "HTTP/1.1 200 OK");
  vl_headers_add(response.get(), "Filetype: Unknown");
  vl_headers_add(response.get(), "User: murgeth");
  std::string date = DateText(::time(nullptr));
  std::snprintf(line, sizeof line, "Date: %s", date.c_str());
  vl_headers_add(response.get(), line);
  std::snprintf(line, sizeof line, "Last-Modified: %s", date.c_str());
  vl_headers_add(response.get(), line);
  std::snprintf(line, 512, "Content-Length: %d", static_cast<int>(st.st_size));
  vl_headers_add(response.get(), line);
  auto req = vl_headers_create();
  std::snprintf(line, sizeof line, "GET file://%s HTTP/1.1", path);
  vl_headers_add(req.get(), line);
  std::snprintf(line, sizeof line, "Date: %s", DateText(::time(nullptr)).c_str());
  vl_headers_add(req.get(), line);
  vl_headers_add(req.get(), "User-Agent: Vostrel-Client/x.xx");
  request->method = VL_METHOD_RESPMOD;
  request->preview_size = 512;
  request->allow_204 = 1;
  request->allow_206 = 1;
  int rc = vl_client_icapfilter(request, 30, req.get(), response.get(), &fd, ReadFromFd, body,
                                CountAndDiscard);
  ::close(fd);
  vl_headers_destroy(std::move(req));
  vl_headers_destroy(std::move(response));
  return rc;
}

}  // namespace bench
