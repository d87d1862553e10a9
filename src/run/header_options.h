// Header options: the extra header lines that -x, -hx, -rhx and -hcx put into
// the generated traffic.
//
// Filled by the option actions while the command line is parsed, on the main
// thread, before any worker exists; afterwards only read, by every worker at
// once and without a lock.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "icapclient/icapclient.h"

// The tables, one per option; part of the run's Settings.
struct HeaderTables {
  // -x: lines added to the ICAP request headers of every exchange. Null
  // until the first accepted -x.
  std::unique_ptr<vl_headers> xheaders;
  // -hx: lines that close the encapsulated HTTP request header block. Null
  // until the first accepted -hx.
  std::unique_ptr<vl_headers> http_xheaders;
  // -rhx: lines that close the encapsulated HTTP response header block
  // (RESPMOD only). Null until the first accepted -rhx.
  std::unique_ptr<vl_headers> http_resp_xheaders;
  // -hcx: prepared "X-Client-IP: a.b.c.d" lines, in the order the
  // occurrences and their ranges give them; null until the first -hcx that
  // has an argument (it can then exist and hold no line). Never holds more
  // than XCLIENT_HEADERS_SIZE lines; its size always equals
  // xclient_headers_num.
  std::unique_ptr<std::vector<std::string>> xclient_headers;
  // Filled slots of xclient_headers (0..256); the workers go by this count
  // alone. Default 0.
  int xclient_headers_num = 0;
};

// Room of the X-Client-IP table: one line per address, all -hcx together.
inline constexpr int XCLIENT_HEADERS_SIZE = 256;

// Option action of -x, -hx and -rhx: appends the argument, unchanged, to the
// list at `setdata` (a std::unique_ptr<vl_headers>*), creating the list first.
// Returns 1; 0 (with a level-1 message) when the argument is missing, holds
// no colon or holds a CR or LF, the list then left as it was.
int cfg_add_header(const char* name, const char** argv, void* setdata);
// Option action of -hcx: "a.b.c.d" or "a.b.c.d-e" adds one line per address of
// the range a.b.c.d .. a.b.c.e to xclient_headers of the HeaderTables at
// `setdata`. Each number is read as
// strtol reads it; anything after the last number is ignored. Returns 1, also
// for an empty range (e < d); 0 when the argument is missing (message), when a
// dot is missing after the first three numbers (no message), when a number
// does not fit in 32 bits (message) or when the range would overflow the
// table (message; none of its lines is added).
int cfg_xclient_ip_range(const char* name, const char** argv, void* setdata);
