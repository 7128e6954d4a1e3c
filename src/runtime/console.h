// Console output: the buffered text stream over standard output that
// everything the program shows passes through (all but the failure report).
//
// The buffer (16384 bytes) is allocated at the first write, which also fixes
// the mode: line-buffered on a character device (console, null device), fully
// buffered on a file or pipe. Every LF handed to the system goes out as CR LF,
// whatever precedes it; this is deliberate and holds for body bytes too.
#ifndef BRINDLEFETCH_RUNTIME_CONSOLE_H_
#define BRINDLEFETCH_RUNTIME_CONSOLE_H_

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string_view>

#include "os/os.h"
#include "runtime/format.h"

namespace brindlefetch {

class TextStream : public FormatSink {
 public:
  static constexpr std::size_t kBufferSize = 16384;

  explicit TextStream(os::FileHandle target) : target_(target) {}
  ~TextStream() override = default;
  TextStream(const TextStream&) = delete;
  TextStream& operator=(const TextStream&) = delete;

  // Stores one byte; a failed hand-over is not reported. On a line-buffered
  // stream a LF flushes right after it is stored.
  void putChar(char c) override;
  // Stores the bytes block by block, handing each full buffer to the system.
  // A LF inside does not flush. Raises StdioException with the system's text
  // when a hand-over fails.
  void putString(std::string_view s) override;
  // Hands what the buffer holds to the system; a failure is not reported.
  void flush();

  // The three write operations, each under the stream's lock.
  // The format and the values, then LF. No flush of its own.
  void writeFormattedLine(std::string_view format,
                          std::initializer_list<FormatValue> values);
  // The values, then LF, then a flush.
  void writeLine(std::initializer_list<FormatValue> values);
  // The values alone: no line feed, no flush.
  void writeText(std::initializer_list<FormatValue> values);

  bool lineBuffered() const { return lineBuffered_; }
  // The error code of the first hand-over that failed, reported or not; 0
  // when every byte reached the system. The frame turns it into a failure
  // status, so output that was lost is never reported as a success.
  int firstError() const { return firstError_; }

 private:
  void startIfNeeded();
  // Hands the buffer's content over with the line-end translation and
  // empties it. Returns the failure's error code, or 0.
  int handOver();
  // The same for bytes outside the buffer.
  int handOver(std::string_view bytes);

  std::recursive_mutex lock_;
  os::FileHandle target_;
  std::unique_ptr<char[]> buffer_;
  std::unique_ptr<char[]> translated_;
  std::size_t held_ = 0;
  bool lineBuffered_ = false;
  int firstError_ = 0;
};

// Writes every byte of `bytes` to `target`, one write call after another,
// and returns 0, or the error code of the write that failed (a write that
// took nothing: os::noSpaceError()). A write that would block (standard
// output on a pipe in non-blocking mode, its reader slow) waits until the
// target takes bytes again and goes on. The text stream's hand-overs and the
// frame's failure report both write with it.
int writeWhole(os::FileHandle target, std::string_view bytes);

// The process's standard output text stream; exists for the whole run.
TextStream& standardOutput();

// Shorthands for the three operations on standard output.
inline void writeFormattedLine(std::string_view format,
                               std::initializer_list<FormatValue> values) {
  standardOutput().writeFormattedLine(format, values);
}
inline void writeLine(std::initializer_list<FormatValue> values) {
  standardOutput().writeLine(values);
}
inline void writeText(std::initializer_list<FormatValue> values) {
  standardOutput().writeText(values);
}

}  // namespace brindlefetch

#endif  // BRINDLEFETCH_RUNTIME_CONSOLE_H_
