// Helpers for tests that run the body store under a limit on the address
// space (ulimit -v), as a 32-bit process has one: how much this process maps,
// and the limit itself. Set the limit in a child process (a death test), never
// in the test runner.
#ifndef BRINDLEFETCH_TESTS_ADDRESS_SPACE_H_
#define BRINDLEFETCH_TESTS_ADDRESS_SPACE_H_

// The address sanitizer maps terabytes of shadow memory: no limit fits it,
// and the tests that set one are left out where it is on.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BRINDLEFETCH_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define BRINDLEFETCH_ADDRESS_SANITIZER 1
#endif

#ifndef _WIN32
#include <sys/resource.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace brindlefetch::testing {

// The bytes of address space this process maps now (VmSize), 0 when the
// system does not say.
inline std::uint64_t mappedBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) == 0)
      return std::stoull(line.substr(7)) << 10;
  }
  return 0;
}

// Limits this process's address space to `bytes` in all; false when the
// system refuses.
inline bool limitAddressSpace(std::uint64_t bytes) {
  const rlimit limit{static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
  return ::setrlimit(RLIMIT_AS, &limit) == 0;
}

}  // namespace brindlefetch::testing

#endif  // _WIN32
#endif  // BRINDLEFETCH_TESTS_ADDRESS_SPACE_H_
