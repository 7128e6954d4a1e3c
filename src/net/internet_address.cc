/*
 * Builds an IPv4 socket address from a host name and port, storing both in network byte order, and
 * looks the name up when it isn't a dotted address.
 */
#include "net/internet_address.h"

#include "net/internet_host.h"
#include "os/os.h"
#include "runtime/failure.h"

namespace brindlefetch {

InternetAddress::InternetAddress(const std::string& name, std::uint16_t port)
    : port_(os::hostToNetwork16(port)) {
  std::uint32_t address = os::networkToHost32(os::parseDottedAddress(name));
  if (address == 0xFFFFFFFFu) {
    InternetHost host;
    // An entry without a single address resolves to nothing either.
    if (!host.lookupByName(name) || host.addresses.empty()) {
      throw AddressException("Unable to resolve host '" + name + "'");
    }
    address = host.addresses.front();
  }
  address_ = os::hostToNetwork32(address);
}

}  // namespace brindlefetch
