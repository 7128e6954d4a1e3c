// main() of the unit tests on Windows: GoogleTest's own, but what a failure
// or a skip reports goes to standard output only. GoogleTest's printers
// also hand it to OutputDebugStringA, which raises an exception for a
// debugger and catches it again; 32-bit Wine under qemu cannot unwind from
// that catch, and the test program died at its first failure or skip.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

namespace {

using testing::TestEventListener;

// Hands every event to GoogleTest's printer except the results of
// assertions and skips, which it prints as that printer does.
class ResultsToStdout : public TestEventListener {
 public:
  explicit ResultsToStdout(TestEventListener* printer) : printer_(printer) {}

  void OnTestPartResult(const testing::TestPartResult& result) override {
    if (result.type() == testing::TestPartResult::kSuccess)
      return;
    const char* file = result.file_name() ? result.file_name() : "unknown file";
    if (result.line_number() >= 0)
      std::printf("%s:%d: ", file, result.line_number());
    else
      std::printf("%s: ", file);
    std::printf("%s\n%s\n", result.skipped() ? "Skipped" : "Failure",
                result.message());
    std::fflush(stdout);
  }

  void OnTestProgramStart(const testing::UnitTest& u) override {
    printer_->OnTestProgramStart(u);
  }
  void OnTestIterationStart(const testing::UnitTest& u, int i) override {
    printer_->OnTestIterationStart(u, i);
  }
  void OnEnvironmentsSetUpStart(const testing::UnitTest& u) override {
    printer_->OnEnvironmentsSetUpStart(u);
  }
  void OnEnvironmentsSetUpEnd(const testing::UnitTest& u) override {
    printer_->OnEnvironmentsSetUpEnd(u);
  }
  void OnTestSuiteStart(const testing::TestSuite& s) override {
    printer_->OnTestSuiteStart(s);
  }
  void OnTestCaseStart(const testing::TestCase& s) override {
    printer_->OnTestCaseStart(s);
  }
  void OnTestStart(const testing::TestInfo& t) override {
    printer_->OnTestStart(t);
  }
  void OnTestDisabled(const testing::TestInfo& t) override {
    printer_->OnTestDisabled(t);
  }
  void OnTestEnd(const testing::TestInfo& t) override {
    printer_->OnTestEnd(t);
  }
  void OnTestSuiteEnd(const testing::TestSuite& s) override {
    printer_->OnTestSuiteEnd(s);
  }
  void OnTestCaseEnd(const testing::TestCase& s) override {
    printer_->OnTestCaseEnd(s);
  }
  void OnEnvironmentsTearDownStart(const testing::UnitTest& u) override {
    printer_->OnEnvironmentsTearDownStart(u);
  }
  void OnEnvironmentsTearDownEnd(const testing::UnitTest& u) override {
    printer_->OnEnvironmentsTearDownEnd(u);
  }
  void OnTestIterationEnd(const testing::UnitTest& u, int i) override {
    printer_->OnTestIterationEnd(u, i);
  }
  void OnTestProgramEnd(const testing::UnitTest& u) override {
    printer_->OnTestProgramEnd(u);
  }

 private:
  std::unique_ptr<TestEventListener> printer_;
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testing::TestEventListeners& listeners =
      testing::UnitTest::GetInstance()->listeners();
  // Released, the printer is ours; the list takes the wrapper.
  listeners.Append(new ResultsToStdout(
      listeners.Release(listeners.default_result_printer())));
  return RUN_ALL_TESTS();
}
