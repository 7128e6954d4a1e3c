#include "net/connect.h"

#include "net/internet_address.h"
#include "net/internet_host.h"
#include "runtime/console.h"
#include "runtime/failure.h"

namespace brindlefetch {

std::unique_ptr<TcpSocket> connectToHost(const std::string& host,
                                         std::uint16_t port,
                                         std::uint32_t retry) {
  InternetHost lookup;
  if (!lookup.lookupByName(host))
    throw Exception("host or IP ?");
  // The address comes from the official name the lookup reported, not from
  // the text the user gave.
  const InternetAddress address(lookup.officialName, port);

  // Counted in 64 bits, so the largest retry still gives retry + 1 attempts.
  const std::uint64_t attempts = std::uint64_t{retry} + 1;
  std::unique_ptr<TcpSocket> socket;
  for (std::uint64_t i = 0; i < attempts && !socket; ++i) {
    try {
      socket = std::make_unique<TcpSocket>(address);
    } catch (const SocketException&) {
      if (i != 0) {
        writeFormattedLine("@retry %s / %s",
                           {static_cast<std::uint32_t>(i), retry});
      }
    }
  }
  if (!socket || !socket->isAlive())
    throw Exception("can't connect.");
  return socket;
}

}  // namespace brindlefetch
