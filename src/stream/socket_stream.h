// SocketStream: a Stream over a connected TcpSocket. Keeps no buffer, so the
// line reader never takes a byte past a line's end and block reads start
// exactly where line reading stopped. Does not own the socket.
#ifndef BRINDLEFETCH_STREAM_SOCKET_STREAM_H_
#define BRINDLEFETCH_STREAM_SOCKET_STREAM_H_

#include <cstdint>
#include <functional>

#include "net/tcp_socket.h"
#include "stream/stream.h"

namespace brindlefetch {

class SocketStream : public Stream {
 public:
  // How often a receive that the system calls transient (would block, no
  // buffers) is tried again before the transfer is given up.
  static constexpr int kTransientRetries = 100;

  // `wait` is the pause setting: a transient receive failure pauses as the
  // body loop does after an empty read.
  SocketStream(TcpSocket& socket, std::int64_t wait);

  // One receive of up to n bytes; 0 when the peer has closed its side (the
  // stream is then at its end). An interrupted receive is made again; a
  // failed one raises ReadException "Unable to receive from socket: <the
  // system's text>", so a cut transfer never looks complete.
  std::size_t readSome(std::uint8_t* dest, std::size_t n) override;
  // Receives of at most blockSize bytes each, several in one system call
  // where the system allows; failures as for readSome.
  std::size_t readBlocks(std::uint8_t* dest, std::size_t blockSize,
                         std::size_t count) override;
  // One send (made again when interrupted); 0 when it failed.
  std::size_t writeSome(const std::uint8_t* src, std::size_t n) override;
  // Raises SeekException "Cannot seek a socket.".
  std::uint64_t seek(std::int64_t offset, SeekFrom from) override;
  // Closes the socket.
  void close() override;

  TcpSocket& socket() { return socket_; }

 private:
  // Makes `call` (one receive) until it succeeds, applying the rules above.
  long receive(const std::function<long()>& call);

  TcpSocket& socket_;
  std::int64_t wait_;
};

}  // namespace brindlefetch

#endif  // BRINDLEFETCH_STREAM_SOCKET_STREAM_H_
