// Helpers for tests that run the body store under a limit on the address
// space (ulimit -v), as a 32-bit process has one, or on data (ulimit -d):
// how much this process maps, and the limit itself. Set the limit in a child
// process (a death test), never in the test runner.
#ifndef BRINDLEFETCH_TESTS_ADDRESS_SPACE_H_
#define BRINDLEFETCH_TESTS_ADDRESS_SPACE_H_

// The address sanitizer maps terabytes of shadow memory: no limit fits it,
// and the tests that set one skip where it is on.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BRINDLEFETCH_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define BRINDLEFETCH_ADDRESS_SANITIZER 1
#endif

#ifndef _WIN32
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace brindlefetch::test {

// The bytes of the /proc/self/status line `field` ("VmSize:"), 0 when the
// system does not say.
inline std::uint64_t statusBytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0)
      return std::stoull(line.substr(field.size())) << 10;
  }
  return 0;
}

// The bytes of address space this process maps now (VmSize), 0 when the
// system does not say.
inline std::uint64_t mappedBytes() {
  return statusBytes("VmSize:");
}

// The bytes of private writable memory this process maps now (VmData: what
// a limit on data counts), 0 when the system does not say.
inline std::uint64_t dataBytes() {
  return statusBytes("VmData:");
}

// Limits this process's address space to `bytes` in all; false when the
// system refuses.
inline bool limitAddressSpace(std::uint64_t bytes) {
  const rlimit limit{static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
  return ::setrlimit(RLIMIT_AS, &limit) == 0;
}

// Limits this process's data (ulimit -d) to `bytes` in all; false when the
// system refuses.
inline bool limitData(std::uint64_t bytes) {
  const rlimit limit{static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
  return ::setrlimit(RLIMIT_DATA, &limit) == 0;
}

// Runs `probe` in a child process, which exits with what it returns: 1 when
// a limit it set was taken but did not hold. True for that end only; any
// other (no fork, a refused limit, nothing measured) the test itself
// reports.
template <typename Probe>
bool limitTakenButNotHeld(Probe probe) {
  const pid_t child = ::fork();
  if (child == 0)
    ::_exit(probe());
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child &&
         WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

// Empty when a limit on the address space holds here; otherwise why it does
// not, for a test of a limit to skip with: such a test cannot fail where the
// limit is taken and left off. qemu-user does that (a limit would bind the
// emulator's own allocations as well). A child process limits itself to 64
// MiB more than it maps and asks for 256 MiB, which must be refused. Asked
// once a process.
inline const std::string& whyNoAddressSpaceLimit() {
  static const std::string why = [] {
#ifdef BRINDLEFETCH_ADDRESS_SANITIZER
    return std::string(
        "the address sanitizer maps terabytes of shadow memory: no limit on "
        "the address space fits it");
#endif
    constexpr std::size_t kRoom = std::size_t{64} << 20;
    const std::uint64_t mapped = mappedBytes();
    if (mapped != 0 && limitTakenButNotHeld([&] {
          if (!limitAddressSpace(mapped + kRoom))
            return 2;
          void* p = ::mmap(nullptr, 4 * kRoom, PROT_NONE,
                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
          return p == MAP_FAILED ? 0 : 1;
        })) {
      return std::string(
          "a limit on the address space is taken but does not hold here: a "
          "mapping past it was made (as under qemu-user, which leaves the "
          "limit off, since it would bind the emulator's own allocations)");
    }
    return std::string();
  }();
  return why;
}

// Empty when a limit on data holds when reserved pages are made writable,
// as the body store commits them; otherwise why it does not, for a test of
// that limit to skip with. Linux checks the limit there (since 4.7);
// qemu-user takes the limit and leaves it off. A child process limits itself
// to 64 MiB more data than it maps, reserves 256 MiB and makes them
// writable, which must be refused. Asked once a process.
inline const std::string& whyNoDataLimit() {
  static const std::string why = [] {
    constexpr std::size_t kRoom = std::size_t{64} << 20;
    const std::uint64_t data = dataBytes();
    if (data != 0 && limitTakenButNotHeld([&] {
          if (!limitData(data + kRoom))
            return 2;
          void* p = ::mmap(nullptr, 4 * kRoom, PROT_NONE,
                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
          if (p == MAP_FAILED)
            return 3;
          return ::mprotect(p, 4 * kRoom, PROT_READ | PROT_WRITE) != 0 ? 0 : 1;
        })) {
      return std::string(
          "a limit on data is taken but not checked when reserved pages are "
          "made writable here: 256 MiB were, under a limit 64 MiB above the "
          "data mapped (as under qemu-user, which leaves the limit off, "
          "since it would bind the emulator's own allocations)");
    }
    return std::string();
  }();
  return why;
}

}  // namespace brindlefetch::test

#endif  // _WIN32
#endif  // BRINDLEFETCH_TESTS_ADDRESS_SPACE_H_
