#include "input/url_list.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "log_capture.h"

namespace {

namespace fs = std::filesystem;

class UrlListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "url_list_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string Write(const std::string& name, const std::string& bytes) {
    fs::path p = dir_ / name;
    std::ofstream out(p, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return p.string();
  }

  fs::path dir_;
};

std::string Many(const char* prefix, int n, const char* between = "") {
  std::string s;
  for (int i = 0; i < n; ++i) s += prefix + std::to_string(i) + "\n" + between;
  return s;
}

std::vector<std::string> ManyUrls(const char* prefix, int n) {
  std::vector<std::string> v;
  for (int i = 0; i < n; ++i) v.push_back(prefix + std::to_string(i));
  return v;
}

// A URL of exactly `n` bytes.
std::string Url(size_t n) {
  std::string u = "http://example.test/";
  while (u.size() < n) u += static_cast<char>('a' + u.size() % 26);
  u.resize(n);
  return u;
}

struct Case {
  const char* name;
  std::string content;
  std::vector<std::string> urls;
  std::string message;  // expected in the log ("" : nothing logged)
};

TEST_F(UrlListTest, Fixtures) {
  using namespace std::string_literals;
  const std::string long_line = "Line 2 of the URL list ";
  const std::vector<Case> cases = {
      {"spaces trimmed", "  a/b   \n", {"a/b"}, ""},
      {"tabs kept", "\ta/b\n\t\na/c\t \n", {"\ta/b", "\t", "a/c\t"}, ""},
      {"comments", "# one\n   # two\nx#y\n#\n", {"x#y"}, ""},
      {"blank lines and spaces only", "\n   \n\n a \n \n", {"a"}, ""},
      {"file order", "c\nb\na\n", {"c", "b", "a"}, ""},
      {"CRLF", "a/b\r\nc/d  \r\n  # e\r\n\r\n", {"a/b", "c/d"}, ""},
      {"no final newline", "x\na/b.html", {"x", "a/b.html"}, ""},
      {"final CR without newline", "a/b\r", {"a/b"}, ""},
      {"CR inside a line", "a\rb\nc\n", {"c"}, "Line 1 of the URL list "},
      {"1023-byte line", Url(1023) + "\nz\n", {Url(1023), "z"}, ""},
      {"1024-byte line", Url(1024) + "\nz\n", {Url(1024), "z"}, ""},
      {"1024-byte line with CRLF", Url(1024) + "\r\nz\r\n", {Url(1024), "z"}, ""},
      {"5000-byte line", Url(5000) + "\n" + Url(5000), {Url(5000), Url(5000)}, ""},
      {"64 KiB line", Url(65536) + "\r\nz\n", {Url(65536), "z"}, ""},
      {"64 KiB + 1 line", "a\n" + Url(65537) + "\nz\n", {"a", "z"}, long_line},
      {"64 KiB + 1 line at the end", "a\n" + Url(65537), {"a"}, long_line},
      {"very long line", "a\n" + Url(300000) + "\n  b\n", {"a", "b"}, long_line},
      {"NUL inside a line", "abc\0def\n  gh\0  \nij\n"s, {"abc", "gh", "ij"}, ""},
      {"NUL first", "\0abc\nz\n"s, {"z"}, ""},
      {"32768 URLs and comments", Many("u", URLS_SIZE, "# comment\n\n") + "# the end\n",
       ManyUrls("u", URLS_SIZE), ""},
      {"one URL over the limit", Many("u", URLS_SIZE + 1), ManyUrls("u", URLS_SIZE), ""},
      {"over the limit, long lines after it", Many("u", URLS_SIZE) + Url(70000) + "\n",
       ManyUrls("u", URLS_SIZE), ""},
      {"comments only", "# a\n#b\n   #c\n\n", {}, ""},
      {"empty file", "", {}, ""},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = Write("list.txt", c.content);
    LogCapture log;
    testing::internal::CaptureStdout();
    int result = load_url_list(path.c_str());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(out, "");
    EXPECT_EQ(URLS_COUNT, static_cast<int>(c.urls.size()));
    ASSERT_EQ(URLS.size(), c.urls.size());
    for (size_t i = 0; i < c.urls.size(); ++i) {
      if (URLS[i] != c.urls[i]) {
        ADD_FAILURE() << "URL " << i << ": got " << URLS[i].size() << " bytes \""
                      << URLS[i].substr(0, 80) << "\", want " << c.urls[i].size() << " bytes \""
                      << c.urls[i].substr(0, 80) << "\"";
        break;
      }
    }
    std::string logged = log.Take();
    if (c.message.empty()) {
      EXPECT_EQ(logged, "");
    } else {
      EXPECT_NE(logged.find(c.message + path), std::string::npos) << logged;
    }
  }
}

