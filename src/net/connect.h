// connectToHost: resolves a host and opens a TCP connection to it, making
// up to retry + 1 attempts one right after the other.
#ifndef BRINDLEFETCH_NET_CONNECT_H_
#define BRINDLEFETCH_NET_CONNECT_H_

#include <cstdint>
#include <memory>
#include <string>

#include "net/tcp_socket.h"

namespace brindlefetch {

// Raises Exception "host or IP ?" when the resolver does not know `host`,
// and Exception "can't connect." when no attempt succeeds. Each failed
// attempt but the first prints "@retry <attempt> / <retry>" on standard
// output; the failures of attempts are not shown otherwise.
std::unique_ptr<TcpSocket> connectToHost(const std::string& host,
                                         std::uint16_t port,
                                         std::uint32_t retry);

}  // namespace brindlefetch

#endif  // BRINDLEFETCH_NET_CONNECT_H_
