#include "runtime/console.h"

#include <cstring>
#include <string>

#include "runtime/failure.h"

namespace brindlefetch {

void TextStream::startIfNeeded() {
  if (buffer_)
    return;
  buffer_ = std::make_unique<char[]>(kBufferSize);
  // Every byte may gain a CR in front of it.
  translated_ = std::make_unique<char[]>(2 * kBufferSize);
  lineBuffered_ = os::isCharacterDevice(target_);
}

int TextStream::handOver() {
  const int code = handOver({buffer_.get(), held_});
  held_ = 0;
  return code;
}

int TextStream::handOver(std::string_view bytes) {
  // Text mode: each LF reaches the system as CR LF, whatever byte precedes it
  // (so CR LF in the data goes out as CR CR LF).
  const char* in = bytes.data();
  const char* const end = in + bytes.size();
  char* out = translated_.get();
  while (in < end) {
    const void* lf = std::memchr(in, '\n', static_cast<std::size_t>(end - in));
    const char* stop = lf ? static_cast<const char*>(lf) : end;
    std::memcpy(out, in, static_cast<std::size_t>(stop - in));
    out += stop - in;
    in = stop;
    if (lf) {
      *out++ = '\r';
      *out++ = '\n';
      ++in;
    }
  }
  const int code = writeWhole(
      target_,
      {translated_.get(), static_cast<std::size_t>(out - translated_.get())});
  if (code != 0 && firstError_ == 0)
    firstError_ = code;
  return code;
}

int writeWhole(os::FileHandle target, std::string_view bytes) {
  while (!bytes.empty()) {
    const long n = os::writeFile(target, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0)
      return os::noSpaceError();
    const int code = os::lastError();
    if (!os::wouldBlock(code))
      return code;
    // Nothing has failed: the target (a pipe in non-blocking mode) is full
    // until its reader takes some bytes. Windows never gets here: WriteFile
    // on a console, pipe or file waits by itself and has no "would block"
    // failure (os_windows.cc).
    if (!os::waitUntilWritable(target) &&
        os::classify(os::lastError()) != os::Failure::kInterrupted) {
      return os::lastError();
    }
  }
  return 0;
}

void TextStream::putChar(char c) {
  startIfNeeded();
  if (held_ == kBufferSize)
    handOver();
  buffer_[held_++] = c;
  if (c == '\n' && lineBuffered_)
    handOver();
}

void TextStream::putString(std::string_view s) {
  startIfNeeded();
  while (!s.empty()) {
    if (held_ == kBufferSize) {
      if (const int code = handOver()) {
        throw StdioException(os::errorText(code));
      }
    }
    if (held_ == 0 && s.size() > kBufferSize) {
      // A full buffer's worth with more behind it: handed over straight from
      // the caller's bytes, exactly as storing it first would hand it over.
      if (const int code = handOver(s.substr(0, kBufferSize))) {
        throw StdioException(os::errorText(code));
      }
      s.remove_prefix(kBufferSize);
      continue;
    }
    const std::size_t n = std::min(s.size(), kBufferSize - held_);
    std::memcpy(buffer_.get() + held_, s.data(), n);
    held_ += n;
    s.remove_prefix(n);
  }
}

void TextStream::flush() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (held_ > 0)
    handOver();
}

void TextStream::writeFormattedLine(std::string_view format,
                                    std::initializer_list<FormatValue> values) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  formatTo(*this, format, values);
  putChar('\n');
}

void TextStream::writeLine(std::initializer_list<FormatValue> values) {
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    formatTo(*this, {}, values);
    putChar('\n');
  }
  flush();
}

void TextStream::writeText(std::initializer_list<FormatValue> values) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  formatTo(*this, {}, values);
}

TextStream& standardOutput() {
  static TextStream stream(os::standardOutput());
  return stream;
}

}  // namespace brindlefetch
