// base/output_file: a file a program writes its results to. Opening it never
// follows a symbolic link to a regular file, never replaces an existing
// regular file unless told to, never blocks (a FIFO without a reader is
// refused), and writing waits for a slow reader only until a deadline. The
// first write that fails ends the writing: later writes take nothing, so
// the file holds a prefix of what was written, cut back to its last
// complete line when it is a regular file.
//
// Thread safety: an object belongs to one thread at a time; the deadline it
// writes by may be moved by any thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// Where a path leads, for telling two paths apart by device and inode
// before or after they exist.
struct vl_file_identity {
  enum class Kind {
    kNone,      // cannot be known (the directory is missing or unreadable)
    kExisting,  // an existing file: dev and ino are its own
    kNotYet,    // not there yet: dev and ino are its directory's, name its last part
  };
  Kind kind = Kind::kNone;
  dev_t dev = 0;
  ino_t ino = 0;
  bool char_device = false;  // an existing character device (/dev/null, a terminal)
  std::string name;          // kNotYet only
};

// The identity of `path`, following symbolic links.
vl_file_identity vl_identify_file(const std::string& path);
// True when `a` and `b` are known to be (or to become) the same file.
bool vl_same_file(const vl_file_identity& a, const vl_file_identity& b);

class vl_output_file {
 public:
  // No deadline: wait for the reader as long as it takes.
  static constexpr int64_t kNoDeadline = INT64_MAX;

  // Opens `path` for writing:
  //  - a path that does not exist is created (mode 0600, O_EXCL);
  //  - an existing regular file is refused, or truncated when `overwrite`;
  //  - a device, FIFO or socket, and a symbolic link that leads to one, is
  //    written in place: never created, truncated or replaced; a FIFO with
  //    no reader is refused;
  //  - /dev/stdout, /dev/stderr, /dev/fd/N and /proc/self/fd/N name a
  //    descriptor the program was given and are written in place whatever
  //    they lead to;
  //  - any other symbolic link, and a directory, is refused.
  // Null on refusal or failure, with "cannot open PATH: REASON" in *error.
  static std::unique_ptr<vl_output_file> open(const std::string& path, bool overwrite,
                                              std::string* error);
  // Closes the file (see close()).
  ~vl_output_file();
  vl_output_file(const vl_output_file&) = delete;
  vl_output_file& operator=(const vl_output_file&) = delete;

  const std::string& path() const { return path_; }
  // The open file's identity (kind kExisting).
  vl_file_identity identity() const;

  // Writes all of `bytes` unless the file fails: when it takes nothing,
  // waits for it (poll) until *deadline_us (monotonic us, read again every
  // 50 ms so another thread may move it; kNoDeadline: no limit). Returns the
  // bytes written. A write error or the deadline ends the writing for good:
  // failed() turns true and error() names the cause.
  size_t write(std::string_view bytes, const std::atomic<int64_t>& deadline_us);
  // As above with a wait of at most `wait_ms` from now.
  size_t write(std::string_view bytes, int64_t wait_ms);
  // Closes the descriptor; a close that fails counts as a write error.
  // Returns !failed(). Later calls do nothing.
  bool close();

  // Closes the file and, when open() created it, removes it again: for a
  // run refused before it wrote anything.
  void discard();

  bool failed() const { return !error_.empty(); }
  // "cannot write PATH: REASON" for the first failure; empty while none.
  const std::string& error() const { return error_; }

 private:
  vl_output_file(int fd, std::string path, bool regular, bool created, off_t start);
  bool wait_writable(const std::atomic<int64_t>& deadline_us);
  void fail(const std::string& reason);

  int fd_ = -1;
  std::string path_;
  bool regular_ = false;   // a regular file: cut back to a whole line on failure
  bool created_ = false;   // open() created it
  off_t start_ = 0;        // offset of the first byte written
  uint64_t written_ = 0;   // bytes written
  uint64_t line_end_ = 0;  // bytes written up to the last newline among them
  std::string error_;
};
