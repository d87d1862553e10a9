// A fixture for tests that hand the code a worker's LoadContext: the run's
// settings and state of RunStateTest (tests/run/run_state_fixture.h), and the
// LoadContext a worker would get over them, fresh for each test.
#pragma once

#include "load/load.h"
#include "run/run_state_fixture.h"

namespace pellidor::test {

class LoadContextTest : public RunStateTest {
 protected:
  LoadContext load{settings, state, {}, {}};
};

}  // namespace pellidor::test
