#include "runtime/frame.h"

#include <exception>
#include <new>

#include "os/os.h"
#include "runtime/console.h"

namespace brindlefetch {

std::string failureReportText(const Throwable& failure) {
  std::string line;
  if (dynamic_cast<const OutOfMemoryError*>(&failure) != nullptr) {
    line = "Memory allocation failed";
  } else if (!failure.sourceUnit().empty()) {
    line += failure.qualifiedName();
    line += "@";
    line += failure.sourceUnit();
    line += "(" + std::to_string(failure.line()) + "): ";
    line += failure.message();
  } else {
    line += failure.qualifiedName();
    line += ": ";
    line += failure.message();
  }
  line += "\n";
  return line;
}

void reportFailure(const Throwable& failure) {
  const std::string line = failureReportText(failure);
  // Nothing can be done about a report that does not reach its target; on
  // a full non-blocking pipe it waits for the reader like any other output.
  writeWhole(os::standardOutput(), line);
}

namespace {

// The trap: every failure that leaves `run` is reported; the status says
// whether one did.
template <typename Run>
int trapped(Run run) {
  try {
    return run();
  } catch (const Throwable& failure) {
    reportFailure(failure);
  } catch (const std::bad_alloc&) {
    reportFailure(OutOfMemoryError());
  } catch (const std::exception& failure) {
    // A failure of the standard library that no operation of the program
    // turned into one of its own (length_error, system_error, ...): an Error
    // with the library's text, rather than an abort with no report.
    reportFailure(Error(failure.what()));
  }
  return 1;
}

}  // namespace

int runFrame(int argc, char** argv, MainFunction programMain) {
  os::prepareProcess();
  int status = trapped([&] {
    const std::vector<std::string> args = os::arguments(argc, argv);
    if (const int code = os::startSockets(); code != 0) {
      throw SocketException("Unable to initialize socket library", code);
    }
    const int result = trapped([&] { return programMain(args); });
    os::endSockets();
    return result;
  });
  // Buffered standard output reaches the system only now, after any report.
  TextStream& out = standardOutput();
  out.flush();
  if (status == 0 && out.firstError() != 0) {
    // Output that never arrived must not pass for a success.
    status = 1;
  }
  return status;
}

}  // namespace brindlefetch
