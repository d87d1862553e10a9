// layer_exchange: one RESPMOD exchange through the client layer as a direct
// user of it runs one: both HTTP header blocks composed anew with their Date
// lines, the body drawn from the file through the read callback, the answer's
// body discarded.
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

// What one direct user of the layer keeps across the exchanges of one
// connection: the file, opened once.
struct LayerSource {
  int fd = -1;
  off_t size = 0;
  ~LayerSource() {
    if (fd >= 0) ::close(fd);
  }
};

// Body source over LayerSource: reads the file from its start, one pread per
// call, so that the file is opened once per connection, not per exchange.
struct LayerCursor {
  const LayerSource* file;
  off_t offset = 0;
};

inline int PreadCursor(void* source, char* buffer, int size) {
  auto* c = static_cast<LayerCursor*>(source);
  ssize_t n = ::pread(c->file->fd, buffer, static_cast<size_t>(size), c->offset);
  if (n > 0) {
    c->offset += n;
    return static_cast<int>(n);
  }
  return n == 0 ? -2 : -1;
}

// Runs one RESPMOD exchange of the open file on `request`, the way a direct
// user of the layer does: both HTTP header blocks composed for the exchange
// with their Date lines (the text kept per second), the body drawn through
// the read callback, the answer's body counted and discarded. Returns the
// layer's result (> 0 served).
inline int LayerRespmodOpen(vl_request* request, const LayerSource& file, const char* path,
                            BodyCount* body) {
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
  std::snprintf(line, 512, "Content-Length: %lld", static_cast<long long>(file.size));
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
  LayerCursor cursor{&file};
  int rc = vl_client_icapfilter(request, 30, req.get(), response.get(), &cursor, PreadCursor, body,
                                CountAndDiscard);
  vl_headers_destroy(std::move(req));
  vl_headers_destroy(std::move(response));
  return rc;
}

// Opens `path` into *file; false when it cannot be opened.
inline bool OpenLayerSource(const char* path, LayerSource* file) {
  file->fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (file->fd < 0) return false;
  struct stat st {};
  ::fstat(file->fd, &st);
  file->size = st.st_size;
  return true;
}

// One exchange as above with the file opened for it alone (the streaming
// benchmark's single exchange).
inline int LayerRespmod(vl_request* request, const char* path, BodyCount* body) {
  LayerSource file;
  if (!OpenLayerSource(path, &file)) return -100;
  return LayerRespmodOpen(request, file, path, body);
}

}  // namespace bench
