#include "stream/file.h"

#include "runtime/failure.h"

namespace brindlefetch {

File::~File() {
  // Only reached on a way out by a failure; a failed close cannot be
  // reported.
  if (handle_ != os::kInvalidFile)
    os::closeFile(handle_);
}

void File::open(const std::string& name, unsigned mode) {
  close();
  if (mode != kModeNewOutput) {
    throw OpenException("Cannot open or create file '" + name + "'");
  }
  handle_ = os::openNewOutput(name);
  open_ = handle_ != os::kInvalidFile;
  if (!open_)
    throw OpenException("Cannot open or create file '" + name + "'");
  readable_ = false;
  writable_ = true;
  seekable_ = true;
}

std::size_t File::readSome(std::uint8_t*, std::size_t) {
  throw ReadException("Stream is not readable");
}

std::size_t File::writeSome(const std::uint8_t* src, std::size_t n) {
  if (!writable_)
    throw WriteException("Stream is not writeable");
  if (n == 0)
    return 0;
  const long written = os::writeFile(handle_, src, n);
  return written > 0 ? static_cast<std::size_t>(written) : 0;
}

std::uint64_t File::seek(std::int64_t, SeekFrom) {
  // The output file is only ever written front to back.
  throw SeekException("Cannot seek the output file");
}

void File::close() {
  const bool closed = handle_ == os::kInvalidFile || os::closeFile(handle_);
  handle_ = os::kInvalidFile;
  Stream::close();
  // The system may report a delayed write's failure only now: the file is
  // then incomplete, and the run must not end as if it were whole.
  if (!closed)
    throw WriteException("Unable to write to stream");
}

}  // namespace brindlefetch
