#include "run/header_options.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "log_capture.h"

namespace {

// The tables the actions fill; every test starts from empty ones.
HeaderTables tables;

void ResetHeaderOptions() {
  tables = HeaderTables{};
}

// Calls an action the way the parser does: argv[0] is the argument, or null
// when the option came without one.
int Apply(int (*action)(const char*, const char**, void*), const char* name,
          const std::optional<std::string>& arg, void* target) {
  const char* argv[2] = {arg ? arg->c_str() : nullptr, nullptr};
  return action(name, argv, target);
}

std::vector<std::string> Lines(const char* prefix, int first, int last) {
  std::vector<std::string> out;
  for (int v = first; v <= last; ++v) out.push_back(prefix + std::to_string(v));
  return out;
}

struct HcxCase {
  const char* name;
  std::vector<std::optional<std::string>> occurrences;  // nullopt: no argument
  std::vector<int> results;                             // one per occurrence
  std::vector<std::string> lines;                       // the table afterwards
  bool table_exists;
  std::string message;  // expected in the log ("" : nothing logged)
};

TEST(HeaderOptions, XClientIpRangeTable) {
  const std::string kRange = "Too many X-Client-IP lines: ";
  const std::string kBits = "outside the 32-bit range";
  const std::vector<HcxCase> cases = {
      {"one address", {"10.0.0.1"}, {1}, {"X-Client-IP: 10.0.0.1"}, true, ""},
      {"range", {"10.0.0.1-3"}, {1}, Lines("X-Client-IP: 10.0.0.", 1, 3), true, ""},
      {"range of one", {"10.0.0.5-5"}, {1}, {"X-Client-IP: 10.0.0.5"}, true, ""},
      {"range backwards", {"10.0.0.5-4"}, {1}, {}, true, ""},
      {"empty end number", {"10.0.0.1-"}, {1}, {}, true, ""},
      {"three numbers", {"10.0.0"}, {0}, {}, true, ""},
      {"three numbers and range", {"10.0.0-9"}, {0}, {}, true, ""},
      {"no number at all", {"a.b.c.d"}, {0}, {}, true, ""},
      {"trailing letter", {"10.0.0.1x"}, {1}, {"X-Client-IP: 10.0.0.1"}, true, ""},
      {"fifth number", {"10.0.0.1.7"}, {1}, {"X-Client-IP: 10.0.0.1"}, true, ""},
      {"above 255", {"300.1.2.3"}, {1}, {"X-Client-IP: 300.1.2.3"}, true, ""},
      {"three dots", {"..."}, {1}, {"X-Client-IP: 0.0.0.0"}, true, ""},
      {"no fourth digits", {"10.0.0.x"}, {1}, {"X-Client-IP: 10.0.0.0"}, true, ""},
      {"strtol white space and signs", {" 10.+0.-1.2"}, {1}, {"X-Client-IP: 10.0.-1.2"}, true, ""},
      {"full table", {"10.0.0.0-255"}, {1}, Lines("X-Client-IP: 10.0.0.", 0, 255), true, ""},
      {"two occurrences",
       {"10.0.0.1-2", "10.0.1.1"},
       {1, 1},
       {"X-Client-IP: 10.0.0.1", "X-Client-IP: 10.0.0.2", "X-Client-IP: 10.0.1.1"},
       true,
       ""},
      {"missing argument", {std::nullopt}, {0}, {}, false, "Missing arguments in directive:-hcx\n"},
      {"missing argument after a good one",
       {"10.0.0.1", std::nullopt},
       {1, 0},
       {"X-Client-IP: 10.0.0.1"},
       true,
       "Missing arguments in directive:-hcx\n"},
      // The table holds 256 lines; the occurrence that would overflow it is
      // refused whole.
      {"257 in one range", {"10.0.0.0-256"}, {0}, {}, true, kRange},
      {"one past a full table",
       {"10.0.0.0-255", "10.0.1.1"},
       {1, 0},
       Lines("X-Client-IP: 10.0.0.", 0, 255),
       true,
       kRange},
      {"range that only partly fits",
       {"10.0.0.0-250", "10.0.1.0-9"},
       {1, 0},
       Lines("X-Client-IP: 10.0.0.", 0, 250),
       true,
       kRange},
      {"filling up exactly in steps",
       {"10.0.0.0-249", "10.0.0.250-255"},
       {1, 1},
       Lines("X-Client-IP: 10.0.0.", 0, 255),
       true,
       ""},
      {"huge range", {"1.2.3.0-2147483647"}, {0}, {}, true, kRange},
      {"32-bit extremes",
       {"2147483647.-2147483648.0.2147483647-2147483647"},
       {1},
       {"X-Client-IP: 2147483647.-2147483648.0.2147483647"},
       true,
       ""},
      {"first number above 32 bits", {"4294967306.0.0.1"}, {0}, {}, true, kBits},
      {"below 32 bits", {"-2147483649.0.0.1"}, {0}, {}, true, kBits},
      {"fourth number beyond long", {"10.0.0.99999999999999999999"}, {0}, {}, true, kBits},
      {"end number above 32 bits", {"10.0.0.1-4294967297"}, {0}, {}, true, kBits},
  };

  for (const HcxCase& c : cases) {
    SCOPED_TRACE(c.name);
    ResetHeaderOptions();
    LogCapture log;
    std::vector<int> results;
    for (const auto& arg : c.occurrences)
      results.push_back(Apply(cfg_xclient_ip_range, "-hcx", arg, &tables));
    EXPECT_EQ(results, c.results);
    ASSERT_EQ(tables.xclient_headers != nullptr, c.table_exists);
    EXPECT_EQ(tables.xclient_headers_num, static_cast<int>(c.lines.size()));
    if (tables.xclient_headers != nullptr) {
      EXPECT_EQ(*tables.xclient_headers, c.lines);
    }
    std::string logged = log.Take();
    if (c.message.empty()) {
      EXPECT_EQ(logged, "");
    } else {
      EXPECT_NE(logged.find(c.message), std::string::npos) << logged;
    }
  }
  ResetHeaderOptions();
}

TEST(HeaderOptions, XClientIpRangeWithoutArgumentVector) {
  ResetHeaderOptions();
  LogCapture log;
  EXPECT_EQ(cfg_xclient_ip_range("-hcx", nullptr, &tables), 0);
  EXPECT_EQ(tables.xclient_headers, nullptr);
  EXPECT_EQ(log.Take(), "Missing arguments in directive:-hcx\n");
}

TEST(HeaderOptions, MessagesFollowTheLogLevel) {
  ResetHeaderOptions();
  LogCapture log(0);
  EXPECT_EQ(Apply(cfg_add_header, "-x", std::string("X-Foo"), &tables.xheaders), 0);
  EXPECT_EQ(Apply(cfg_xclient_ip_range, "-hcx", std::string("10.0.0.0-300"), &tables), 0);
  EXPECT_EQ(Apply(cfg_xclient_ip_range, "-hcx", std::nullopt, &tables), 0);
  EXPECT_EQ(log.Take(), "");
  EXPECT_EQ(tables.xheaders, nullptr);
  EXPECT_EQ(tables.xclient_headers_num, 0);
  ResetHeaderOptions();
}

struct AddCase {
  const char* name;
  std::vector<std::pair<int, std::optional<std::string>>> occurrences;  // list index, argument
  std::vector<int> results;
  std::vector<std::optional<std::vector<std::string>>> lists;  // -x, -hx, -rhx; nullopt: absent
  std::string message;                                         // exact log ("" : nothing)
};

TEST(HeaderOptions, AddHeaderCases) {
  const char* const names[3] = {"-x", "-hx", "-rhx"};
  std::unique_ptr<vl_headers>* const targets[3] = {&tables.xheaders, &tables.http_xheaders,
                                                   &tables.http_resp_xheaders};
  using Lines = std::vector<std::string>;
  const std::vector<AddCase> cases = {
      {"one line", {{0, "X-A: 1"}}, {1}, {Lines{"X-A: 1"}, std::nullopt, std::nullopt}, ""},
      {"same line twice",
       {{0, "X-A: 1"}, {0, "X-A: 1"}},
       {1, 1},
       {Lines{"X-A: 1", "X-A: 1"}, std::nullopt, std::nullopt},
       ""},
      {"lone colon", {{1, ":"}}, {1}, {std::nullopt, Lines{":"}, std::nullopt}, ""},
      {"kept unchanged",
       {{2, "  X-Sp :  v:w  "}},
       {1},
       {std::nullopt, std::nullopt, Lines{"  X-Sp :  v:w  "}},
       ""},
      {"each option its own list, in order",
       {{0, "A: 1"}, {1, "B: 2"}, {2, "C: 3"}, {0, "D: 4"}, {1, "E: 5"}},
       {1, 1, 1, 1, 1},
       {Lines{"A: 1", "D: 4"}, Lines{"B: 2", "E: 5"}, Lines{"C: 3"}},
       ""},
      {"no colon",
       {{0, "X-Foo"}},
       {0},
       {std::nullopt, std::nullopt, std::nullopt},
       "The header :X-Foo should have the form \"header: value\" \n"},
      {"no colon after a good line",
       {{1, "X-A: 1"}, {1, "X-Foo"}},
       {1, 0},
       {std::nullopt, Lines{"X-A: 1"}, std::nullopt},
       "The header :X-Foo should have the form \"header: value\" \n"},
      {"missing argument",
       {{2, std::nullopt}},
       {0},
       {std::nullopt, std::nullopt, std::nullopt},
       "Missing arguments in directive:-rhx\n"},
  };

  for (const AddCase& c : cases) {
    SCOPED_TRACE(c.name);
    ResetHeaderOptions();
    LogCapture log;
    std::vector<int> results;
    for (const auto& [list, arg] : c.occurrences)
      results.push_back(Apply(cfg_add_header, names[list], arg, targets[list]));
    EXPECT_EQ(results, c.results);
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(names[i]);
      ASSERT_EQ(*targets[i] != nullptr, c.lists[i].has_value());
      if (c.lists[i]) {
        EXPECT_EQ((*targets[i])->lines, *c.lists[i]);
      }
    }
    EXPECT_EQ(log.Take(), c.message);
  }
  ResetHeaderOptions();
}

TEST(HeaderOptions, AddHeaderWithoutArgumentVector) {
  ResetHeaderOptions();
  LogCapture log;
  EXPECT_EQ(cfg_add_header("-x", nullptr, &tables.xheaders), 0);
  EXPECT_EQ(tables.xheaders, nullptr);
  EXPECT_EQ(log.Take(), "Missing arguments in directive:-x\n");
}

}  // namespace
