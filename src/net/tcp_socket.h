// TcpSocket: a blocking IPv4 TCP socket, connected at construction. Closes
// its handle when discarded.
#ifndef BRINDLEFETCH_NET_TCP_SOCKET_H_
#define BRINDLEFETCH_NET_TCP_SOCKET_H_

#include <cstddef>
#include <cstdint>

#include "net/internet_address.h"
#include "os/os.h"

namespace brindlefetch {

class TcpSocket {
 public:
  // Raises SocketException "Unable to create socket" or "Unable to connect
  // socket", carrying the system's error code.
  explicit TcpSocket(const InternetAddress& address);
  virtual ~TcpSocket() { close(); }
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  // Always false: nothing in the program switches a socket to non-blocking.
  bool blocking() const { return blocking_; }
  // Whether the system still knows the socket (its type can be queried).
  bool isAlive() const;
  // Closing twice is harmless.
  void close();

  // One send or receive each; the system's result (-1 on failure, and 0
  // from receive when the peer has closed its side). The receives of one
  // socket share what a batch learnt (os::ReceiveState): each says what a
  // plain receive would.
  virtual long send(const std::uint8_t* data, std::size_t n);
  virtual long receive(std::uint8_t* data, std::size_t n);
  // A receive that leaves the bytes in the connection (os::peekBytes).
  virtual long peek(std::uint8_t* data, std::size_t n);
  // Up to `count` receives of at most `block` bytes in one call, as
  // os::receiveBlocks makes them.
  virtual long receiveBlocks(std::uint8_t* data, std::size_t block,
                             std::size_t count, std::size_t* sizes);
  // The error code of this thread's latest failed call.
  virtual int lastError() const { return os::lastError(); }

  os::SocketHandle handle() const { return handle_; }
  int family() const { return InternetAddress::kFamily; }

 protected:
  // No connection: for a stand-in that overrides the calls above.
  TcpSocket() = default;

 private:
  os::SocketHandle handle_ = os::kInvalidSocket;
  os::ReceiveState receiveState_;
  bool blocking_ = false;
};

}  // namespace brindlefetch

#endif  // BRINDLEFETCH_NET_TCP_SOCKET_H_
