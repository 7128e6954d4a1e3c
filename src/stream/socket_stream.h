// SocketStream: a Stream over a connected TcpSocket. Never takes a byte past
// a line's end, so block reads start exactly where line reading stopped. Does
// not own the socket.
#ifndef BRINDLEFETCH_STREAM_SOCKET_STREAM_H_
#define BRINDLEFETCH_STREAM_SOCKET_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "net/tcp_socket.h"
#include "stream/stream.h"

namespace brindlefetch {

// A batch of receives, the i-th made into its own block of `blockSize` bytes
// at dest + i * blockSize and `sizes[i]` bytes long, moved together so that
// the bytes follow each other from dest without gaps. A 0 size (the peer has
// closed its side) ends the batch: the blocks after it are not looked at.
struct GatheredBlocks {
  std::size_t bytes = 0;  // from dest on
  bool closed = false;    // a receive saw the peer's close
};
GatheredBlocks gatherBlocks(std::uint8_t* dest, std::size_t blockSize,
                            std::span<const std::size_t> sizes);

class SocketStream : public Stream {
 public:
  // How often a receive that the system calls transient (would block, no
  // buffers) is tried again before the transfer is given up.
  static constexpr int kTransientRetries = 100;
  // Small blocks are received many to a system call: up to this many bytes
  // of blocks, and at most os::kMostBlocksPerCall blocks.
  static constexpr std::size_t kBatchBytes = 256 * 1024;

  // `wait` is the pause setting: a transient receive failure pauses as the
  // body loop does after an empty read.
  SocketStream(TcpSocket& socket, std::int64_t wait);
  ~SocketStream() override;

  // One receive of up to n bytes; 0 when the peer has closed its side (the
  // stream is then at its end). An interrupted receive is made again; a
  // failed one raises ReadException "Unable to receive from socket: <the
  // system's text>", so a cut transfer never looks complete.
  std::size_t readSome(std::uint8_t* dest, std::size_t n) override;
  // Receives of at most blockSize bytes each, several in one system call
  // where the system allows; failures as for readSome.
  std::size_t readBlocks(std::uint8_t* dest, std::size_t blockSize,
                         std::size_t count) override;
  std::size_t batchBlocks(std::size_t blockSize) const override;
  // The line as the byte-by-byte reader makes it, received with as few
  // receives as never take a byte past the line's end: it looks at what has
  // arrived without taking it, then takes exactly the line and its
  // terminator. A line longer than `most` bytes raises StreamException
  // "Stream too big" before any of its bytes past the bound is taken.
  // Failures as for readSome.
  std::string_view readLine(Scratch& scratch, std::size_t most) override;
  // One send (made again when interrupted); 0 when it failed.
  std::size_t writeSome(const std::uint8_t* src, std::size_t n) override;
  // Raises SeekException "Cannot seek a socket.".
  std::uint64_t seek(std::int64_t offset, SeekFrom from) override;
  // Closes the socket.
  void close() override;

  TcpSocket& socket() { return socket_; }

 private:
  // Makes `call` (one receive) until it succeeds, applying the rules above.
  template <typename Call>
  long receive(Call call);
  // Bytes that have arrived and were looked at, not yet taken: the first
  // bytes of the connection's queue, in order.
  std::span<std::uint8_t> lookedAt() {
    return {ahead_.get() + aheadStart_, aheadEnd_ - aheadStart_};
  }

  TcpSocket& socket_;
  std::int64_t wait_;
  std::unique_ptr<std::uint8_t[]> ahead_;
  std::size_t aheadStart_ = 0;
  std::size_t aheadEnd_ = 0;
};

}  // namespace brindlefetch

#endif  // BRINDLEFETCH_STREAM_SOCKET_STREAM_H_
