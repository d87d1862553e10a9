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

// Reads the URL list file at `path` into URLS, emptied first. The file is
// taken byte by byte, one URL per line:
//   - the line end is removed: the newline and a carriage return before it
//     (also a carriage return that ends the last line); a last line without
//     a newline keeps all its bytes;
//   - only the text before a NUL byte counts;
//   - spaces (code 32 only) are trimmed at both ends; tabs stay;
//   - what is then empty, or starts with "#", is skipped;
//   - a line longer than 64 KiB (line end not counted), or one that still
//     holds a carriage return, is skipped with a level-1 message naming its
//     line number;
//   - reading stops once URLS_SIZE URLs are stored.
//   - a regular file is read (links followed) up to the size it has when
//     opened; a pipe or FIFO up to 256 MiB (a message at level 1 when it
//     holds more), as its data comes, until its writer closes it or no byte
//     comes for `silence_s` seconds (a message at level 1; a FIFO that no
//     writer opens ends so too); a device or a directory is refused as a
//     file that cannot be opened is, with the reason at level 1 ("is not a
//     regular file"), and the open never waits for a FIFO's writer;
//   - `should_stop` (may be null) is asked before every read of at most
//     64 KiB, and every 100 ms while a pipe is silent: once it answers true,
//     reading stops with the URLs read so far.
// Returns 1 when the file was opened and read (also when it held no URL,
// when `should_stop` ended the reading, and after a read error, logged at
// level 1, with the URLs read so far); 0 when it cannot be opened or is not
// a regular file, after printing "Error opening magic file: <path>" on
// standard output, whatever the log level.
int load_url_list(const char* path, bool (*should_stop)() = nullptr, int silence_s = 30);
