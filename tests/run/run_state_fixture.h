// A fixture for tests that read or write a run's settings and state: each
// test gets settings at their defaults and a fresh RunState, whatever ran
// before it, so the tests pass in any order (--gtest_shuffle).
#pragma once

#include <gtest/gtest.h>

#include "run/run.h"
#include "run/settings.h"

namespace pellidor::test {

class RunStateTest : public ::testing::Test {
 protected:
  void SetUp() override { VL_DEBUG_LEVEL = 1; }
  void TearDown() override { VL_DEBUG_LEVEL = 1; }

  Settings settings;
  RunState state{settings};
};

}  // namespace pellidor::test
