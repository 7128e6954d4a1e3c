// File: a Stream over one operating-system file handle. The program opens
// its output file with it in new-output mode only.
#ifndef BRINDLEFETCH_STREAM_FILE_H_
#define BRINDLEFETCH_STREAM_FILE_H_

#include <cstdint>
#include <string>

#include "os/os.h"
#include "stream/stream.h"

namespace brindlefetch {

// File modes, a set of bits.
enum FileMode : unsigned {
  kModeRead = 1,
  kModeWrite = 2,
  kModeNew = 4,     // with write: create the file, or empty it
  kModeAppend = 8,  // with write: start at the end
  kModeNewOutput = kModeWrite | kModeNew,
};

class File : public Stream {
 public:
  File() = default;
  // Releases the handle of a file nobody closed.
  ~File() override;

  // Opens `name` (UTF-8). Only new-output mode is supported: the file is
  // created or emptied, opened for writing only, and other processes may
  // read and write it meanwhile. Raises OpenException "Cannot open or create
  // file '<name>'".
  void open(const std::string& name, unsigned mode);

  std::size_t readSome(std::uint8_t* dest, std::size_t n) override;
  // One write call; the count the system reports, 0 when it failed.
  std::size_t writeSome(const std::uint8_t* src, std::size_t n) override;
  std::uint64_t seek(std::int64_t offset, SeekFrom from) override;
  // Releases the handle. Raises WriteException "Unable to write to stream"
  // when the system reports that the close failed.
  void close() override;

 private:
  os::FileHandle handle_ = os::kInvalidFile;
};

}  // namespace brindlefetch

#endif  // BRINDLEFETCH_STREAM_FILE_H_
