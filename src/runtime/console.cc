#include "runtime/console.h"

#include <cstring>
#include <string>

#include "runtime/failure.h"

namespace brindlefetch {

void TextStream::startIfNeeded() {
  if (buffer_) return;
  buffer_ = std::make_unique<char[]>(kBufferSize);
  // Every byte may gain a CR in front of it.
  translated_ = std::make_unique<char[]>(2 * kBufferSize);
  lineBuffered_ = os::isCharacterDevice(target_);
}

int TextStream::handOver() {
  // Text mode: each LF reaches the system as CR LF, whatever byte precedes it
  // (so CR LF in the data goes out as CR CR LF).
  const char* in = buffer_.get();
  const char* const end = in + held_;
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
  held_ = 0;
  const char* p = translated_.get();
  while (p < out) {
    const long n = os::writeFile(target_, p, static_cast<std::size_t>(out - p));
    const int code = n < 0 ? os::lastError() : n == 0 ? os::noSpaceError() : 0;
    if (code != 0) {
      if (firstError_ == 0) firstError_ = code;
      return code;
    }
    p += n;
  }
  return 0;
}

void TextStream::putChar(char c) {
  startIfNeeded();
  if (held_ == kBufferSize) handOver();
  buffer_[held_++] = c;
  if (c == '\n' && lineBuffered_) handOver();
}

void TextStream::putString(std::string_view s) {
  startIfNeeded();
  while (!s.empty()) {
    if (held_ == kBufferSize) {
      if (const int code = handOver()) {
        throw StdioException(os::errorText(code));
      }
    }
    const std::size_t n = std::min(s.size(), kBufferSize - held_);
    std::memcpy(buffer_.get() + held_, s.data(), n);
    held_ += n;
    s.remove_prefix(n);
  }
}

void TextStream::flush() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (held_ > 0) handOver();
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