// Loads `path`, which must be refused: 0, the table empty, and the one line
// on standard output.
void ExpectRefused(const std::string& path) {
  testing::internal::CaptureStdout();
  const int result = load_url_list(path.c_str());
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(out, "Error opening magic file: " + path + "\n");
  EXPECT_EQ(URLS_COUNT, 0);
}

TEST_F(UrlListTest, MissingFile) {
  // A loaded table is emptied by the next load, also when that one fails.
  std::string good = Write("good.txt", "a\nb\n");
  ASSERT_EQ(load_url_list(good.c_str()), 1);
  ASSERT_EQ(URLS_COUNT, 2);

  std::string missing = (dir_ / "no-such-list.txt").string();
  LogCapture log(0);  // the line goes out whatever the log level
  ExpectRefused(missing);
  EXPECT_TRUE(URLS.empty());
  EXPECT_EQ(log.Take(), "");
}

// What is neither a regular file nor a pipe is refused the way a missing
// file is, with the reason at level 1, and without waiting: /dev/zero would
// never end.
TEST_F(UrlListTest, WhatIsNotARegularFileIsRefused) {
  for (const std::string& path : {dir_.string(), std::string("/dev/zero")}) {
    SCOPED_TRACE(path);
    std::string good = Write("good.txt", "a\n");
    ASSERT_EQ(load_url_list(good.c_str()), 1);
    LogCapture log;
    ExpectRefused(path);
    EXPECT_EQ(log.Take(), "The URL list " + path + " is not a regular file\n");
  }
}

// A pipe is read as its data comes, to its end ("-urls <(grep ... list)");
// a FIFO that no writer opens ends the load after the silence bound, and
// the stop predicate ends that wait too, each with the URLs read so far.
TEST_F(UrlListTest, PipesAreReadWithinTheSilenceBound) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string list = "http://a.test/\n# skipped\nb.test/x\n";
  ASSERT_EQ(write(fds[1], list.data(), list.size()), static_cast<ssize_t>(list.size()));
  close(fds[1]);
  const std::string via_proc = "/dev/fd/" + std::to_string(fds[0]);
  ASSERT_EQ(load_url_list(via_proc.c_str(), nullptr, 1), 1);
  close(fds[0]);
  EXPECT_EQ(URLS, (std::vector<std::string>{"http://a.test/", "b.test/x"}));

  const std::string fifo = (dir_ / "list.fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  {
    LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(load_url_list(fifo.c_str(), nullptr, 1), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(URLS_COUNT, 0);
    EXPECT_EQ(log.Take(), "The URL list " + fifo + " sent nothing for 1 s: reading stops\n");
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(load_url_list(
                fifo.c_str(), [] { return true; }, 1000),
            1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// The stop predicate is asked before every read: a load asked to stop ends
// with what it has read, and a long list is read a piece at a time.
TEST_F(UrlListTest, StopsWhenAskedBetweenReads) {
  // 3,000 lines of 100 bytes: five reads of 64 KiB.
  std::string list;
  for (int i = 0; i < 3000; ++i) {
    std::string url = "u" + std::to_string(i) + "/";
    list += url + std::string(99 - url.size(), 'x') + "\n";
  }
  const std::string path = Write("long.txt", list);
  static int asked;
  asked = 0;
  EXPECT_EQ(load_url_list(path.c_str(), [] { return ++asked > 2; }), 1);
  EXPECT_EQ(asked, 3);
  EXPECT_GT(URLS_COUNT, 0);
  EXPECT_EQ(URLS_COUNT, 2 * 65536 / 100);  // two reads' whole lines
  asked = 0;
  EXPECT_EQ(load_url_list(path.c_str(), [] { return ++asked > 1000; }), 1);
  EXPECT_EQ(URLS_COUNT, 3000);
  EXPECT_EQ(asked, 5);
}

// Only the bytes the file holds when it is opened are read (its size then).
TEST_F(UrlListTest, ReadsNoMoreThanTheSizeAtOpen) {
  const std::string path = Write("grows.txt", "a\nb\n");
  static std::string grow_path;
  grow_path = path;
  // The predicate runs before the first read: it appends to the file then.
  EXPECT_EQ(load_url_list(path.c_str(),
                          [] {
                            std::ofstream(grow_path, std::ios::app) << "c\nd\n";
                            return false;
                          }),
            1);
  EXPECT_EQ(URLS, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
