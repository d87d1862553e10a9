// load/sent_files: the files a RESPMOD worker sends, each opened once for
// all workers and read with pread only.
//
// pread only. An exchange asks the name for the file it leads to now (one
// stat): while that is the file kept open (same device and inode, so a file
// replaced, renamed over or re-linked is opened anew), the exchange uses the
// kept descriptor and the size stat gave, instead of open, fstat and close
// of its own. A name that does not lead to a regular file goes the way of
// every exchange before: open, check, messages.
//
// The process-wide table opens each file once; every thread keeps a copy
// of what the table gave it for its last file, so that an exchange on the
// same file as the thread's last takes no lock. A thread that finds its copy
// out of date (the name leads elsewhere now, or nowhere) drops it and asks
// the table. A replaced file's old descriptor is closed once the table and
// every thread that held it have moved on.
//
// Thread safety: sent_file may run on every worker at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct SentFile {
  int fd = -1;       // kept open until this thread's next sent_file()
  int64_t size = 0;  // bytes, as the stat of this call saw them
};

// The file `path` names now, opened for reading; empty (after the messages
// "Error opening file PATH" at level 1 and the reason as a failure reason)
// when it cannot be sent: *error then holds the errno that says why (EISDIR
// for a directory, EINVAL for another kind of file).
std::optional<SentFile> sent_file(const std::string& path, int* error);
