// runProgram: starts a program the way a shell user would, with standard
// input on the null device, and collects what the whole-program tests compare:
// the exit status and the bytes of standard output and standard error.
// TestedProgram and runTested: the build of brindlefetch those tests run, and
// how it is started (natively, under valgrind, under Wine).
#ifndef BRINDLEFETCH_TESTS_RUN_PROGRAM_H_
#define BRINDLEFETCH_TESTS_RUN_PROGRAM_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace brindlefetch::test {

// Where the program's standard output goes.
enum class StdoutMode {
  kCapture,     // a pipe, kept in RunResult::out
  kDiscard,     // a pipe, read and counted but not kept (huge outputs)
  kFile,        // the file RunOptions::stdoutPath, created or emptied
  kNull,        // the null device
  kClosed,      // descriptor 1 closed: every write fails with EBADF
  kReaderGone,  // a pipe whose read end is closed before the program starts:
                // every write raises SIGPIPE or fails with EPIPE
  kDescriptor,  // a copy of RunOptions::stdoutFd; the caller keeps that
                // descriptor open and reads what arrived there afterwards
};

struct RunOptions {
  // On expiry the program (its whole process group) gets SIGKILL.
  std::chrono::milliseconds timeout{60000};
  // Empty: the caller's working directory.
  std::string workingDirectory;
  StdoutMode stdoutMode = StdoutMode::kCapture;
  std::string stdoutPath;  // kFile only
  int stdoutFd = -1;       // kDescriptor only
  // Called with the program's process id once it runs (its exec succeeded),
  // from the thread that called runProgram, while the program goes on.
  std::function<void(int pid)> started;
  // NAME=VALUE settings for the program's environment, over what it
  // inherits.
  std::vector<std::string> environment;
  // Bytes of address space the program may map in all (RLIMIT_AS, set in
  // the child before exec); 0: the limit this process has.
  std::uint64_t addressSpaceLimit = 0;
  // Bytes that any file the program writes may hold (RLIMIT_FSIZE, as
  // `ulimit -f` sets it, set in the child before exec); 0: the limit this
  // process has.
  std::uint64_t fileSizeLimit = 0;
  // Bytes of private writable memory the program may map (RLIMIT_DATA, as
  // `ulimit -d` sets it, set in the child before exec; Linux counts reserved
  // pages when they are made writable); 0: the limit this process has.
  std::uint64_t dataLimit = 0;
};

struct RunResult {
  bool exited = false;  // ended by exit; exitCode is then valid
  int exitCode = -1;
  bool signaled = false;  // killed by a signal; signal is then valid
  int signal = 0;
  bool timedOut = false;      // killed by runProgram after RunOptions::timeout
  std::string out;            // standard output (kCapture only)
  std::string err;            // standard error
  std::uint64_t outSize = 0;  // bytes read from the stdout pipe (kCapture
                              // and kDiscard)
  std::string startError;     // non-empty when the program could not start

  // "exit 3", "signal 13 (Broken pipe)", "timed out", "could not start:
  // ...", followed by the standard error text, for failure messages.
  std::string describe() const;
};

// Runs the program at `path` with the argument vector `argv` (argv[0] is the
// name the program sees; empty argv: path alone), inheriting the environment,
// with SIGPIPE at its default action and no signal blocked. Both output pipes
// are read together, so neither can fill up and stall the program. Returns
// once the program has ended and its pipes are at end of file; a program
// still running, or a descendant still holding a pipe, at the time-out is
// killed (with its process group) and timedOut is set.
RunResult runProgram(const std::string& path,
                     const std::vector<std::string>& argv,
                     const RunOptions& options = {});

// Options with standard output on the caller's descriptor `fd`
// (StdoutMode::kDescriptor) and the other settings at their defaults.
RunOptions stdoutOnDescriptor(int fd);

// The program this build made (its brindlefetch), whatever the tests are
// told to run.
const char* builtProgram();

// TestedProgram: the program the whole-program tests run and the command
// that starts it, from the environment:
//   BRINDLEFETCH_PROGRAM        the program file; by default the program of
//                               the build the tests belong to
//   BRINDLEFETCH_PREFIX         words, separated by spaces, run in front of
//                               it: a runner such as valgrind or wine64
//   BRINDLEFETCH_TIMEOUT_SCALE  a whole factor for every run's time limit,
//                               for runners that start or run slowly (1)
// A program whose name ends in ".exe" is the Windows program: its prefix is
// a Wine loader. A Linux program of another processor needs no prefix: the
// kernel starts it through its emulator (interpreter()). Cases that cannot
// hold for a platform or a runner skip there, saying why.
struct TestedProgram {
  std::string path;
  std::vector<std::string> prefix;
  int timeoutScale = 1;

  bool windows() const;
  // The 32-bit Windows program (its PE header names the i386 machine).
  bool windows32() const;
  // Run through a prefix: the process started is the prefix's, not the
  // program's own (its /proc entries describe the runner).
  bool prefixed() const { return !prefix.empty(); }
  // The interpreter the kernel hands the program to when it starts it
  // (binfmt_misc: an emulator such as qemu-user, for a program of another
  // processor), empty when the kernel runs the program itself. The process
  // is then the emulator's: its /proc entries describe the emulator's own
  // memory, not the program's.
  std::string interpreter() const;
  // What the tests say about the build in their messages:
  // "valgrind ... build/brindlefetch".
  std::string describe() const;
};

// Read from the environment once; the same object for every later call.
const TestedProgram& testedProgram();

// Runs the tested program with `args` after its name: PREFIX... PROGRAM ARGS
// (with no prefix the program sees "brindlefetch" as its name). The time
// limit is options.timeout times the timeout scale. A start that Wine itself
// reports failed is made again (see runBesideTested).
RunResult runTested(const std::vector<std::string>& args,
                    RunOptions options = {});

// Whether a run of a Windows program under Wine ended before the program
// ran: a failed status, no standard output, and on standard error only
// Wine's own error lines ("err:...", "0024:err:...", "wine: ...").
bool wineDidNotStart(const RunResult& r);

// Runs `file`, a program of the same build (a helper beside the tested
// program), the way runTested runs that one: behind the prefix, with the
// time limit scaled. Under Wine, a start that Wine itself reports failed
// (the program never ran) is made again, up to three starts in all.
RunResult runBesideTested(const std::string& file,
                          const std::vector<std::string>& args,
                          RunOptions options = {});

}  // namespace brindlefetch::test

#endif  // BRINDLEFETCH_TESTS_RUN_PROGRAM_H_
