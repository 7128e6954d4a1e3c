// FilterStream: a Stream that passes its operations on to a source stream
// and, since it owns the source, closes it with itself.
#ifndef BRINDLEFETCH_STREAM_FILTER_STREAM_H_
#define BRINDLEFETCH_STREAM_FILTER_STREAM_H_

#include <memory>

#include "stream/stream.h"

namespace brindlefetch {

class FilterStream : public Stream {
 public:
  std::size_t readSome(std::uint8_t* dest, std::size_t n) override {
    return source_->readSome(dest, n);
  }
  std::size_t writeSome(const std::uint8_t* src, std::size_t n) override {
    return source_->writeSome(src, n);
  }
  std::uint64_t seek(std::int64_t offset, SeekFrom from) override {
    return source_->seek(offset, from);
  }
  void flush() override {
    Stream::flush();
    source_->flush();
  }
  void close() override {
    Stream::close();
    if (closeSource_)
      source_->close();
  }

 protected:
  // Takes the source and copies its flags.
  void attach(std::unique_ptr<Stream> source) {
    source_ = std::move(source);
    readable_ = source_->readable();
    writable_ = source_->writable();
    seekable_ = source_->seekable();
    open_ = source_->isOpen();
  }
  Stream& source() { return *source_; }

 private:
  std::unique_ptr<Stream> source_;
  bool closeSource_ = true;
};

}  // namespace brindlefetch

#endif  // BRINDLEFETCH_STREAM_FILTER_STREAM_H_
