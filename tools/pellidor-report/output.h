// output: writing the page to where -o names.
//
// "-" is standard output. A path that names nothing yet, or a regular file,
// gets the page whole or not at all: it is written to a new file of its own
// beside it (PATH.XXXXXX, created exclusively) and renamed over PATH.
// Anything else that exists (a device, a FIFO, a terminal, /dev/stdout) is
// opened and written in place, so that it stays what it is; a FIFO that no
// process reads is refused at once.
// A path that is one of the run files read (the same device and inode,
// whatever its name) is refused before anything is written. Every fault is
// named with its reason on standard error.
#pragma once

#include <string>
#include <vector>

namespace pellidor::report {

// Writes `page` to `path` as above; `inputs` are the run files the page was
// made from. False, after a message "pellidor-report: PATH: REASON" on
// standard error, when the page could not be written whole.
bool write_page(const std::string& path, const std::string& page,
                const std::vector<std::string>& inputs);

}  // namespace pellidor::report
