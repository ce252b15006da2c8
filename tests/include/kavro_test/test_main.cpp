// The main function of every GoogleTest program of the project. It runs the
// tests as GoogleTest's own main does, with two changes to what it prints:
//
// - A test skipped on purpose (GTEST_SKIP) also prints a line
//     [ SKIP REASON ] Suite.Test: why
//   which the test run's summary of skipped tests is made from.
// - A test that could not run because its suite's set-up failed (a fixture
//   that could not be made) is reported failed, not skipped. GoogleTest
//   itself marks such a test "[  SKIPPED ]", and ctest takes any test that
//   prints that for a skip, whatever its exit code: the run would pass with
//   the fixture broken. Here the test prints "[  FAILED  ]" instead, after
//   the set-up's own failure, and the program exits with 1.
//
// It also fails a test that asks the tests' helpers for ffmpeg while ctest
// says it is not named among its library's tests that run ffmpeg
// (kavro_test/ffmpeg_guard.h).
//
// ctest's properties cannot take GoogleTest's skip pattern away from the
// tests it discovers (a second pattern is added beside it), so the printed
// lines are what must change.
#include <gtest/gtest.h>

#include "ffmpeg_guard.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using testing::TestEventListener;
using testing::TestInfo;
using testing::TestPartResult;
using testing::TestResult;
using testing::TestSuite;
using testing::UnitTest;

// The first skip message among a result's parts, on one line.
std::string skip_message(const TestResult& result) {
  for (int i = 0; i < result.total_part_count(); ++i) {
    const auto& part = result.GetTestPartResult(i);
    if (!part.skipped() || !part.message() || !*part.message()) continue;
    std::string text = part.message();
    for (char& c : text)
      if (c == '\n' || c == '\r') c = ' ';
    while (!text.empty() && text.back() == ' ') text.pop_back();
    if (!text.empty()) return text;
  }
  return {};
}

// Whether the set-up of the whole program or of the running suite failed.
bool set_up_failed() {
  const auto* unit = UnitTest::GetInstance();
  const auto* suite = unit->current_test_suite();
  return unit->ad_hoc_test_result().Failed() || (suite && suite->ad_hoc_test_result().Failed());
}

// GoogleTest's own printer, passed every event but the end of a test that
// could not run for a failed set-up, and the final summary when there was
// such a test.
class Printer : public TestEventListener {
 public:
  explicit Printer(TestEventListener* inner) : inner_(inner) {}
  ~Printer() override { delete inner_; }

  void OnTestProgramStart(const UnitTest& u) override { inner_->OnTestProgramStart(u); }
  void OnTestIterationStart(const UnitTest& u, int i) override {
    not_run_.clear();
    inner_->OnTestIterationStart(u, i);
  }
  void OnEnvironmentsSetUpStart(const UnitTest& u) override { inner_->OnEnvironmentsSetUpStart(u); }
  void OnEnvironmentsSetUpEnd(const UnitTest& u) override { inner_->OnEnvironmentsSetUpEnd(u); }
  void OnTestSuiteStart(const TestSuite& s) override { inner_->OnTestSuiteStart(s); }
#ifndef GTEST_REMOVE_LEGACY_TEST_CASEAPI_
  void OnTestCaseStart(const testing::TestCase& s) override {
    inner_->OnTestCaseStart(s);
  }
  void OnTestCaseEnd(const testing::TestCase& s) override {
    inner_->OnTestCaseEnd(s);
  }
#endif
  void OnTestStart(const TestInfo& t) override {
    inner_->OnTestStart(t);
  }
  void OnTestDisabled(const TestInfo& t) override {
    inner_->OnTestDisabled(t);
  }
  void OnTestPartResult(const TestPartResult& r) override {
    inner_->OnTestPartResult(r);
  }
  void OnTestSuiteEnd(const TestSuite& s) override {
    inner_->OnTestSuiteEnd(s);
  }
  void OnEnvironmentsTearDownStart(const UnitTest& u) override {
    inner_->OnEnvironmentsTearDownStart(u);
  }
  void OnEnvironmentsTearDownEnd(const UnitTest& u) override {
    inner_->OnEnvironmentsTearDownEnd(u);
  }
  void OnTestProgramEnd(const UnitTest& u) override {
    inner_->OnTestProgramEnd(u);
  }

  void OnTestEnd(const TestInfo& t) override {
    const std::string name = std::string(t.test_suite_name()) + "." + t.name();
    if (t.result()->Skipped() && set_up_failed()) {
      not_run_.push_back(name);
      std::printf("[  FAILED  ] %s: not run, the set-up of its suite failed (see above)\n",
                  name.c_str());
      std::fflush(stdout);
      return;
    }
    if (t.result()->Skipped()) {
      std::string why = skip_message(*t.result());
      if (const auto* suite = UnitTest::GetInstance()->current_test_suite(); why.empty() && suite)
        why = skip_message(suite->ad_hoc_test_result());
      std::printf("[ SKIP REASON ] %s: %s\n", name.c_str(),
                  why.empty() ? "(no reason given)" : why.c_str());
      std::fflush(stdout);
    }
    inner_->OnTestEnd(t);
  }

  void OnTestIterationEnd(const UnitTest& u, int i) override {
    if (not_run_.empty()) {
      inner_->OnTestIterationEnd(u, i);
      return;
    }
    // GoogleTest's summary would list these tests as skipped.
    std::printf("[==========] %d tests from %d test suites ran.\n", u.test_to_run_count(),
                u.test_suite_to_run_count());
    std::printf("[  PASSED  ] %d tests.\n", u.successful_test_count());
    for (int s = 0; s < u.total_test_suite_count(); ++s) {
      const auto* suite = u.GetTestSuite(s);
      if (suite->ad_hoc_test_result().Failed())
        std::printf("[  FAILED  ] %s: its set-up or tear-down failed\n", suite->name());
      for (int k = 0; k < suite->total_test_count(); ++k) {
        const auto* t = suite->GetTestInfo(k);
        if (t->should_run() && t->result()->Failed())
          std::printf("[  FAILED  ] %s.%s\n", suite->name(), t->name());
      }
    }
    std::printf("[  FAILED  ] %zu tests not run because a set-up failed:\n", not_run_.size());
    for (const auto& n : not_run_) std::printf("[  FAILED  ] %s\n", n.c_str());
    std::fflush(stdout);
  }

 private:
  TestEventListener* inner_;
  std::vector<std::string> not_run_;
};

// Fails the running test when ctest said that it is not named among the
// tests that run ffmpeg: it would not run against the other versions.
void fail_unlisted_ffmpeg_run() {
  const char* named = std::getenv("KAVRO_TEST_RUNS_FFMPEG");
  if (!named || *named != '0') return;
  const char* list = std::getenv("KAVRO_TEST_FFMPEG_LIST");
  ADD_FAILURE() << "this test runs ffmpeg but is not named in "
                << (list && *list ? list : "its library's tests/ffmpeg_tests.txt")
                << ", so it would not run against the other versions of ffmpeg: add its name";
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  kavro_test::ffmpeg_guard = fail_unlisted_ffmpeg_run;
  auto& listeners = UnitTest::GetInstance()->listeners();
  if (auto* own = listeners.Release(listeners.default_result_printer()))
    listeners.Append(new Printer(own));
  return RUN_ALL_TESTS();
}
