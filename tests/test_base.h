// Helpers every test may use, on every platform: a temporary directory per
// test, and the failure a piece of code raises as the frame would report it.
#ifndef BRINDLEFETCH_TESTS_TEST_BASE_H_
#define BRINDLEFETCH_TESTS_TEST_BASE_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace brindlefetch::test {

// What the frame would report for the failure `body` raises: the qualified
// name and the message, so the failure's kind is checked along with its text.
// "no failure" when `body` raises nothing.
template <typename Failure, typename Body>
std::string failureOf(Body body) {
  try {
    body();
  } catch (const Failure& failure) {
    return std::string(failure.qualifiedName()) + ": " + failure.message();
  }
  return "no failure";
}

// ScopedTempDir: a fresh directory under the system's temporary directory,
// removed with everything in it when the object goes.
class ScopedTempDir {
 public:
  ScopedTempDir() {
    std::random_device random;
    std::error_code error;
    const std::filesystem::path base =
        std::filesystem::temp_directory_path(error);
    for (int attempt = 0; attempt < 100 && !error && path_.empty(); ++attempt) {
      const std::filesystem::path candidate =
          base / ("brindlefetch-" + std::to_string(random()));
      if (std::filesystem::create_directory(candidate, error))
        path_ = candidate;
    }
  }
  ~ScopedTempDir() {
    if (!path_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(path_, ignored);
    }
  }
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  // Empty when the directory could not be made.
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// TempDirTest: a fixture giving each test a fresh directory dir_, removed
// with its contents afterwards.
class TempDirTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty()) << "no temporary directory";
    dir_ = temp_.path();
  }

  ScopedTempDir temp_;
  std::filesystem::path dir_;
};

}  // namespace brindlefetch::test

#endif  // BRINDLEFETCH_TESTS_TEST_BASE_H_
