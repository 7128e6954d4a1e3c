/*
 * Checks the one-line report failureReportText builds for each kind of failure, without starting
 * the frame or writing anything. Ordinary failures give their qualified name and message.
 * Consistency checks add the source unit and line between the two. OutOfMemoryError gives a fixed
 * text. Every line ends in a LF.
 */
#include "runtime/frame.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/console.h"
#include "runtime/failure.h"

namespace brindlefetch {
namespace {

TEST(ReportLine, ByKindOfFailure) {
  struct Case {
    // A pointer to the base lets one array hold every kind, and failureReportText still sees the
    // real type, which its test for OutOfMemoryError depends on.
    std::unique_ptr<Throwable> failure;
    std::string expected;
  };
  // The SocketException's code, 10091, never reaches the line; only the name and message do. The
  // last row shows the largest 32-bit line number printed whole.
  Case cases[] = {
      {std::make_unique<Exception>("can't connect."),
       "brindlefetch.runtime.Exception: can't connect.\n"},
      {std::make_unique<ConvError>(
           "conversion Can't convert value `abc' of type const(char)[] to "
           "type ushort"),
       "brindlefetch.options.ConvError: conversion Can't convert value `abc' "
       "of type const(char)[] to type ushort\n"},
      {std::make_unique<SocketException>("Unable to initialize socket library",
                                         10091),
       "brindlefetch.net.SocketException: Unable to initialize socket "
       "library\n"},
      {std::make_unique<OpenException>("Cannot open or create file 'x'"),
       "brindlefetch.stream.OpenException: Cannot open or create file 'x'\n"},
      {std::make_unique<StdioException>("Bad file descriptor"),
       "brindlefetch.runtime.StdioException: Bad file descriptor\n"},
      {std::make_unique<HostException>("h"),
       "brindlefetch.net.HostException: h\n"},
      {std::make_unique<ReadException>("r"),
       "brindlefetch.stream.ReadException: r\n"},
      {std::make_unique<WriteException>("unable to write to stream"),
       "brindlefetch.stream.WriteException: unable to write to stream\n"},
      // An empty message keeps the separator.
      {std::make_unique<Exception>(""), "brindlefetch.runtime.Exception: \n"},
      {std::make_unique<Error>(""), "brindlefetch.runtime.Error: \n"},
      // The message is bytes: nothing in it is changed, a LF included.
      {std::make_unique<Exception>("a\r\nb \xc3\xa9"),
       "brindlefetch.runtime.Exception: a\r\nb \xc3\xa9\n"},
      {std::make_unique<OutOfMemoryError>(), "Memory allocation failed\n"},
      // Consistency checks name the place of the check.
      {std::make_unique<RangeError>("brindlefetch/stream/memory_stream", 42),
       "brindlefetch.runtime.RangeError@brindlefetch/stream/memory_stream(42): "
       "Range violation\n"},
      {std::make_unique<AssertError>("Assertion failure", "unit", 0),
       "brindlefetch.runtime.AssertError@unit(0): Assertion failure\n"},
      {std::make_unique<AssertError>("", "unit", 4294967295u),
       "brindlefetch.runtime.AssertError@unit(4294967295): \n"},
  };
  // Iterated by reference: the unique_ptr member makes a Case impossible to copy.
  for (const Case& c : cases) {
    // The expected line names the failing row.
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(c.expected, failureReportText(*c.failure));
  }
}

}  // namespace
}  // namespace brindlefetch
