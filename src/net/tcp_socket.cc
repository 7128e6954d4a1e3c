#include "net/tcp_socket.h"

#include "runtime/failure.h"

namespace brindlefetch {

TcpSocket::TcpSocket(const InternetAddress& address) {
  handle_ = os::createTcpSocket();
  if (handle_ == os::kInvalidSocket) {
    throw SocketException("Unable to create socket", os::lastError());
  }
  const int code = os::connectSocket(handle_, address.networkAddress(),
                                     address.networkPort());
  // Windows' would-block answer counts as connected on a socket that is not
  // in blocking mode, which is how the flag has always read. On POSIX every
  // failed connect is a failed attempt.
  if (code != 0 && (blocking_ || !os::countsAsConnected(code))) {
    close();
    throw SocketException("Unable to connect socket", code);
  }
}

bool TcpSocket::isAlive() const {
  return os::querySocketType(handle_);
}

void TcpSocket::close() {
  if (handle_ == os::kInvalidSocket)
    return;
  os::closeSocket(handle_);
  handle_ = os::kInvalidSocket;
}

long TcpSocket::send(const std::uint8_t* data, std::size_t n) {
  if (n == 0)
    return 0;
  return os::sendBytes(handle_, data, n);
}

long TcpSocket::receive(std::uint8_t* data, std::size_t n) {
  if (n == 0)
    return 0;
  return os::receiveBytes(handle_, data, n, &receiveState_);
}

long TcpSocket::peek(std::uint8_t* data, std::size_t n) {
  if (n == 0)
    return 0;
  return os::peekBytes(handle_, data, n, &receiveState_);
}

long TcpSocket::receiveBlocks(std::uint8_t* data, std::size_t block,
                              std::size_t count, std::size_t* sizes) {
  if (block == 0 || count == 0)
    return 0;
  return os::receiveBlocks(handle_, data, block, count, sizes, &receiveState_);
}

}  // namespace brindlefetch
