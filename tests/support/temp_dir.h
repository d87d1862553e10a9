// temp_dir: a private directory for one test, removed with everything in
// it when the object goes away.
#pragma once

#include <string>
#include <string_view>

namespace pellidor::test {

class TempDir {
 public:
  // Creates a fresh directory under $TMPDIR (or /tmp). On failure path() is
  // empty and a test failure is reported.
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name (nothing is created).
  std::string File(std::string_view name) const;
  // Writes `content` to File(name) and returns that path ("" and a test
  // failure on error).
  std::string Write(std::string_view name, std::string_view content) const;

 private:
  std::string path_;
};

// Writes `content` to `path` (created or truncated). False and a test
// failure on error.
bool WriteFile(const std::string& path, std::string_view content);
// The whole content of `path`; empty, with *ok set false, when it cannot be
// read.
std::string ReadFile(const std::string& path, bool* ok = nullptr);

}  // namespace pellidor::test
