// Unit tests of the file list action.
#include <string>

#include <gtest/gtest.h>

#include "run/settings.h"
#include "run_state_fixture.h"

namespace {

using pellidor::test::RunStateTest;

class CfgFilesToUse : public RunStateTest {};
class CfgFilesToUseDeathTest : public RunStateTest {};

int add_file(Settings& settings, const std::string& path) {
  const char* argv[] = {path.c_str(), nullptr};
  return cfg_files_to_use("$$", argv, &settings);
}

TEST_F(CfgFilesToUse, MissingArgumentIsRejected) {
  const char* argv[] = {nullptr};
  EXPECT_EQ(cfg_files_to_use("$$", argv, &settings), 0);
  EXPECT_EQ(cfg_files_to_use("$$", nullptr, &settings), 0);
  EXPECT_EQ(settings.FILES_NUMBER, 0);
  EXPECT_TRUE(settings.FILES.empty());
}

TEST_F(CfgFilesToUse, GrowsBy1024AndKeepsOrder) {
  VL_DEBUG_LEVEL = 0;
  for (int i = 0; i < 1024; ++i) ASSERT_EQ(add_file(settings, "f" + std::to_string(i)), 1);
  EXPECT_EQ(settings.FILES_SIZE, 1024);
  ASSERT_EQ(add_file(settings, "f1024"), 1);
  EXPECT_EQ(settings.FILES_SIZE, 2048);
  ASSERT_EQ(settings.FILES_NUMBER, 1025);
  ASSERT_EQ(settings.FILES.size(), 1025u);
  for (int i = 0; i < 1025; ++i)
    ASSERT_EQ(settings.FILES[static_cast<size_t>(i)], "f" + std::to_string(i));
}

TEST_F(CfgFilesToUseDeathTest, WrongTargetAborts) {
  const char* argv[] = {"x", nullptr};
  int other = 0;
  EXPECT_DEATH(cfg_files_to_use("$$", argv, &other), "FILES");
}

}  // namespace
