// The end of a test process as the program ends: the runtime's tasks (the
// claim and heartbeat loops that tests start) stop and the pools' threads are
// joined after the last test, before static objects are destroyed.
#include <gtest/gtest.h>

#include <chrono>

#include "kavro_base/runtime.h"

namespace {

class EndOfTasks : public ::testing::Environment {
 public:
  void TearDown() override { (void)kavro_base::runtime::shutdown(std::chrono::seconds(10)); }
};

[[maybe_unused]] ::testing::Environment* const g_end_of_tasks =
    ::testing::AddGlobalTestEnvironment(new EndOfTasks);

}  // namespace
