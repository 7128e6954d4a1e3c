// The frame: what the operating system starts. Builds the argument vector,
// starts the socket library, runs the program's main once inside a trap that
// catches every failure, reports a failure in one line and decides the exit
// status (0, or 1 after any failure).
#ifndef BRINDLEFETCH_RUNTIME_FRAME_H_
#define BRINDLEFETCH_RUNTIME_FRAME_H_

#include <string>
#include <vector>

#include "runtime/failure.h"

namespace brindlefetch {

using MainFunction = int (*)(const std::vector<std::string>& args);

// Runs `programMain` as the process's program and returns the exit status.
int runFrame(int argc, char** argv, MainFunction programMain);

// The failure report, written straight to standard output (past the text
// stream: unbuffered, a bare LF at the end):
//   <qualified name>: <message>
//   <qualified name>@<source unit>(<line>): <message>   (consistency checks)
//   Memory allocation failed                            (OutOfMemoryError)
// Any other standard exception that leaves main (the library's own
// length_error, system_error, ...) is reported as the program's Error with the
// exception's what(): "brindlefetch.runtime.Error: <what()>". Nothing but
// std::exception and its kinds is ever thrown, so nothing else needs a trap.
void reportFailure(const Throwable& failure);

// The report line's text, LF included.
std::string failureReportText(const Throwable& failure);

}  // namespace brindlefetch

#endif  // BRINDLEFETCH_RUNTIME_FRAME_H_
