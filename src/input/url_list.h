// input: the URL list loader.
//
// `load_url_list` fills URLS and URLS_COUNT once, on the main thread, before
// any worker starts; afterwards the table is only read, by every worker at
// once, without a lock. The stored URLs live until the process ends and are
// used in place.
#pragma once

#include <string>
#include <vector>

// Capacity of the URL table: at most this many URLs are loaded.
inline constexpr int URLS_SIZE = 32768;

// The loaded URLs in file order; URLS[0 .. URLS_COUNT-1] are valid.
extern std::vector<std::string> URLS;
// Number of loaded URLs, 0 .. URLS_SIZE.
extern int URLS_COUNT;

// Reads the URL list file at `path`. Returns 1 when the file was opened and
// read (also when it held no URL), 0 when it cannot be opened, after printing
// "Error opening magic file: <path>" on standard output.
int load_url_list(const char* path);
