// A fixture for tests that read or write the run's globals: each test starts
// from the values a fresh process has (reset_run_state), whatever ran before
// it, so the tests pass in any order (--gtest_shuffle).
#pragma once

#include <gtest/gtest.h>

#include "run/run.h"

namespace pellidor::test {

class RunStateTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_run_state(); }
  void TearDown() override { reset_run_state(); }
};

}  // namespace pellidor::test
