// The settings' derived values and the file list's option action.
#include "run/settings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int Settings::stagger_ms() const {
  if (STAGGER_MS >= 0) return STAGGER_MS;
  return DoReqmod ? 1000 : 0;
}

int cfg_files_to_use(const char* name, const char** argv, void* setdata) {
  int tag = 0;
  if (setdata != nullptr) std::memcpy(&tag, setdata, sizeof tag);
  if (tag != Settings::kTag) {
    fprintf(stderr, "cfg_files_to_use: the option table hands in a target that is not FILES\n");
    abort();
  }
  if (argv == nullptr || argv[0] == nullptr) {
    debug_print(1, "Missing arguments in directive:%s\n", name);
    return 0;
  }
  Settings& s = *static_cast<Settings*>(setdata);
  if (s.FILES_NUMBER == s.FILES_SIZE) {
    s.FILES_SIZE += 1024;
    s.FILES.reserve(static_cast<size_t>(s.FILES_SIZE));
  }
  s.FILES.emplace_back(argv[0]);
  ++s.FILES_NUMBER;
  debug_print(1, "Append file %s to file list\n", argv[0]);
  return 1;
}
