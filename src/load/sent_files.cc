// The files being sent, kept open.
#include "load/sent_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "base/base.h"
#include "base/unique_fd.h"
#include "load/counting.h"

namespace {

// Checks the opened file to send and reads its size, the length announced.
// Only a regular file (links followed) has one: anything else (a FIFO, a
// device, a directory) is refused, and since the open does not block, a FIFO
// without a writer never holds the worker. Empty when it cannot be sent,
// after its messages: "Error opening file" at level 1 every time, the reason
// as a failure reason; *error then holds the errno that says why (EISDIR for
// a directory, EINVAL for another kind of file). *st receives its status.
std::optional<int64_t> open_body_file(const std::string& path, const vl_unique_fd& file, int* error,
                                      struct stat* st) {
  std::string reason;
  if (!file.ok() || fstat(file.get(), st) != 0) {
    *error = errno != 0 ? errno : EIO;
    reason = std::strerror(*error);
  } else if (!S_ISREG(st->st_mode)) {
    *error = S_ISDIR(st->st_mode) ? EISDIR : EINVAL;
    reason = "is not a regular file";
  } else {
    return static_cast<int64_t>(st->st_size);
  }
  debug_print(1, "Error opening file %s\n", path.c_str());
  log_failure_reason("Cannot send " + path + ": " + reason);
  return std::nullopt;
}

// The files being sent, each opened once for all workers and read with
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
class SentFiles {
 public:
  static SentFiles& shared() {
    static SentFiles* files = new SentFiles;  // never destroyed: workers may outlive main
    return *files;
  }
  // The file `path` names now; empty (after the messages of open_body_file)
  // when it cannot be sent, with the errno in *error.
  std::optional<SentFile> get(const std::string& path, int* error) {
    struct stat st = {};
    const bool regular = stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    thread_local ThreadFile mine;
    if (mine.held && mine.path == path) {
      if (regular && mine.kept.same_file(st))
        return SentFile{mine.kept.fd->get(), static_cast<int64_t>(st.st_size)};
      mine.drop();
    }
    std::optional<Kept> kept = shared_get(path, regular, st, error);
    if (!kept) return std::nullopt;
    const SentFile file{kept->fd->get(), kept->size};
    mine.path.assign(path);
    mine.kept = std::move(*kept);
    mine.held = true;
    return file;
  }

 private:
  struct Kept {
    std::shared_ptr<const vl_unique_fd> fd;
    dev_t dev = 0;
    ino_t ino = 0;
    int64_t size = 0;  // as the last stat of this get saw it
    bool same_file(const struct stat& st) const { return dev == st.st_dev && ino == st.st_ino; }
  };
  using Entry = std::pair<const std::string, Kept>;

  // The file of a thread's last get(): the same file again is found without
  // the lock. One per thread, so that threads sending a long list of files
  // do not each keep a copy of the whole table.
  struct ThreadFile {
    std::string path;
    Kept kept;
    bool held = false;
    void drop() {
      kept = {};
      held = false;
    }
  };

  // get() through the process-wide table: `st` is the stat of `path` just
  // made, `regular` whether it names a regular file.
  std::optional<Kept> shared_get(const std::string& path, bool regular, struct stat st,
                                 int* error) {
    {
      vl_mutex_lock lock(m_);
      auto it = kept_.find(path);
      if (it != kept_.end()) {
        if (regular && it->second.same_file(st))
          return Kept{it->second.fd, st.st_dev, st.st_ino, static_cast<int64_t>(st.st_size)};
        kept_.erase(it);  // a file gone or replaced is not held open
      }
    }
    auto fd = std::make_shared<const vl_unique_fd>(
        open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    const std::optional<int64_t> length = open_body_file(path, *fd, error, &st);
    if (!length) return std::nullopt;
    Kept kept{fd, st.st_dev, st.st_ino, *length};
    vl_mutex_lock lock(m_);
    kept_[path] = kept;
    return kept;
  }

  vl_mutex m_;
  std::unordered_map<std::string, Kept> kept_ VL_GUARDED_BY(m_);
};

}  // namespace

std::optional<SentFile> sent_file(const std::string& path, int* error) {
  return SentFiles::shared().get(path, error);
}
