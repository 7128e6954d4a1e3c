// BufferedFile: the output file, a File behind a write buffer.
#ifndef BRINDLEFETCH_STREAM_BUFFERED_FILE_H_
#define BRINDLEFETCH_STREAM_BUFFERED_FILE_H_

#include <string>

#include "stream/buffered_stream.h"
#include "stream/file.h"

namespace brindlefetch {

class BufferedFile : public BufferedStream {
 public:
  // Opens `name` as File::open does and raises as it does.
  BufferedFile(const std::string& name, unsigned mode, std::size_t bufferSize)
      : BufferedStream(bufferSize) {
    auto file = std::make_unique<File>();
    file->open(name, mode);
    attach(std::move(file));
  }
};

}  // namespace brindlefetch

#endif  // BRINDLEFETCH_STREAM_BUFFERED_FILE_H_
