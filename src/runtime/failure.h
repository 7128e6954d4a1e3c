// Failure types: every problem the program meets is raised as one of these
// and reported once, by the frame, as "<qualified name>: <message>".
//
//   Throwable
//   ├── Exception
//   │   ├── SocketException (carries the system's error code)
//   │   ├── HostException, AddressException, StdioException
//   │   └── StreamException
//   │       ├── ReadException, WriteException, SeekException
//   │       └── StreamFileException
//   │           └── OpenException
//   └── Error
//       ├── ConvError, OutOfMemoryError
//       └── RangeError, AssertError (carry a source unit and a line)
//
// Each type has one fixed qualified name: the dotted path of the component it
// belongs to, then the type's own name.
#ifndef BRINDLEFETCH_RUNTIME_FAILURE_H_
#define BRINDLEFETCH_RUNTIME_FAILURE_H_

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace brindlefetch {

class Throwable : public std::exception {
 public:
  explicit Throwable(std::string message) : message_(std::move(message)) {}

  virtual std::string_view qualifiedName() const {
    return "brindlefetch.runtime.Throwable";
  }
  const std::string& message() const { return message_; }
  // Empty for every failure the program's own operations raise; only the
  // internal consistency checks name the place of the check.
  virtual std::string_view sourceUnit() const { return {}; }
  virtual std::uint32_t line() const { return 0; }

  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

#define BRINDLEFETCH_FAILURE(Name, Base, Path)                                 \
  class Name : public Base {                                                   \
   public:                                                                     \
    using Base::Base;                                                          \
    std::string_view qualifiedName() const override { return Path "." #Name; } \
  }

BRINDLEFETCH_FAILURE(Exception, Throwable, "brindlefetch.runtime");
BRINDLEFETCH_FAILURE(Error, Throwable, "brindlefetch.runtime");

BRINDLEFETCH_FAILURE(HostException, Exception, "brindlefetch.net");
BRINDLEFETCH_FAILURE(AddressException, Exception, "brindlefetch.net");
BRINDLEFETCH_FAILURE(StdioException, Exception, "brindlefetch.runtime");
BRINDLEFETCH_FAILURE(StreamException, Exception, "brindlefetch.stream");
BRINDLEFETCH_FAILURE(ReadException, StreamException, "brindlefetch.stream");
BRINDLEFETCH_FAILURE(WriteException, StreamException, "brindlefetch.stream");
BRINDLEFETCH_FAILURE(SeekException, StreamException, "brindlefetch.stream");
BRINDLEFETCH_FAILURE(StreamFileException, StreamException,
                     "brindlefetch.stream");
BRINDLEFETCH_FAILURE(OpenException, StreamFileException, "brindlefetch.stream");

BRINDLEFETCH_FAILURE(ConvError, Error, "brindlefetch.options");

#undef BRINDLEFETCH_FAILURE

class SocketException : public Exception {
 public:
  SocketException(std::string message, int errorCode)
      : Exception(std::move(message)), errorCode_(errorCode) {}
  std::string_view qualifiedName() const override {
    return "brindlefetch.net.SocketException";
  }
  int errorCode() const { return errorCode_; }

 private:
  int errorCode_;
};

// A memory request that cannot be met. Reported as "Memory allocation
// failed" alone; the frame also turns std::bad_alloc into this.
class OutOfMemoryError : public Error {
 public:
  OutOfMemoryError() : Error("") {}
  std::string_view qualifiedName() const override {
    return "brindlefetch.runtime.OutOfMemoryError";
  }
};

// Failures of internal consistency checks, which name the place of the check.
class CheckFailure : public Error {
 public:
  CheckFailure(std::string message, std::string sourceUnit, std::uint32_t line)
      : Error(std::move(message)),
        sourceUnit_(std::move(sourceUnit)),
        line_(line) {}
  std::string_view sourceUnit() const override { return sourceUnit_; }
  std::uint32_t line() const override { return line_; }

 private:
  std::string sourceUnit_;
  std::uint32_t line_;
};

class RangeError : public CheckFailure {
 public:
  RangeError(std::string sourceUnit, std::uint32_t line)
      : CheckFailure("Range violation", std::move(sourceUnit), line) {}
  std::string_view qualifiedName() const override {
    return "brindlefetch.runtime.RangeError";
  }
};

class AssertError : public CheckFailure {
 public:
  using CheckFailure::CheckFailure;
  std::string_view qualifiedName() const override {
    return "brindlefetch.runtime.AssertError";
  }
};

}  // namespace brindlefetch

#endif  // BRINDLEFETCH_RUNTIME_FAILURE_H_
