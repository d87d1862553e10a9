// The program's checks of the command line and of the files to send.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unordered_set>

#include "pellidor/program.h"

int cfg_set_port(const char* name, const char** argv, void* setdata) {
  int value = 0;
  if (!vl_cfg_set_int(name, argv, &value)) return 0;
  if (value < 1 || value > 65535) {
    debug_print(1, "Option %s expects a port between 1 and 65535, not \"%s\"\n", name ? name : "?",
                argv[0]);
    return 0;
  }
  *static_cast<int*>(setdata) = value;
  return 1;
}

const char* missing_input_message(bool reqmod) {
  return reqmod ? "-req needs a URL list: -urls FILE"
                : "no file to send: name one or more files, or use -req with -urls FILE";
}

namespace {

// 0 when `path` can be opened for reading now, else the errno that says why
// not (EISDIR for a directory).
int unreadable_reason(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return errno;
  struct stat st = {};
  int reason = 0;
  if (fstat(fd, &st) != 0) {
    reason = errno;
  } else if (S_ISDIR(st.st_mode)) {
    reason = EISDIR;
  }
  close(fd);
  return reason;
}

}  // namespace

size_t warn_unreadable_files(const std::vector<std::string>& files) {
  std::unordered_set<std::string> seen;
  size_t readable = 0;
  for (const std::string& path : files) {
    if (!seen.insert(path).second) continue;
    const int reason = unreadable_reason(path);
    if (reason == 0) {
      ++readable;
    } else {
      debug_print(1, "warning: cannot read %s: %s\n", path.c_str(), std::strerror(reason));
    }
  }
  if (readable == 0 && !files.empty()) {
    debug_print(1, "warning: no file named can be read: every request will soft-fail\n");
  }
  return readable;
}

long descriptors_needed(int workers, size_t files) {
  return (workers > 0 ? workers : 0) + static_cast<long>(files) + kDescriptorMargin;
}

namespace {

// What raising a soft limit to a need came to.
enum class Room { kEnough, kRaised, kHardTooLow, kNotRaised };

// Makes the soft `resource` limit at least `need`, within the hard one.
// *seen receives the limits as they were.
Room make_room(int resource, long need, rlimit* seen) {
  if (getrlimit(resource, seen) != 0) return Room::kEnough;  // nothing known
  const rlim_t want = static_cast<rlim_t>(need);
  if (seen->rlim_cur == RLIM_INFINITY || seen->rlim_cur >= want) return Room::kEnough;
  if (seen->rlim_max != RLIM_INFINITY && seen->rlim_max < want) return Room::kHardTooLow;
  rlimit raised = *seen;
  raised.rlim_cur = want;
  return setrlimit(resource, &raised) == 0 ? Room::kRaised : Room::kNotRaised;
}

unsigned long long shown(rlim_t value) {
  return static_cast<unsigned long long>(value);
}

// What the open files needed are for, as the messages say it.
std::string descriptor_uses(size_t files) {
  const std::string margin = " and " + std::to_string(kDescriptorMargin) + " more";
  if (files == 0) return "one per worker" + margin;
  return "one per worker, " + std::to_string(files) + " for the files sent" + margin;
}

// The open files of `workers` sending `files` distinct files. False after
// the message when the hard limit is too low.
bool fit_descriptors(int workers, size_t files) {
  const long need = descriptors_needed(workers, files);
  rlimit lim = {};
  const Room room = make_room(RLIMIT_NOFILE, need, &lim);
  if (room == Room::kRaised) {
    debug_print(2, "Raised the open-file limit from %llu to %ld for %d workers\n",
                shown(lim.rlim_cur), need, workers);
  }
  if (room == Room::kEnough || room == Room::kRaised) return true;
  if (room == Room::kNotRaised) {
    debug_print(1,
                "warning: %d workers need up to %ld open files (%s), but the open-file limit is "
                "%llu: raise it to at least %ld (ulimit -n %ld)\n",
                workers, need, descriptor_uses(files).c_str(), shown(lim.rlim_cur), need, need);
    return true;
  }
  debug_print(1,
              "Cannot run %d workers: they need %ld open files (%s), but the hard open-file "
              "limit is %llu: raise it to at least %ld (limits.conf, LimitNOFILE= or prlimit)\n",
              workers, need, descriptor_uses(files).c_str(), shown(lim.rlim_max), need);
  return false;
}

// The threads of the user (RLIMIT_NPROC, not enforced for root). False
// after the message when the hard limit is too low.
bool fit_user_threads(int workers) {
  if (getuid() == 0) return true;
  const long need = static_cast<long>(workers) + kThreadMargin;
  rlimit lim = {};
  if (make_room(RLIMIT_NPROC, need, &lim) != Room::kHardTooLow) return true;
  debug_print(1,
              "Cannot run %d workers: they need %ld threads, but the hard limit on the "
              "processes and threads of this user (RLIMIT_NPROC, ulimit -u) is %llu: raise it to "
              "at least %ld\n",
              workers, need, shown(lim.rlim_max), need);
  return false;
}

// The number in the /proc file `path`, 0 when unknown.
long proc_number(const char* path) {
  FILE* f = fopen(path, "re");
  if (f == nullptr) return 0;
  long value = 0;
  if (fscanf(f, "%ld", &value) != 1) value = 0;
  fclose(f);
  return value;
}

// The kernel's limits on threads of all processes. False after the message
// when the workers cannot fit under one of them.
bool fit_system_threads(int workers) {
  const long need = static_cast<long>(workers) + kThreadMargin;
  for (const char* path : {"/proc/sys/kernel/threads-max", "/proc/sys/kernel/pid_max"}) {
    const long most = proc_number(path);
    if (most > 0 && need > most) {
      debug_print(1, "Cannot run %d threads: this system allows at most %ld (%s)\n", workers, most,
                  path);
      return false;
    }
  }
  return true;
}

size_t distinct_files(const std::vector<std::string>& files) {
  return std::unordered_set<std::string>(files.begin(), files.end()).size();
}

}  // namespace

int fit_workers_in_limits(const Settings& s) {
  const int workers = s.threadsnum > 0 ? std::max(s.threadsnum, s.MAX_WORKERS) : 0;
  if (!fit_system_threads(workers) || !fit_user_threads(workers)) return 255;
  const size_t files = s.DoReqmod ? 0 : distinct_files(s.FILES);
  return fit_descriptors(workers, files) ? -1 : 255;
}
