// TcpSocket: a blocking IPv4 TCP socket, connected at construction. Closes
// its handle when discarded.
#ifndef BRINDLEFETCH_NET_TCP_SOCKET_H_
#define BRINDLEFETCH_NET_TCP_SOCKET_H_

#include <cstddef>
#include <cstdint>

#include "net/internet_address.h"
#include "runtime/os.h"

namespace brindlefetch {

class TcpSocket {
 public:
  // Raises SocketException "Unable to create socket" or "Unable to connect
  // socket", carrying the system's error code.
  explicit TcpSocket(const InternetAddress& address);
  ~TcpSocket() { close(); }
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  // Always false: nothing in the program switches a socket to non-blocking.
  bool blocking() const { return blocking_; }
  // Whether the system still knows the socket (its type can be queried).
  bool isAlive() const;
  // Closing twice is harmless.
  void close();

  // One send or receive each; the system's result (-1 on failure, and 0
  // from receive when the peer has closed its side).
  long send(const std::uint8_t* data, std::size_t n);
  long receive(std::uint8_t* data, std::size_t n);
  // Up to `count` receives of at most `block` bytes in one call, as
  // os::receiveBlocks makes them.
  long receiveBlocks(std::uint8_t* data, std::size_t block, std::size_t count,
                     std::size_t* sizes);

  os::SocketHandle handle() const { return handle_; }
  int family() const { return InternetAddress::kFamily; }

 private:
  os::SocketHandle handle_ = os::kInvalidSocket;
  bool blocking_ = false;
};

}  // namespace brindlefetch

#endif  // BRINDLEFETCH_NET_TCP_SOCKET_H_
