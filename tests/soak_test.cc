// A long run of whole downloads from a real HTTP server (nginx on 127.0.0.1,
// started by the test command, which exports its port and document root):
// every output must match its source, and the process that drives the runs
// must end with the descriptors and about the memory it started with.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "run_program.h"
#include "test_util.h"

// AddressSanitizer keeps freed blocks in a quarantine of up to 256 MiB, so
// resident memory grows under it whatever the code does; there its leak
// checker at exit stands in for the memory comparison.
#if defined(__SANITIZE_ADDRESS__)
#define BRINDLEFETCH_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BRINDLEFETCH_ADDRESS_SANITIZER 1
#endif
#endif

namespace brindlefetch {
namespace {

#ifdef BRINDLEFETCH_ADDRESS_SANITIZER
constexpr bool kMemoryComparable = false;
#else
constexpr bool kMemoryComparable = true;
#endif

using testing::RunOptions;
using testing::runProgram;
using testing::RunResult;
using testing::StdoutMode;

using testing::readFile;

long openDescriptors() {
  return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                       std::filesystem::directory_iterator());
}

// Resident memory of this process in KiB, from /proc/self/status.
long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      status >> kib;
      return kib;
    }
    status.ignore(1 << 16, '\n');
  }
  return -1;
}

TEST(SoakNginx, ThousandDownloadsInARow) {
  const char* port = std::getenv("BRINDLEFETCH_NGINX_PORT");
  const char* root = std::getenv("BRINDLEFETCH_NGINX_ROOT");
  if (port == nullptr || root == nullptr) {
    GTEST_SKIP() << "no nginx: run scripts/test.sh, which starts one";
  }
  constexpr int kDownloads = 1000;
  constexpr auto kBound = std::chrono::seconds(120);
  // Room for the allocator's own bookkeeping, far below what a leak of one
  // body per run (100 KiB each) would add.
  constexpr long kMemorySlackKiB = 4096;

  const std::string source = readFile(std::filesystem::path(root) / "100k.bin");
  ASSERT_EQ(102400u, source.size());
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("bf-soak-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path out = dir / "100k.bin";
  const std::vector<std::string> args = {
      "brindlefetch",     "--host=127.0.0.1", std::string("--port=") + port,
      "--path=/100k.bin", "--f_body",         "--output=" + out.string()};
  RunOptions options;
  options.stdoutMode = StdoutMode::kDiscard;
  options.timeout = std::chrono::seconds(30);

  auto download = [&](int i) {
    std::filesystem::remove(out);
    const RunResult r = runProgram(BRINDLEFETCH_EXE, args, options);
    if (!r.exited || r.exitCode != 0 || !r.err.empty()) {
      ADD_FAILURE() << "download " << i << ": " << r.describe();
      return false;
    }
    if (readFile(out) != source) {
      ADD_FAILURE() << "download " << i << ": the file differs from 100k.bin";
      return false;
    }
    return true;
  };

  // The first run settles what this process allocates once (buffers of
  // the runner and the stream library) before the baseline is taken.
  ASSERT_TRUE(download(0));
  const long descriptorsBefore = openDescriptors();
  const long memoryBefore = residentKiB();

  const auto start = std::chrono::steady_clock::now();
  int done = 1;
  while (done < kDownloads) {
    if (std::chrono::steady_clock::now() - start > kBound) {
      ADD_FAILURE() << "only " << done << " downloads within " << kBound.count()
                    << " s";
      break;
    }
    if (!download(done))
      break;
    ++done;
  }

  EXPECT_EQ(descriptorsBefore, openDescriptors());
  const long memoryAfter = residentKiB();
  if (kMemoryComparable) {
    EXPECT_LE(memoryAfter, memoryBefore + kMemorySlackKiB)
        << "resident memory grew from " << memoryBefore << " KiB to "
        << memoryAfter << " KiB over " << done << " downloads";
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace brindlefetch
