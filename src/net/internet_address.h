// InternetAddress: an IPv4 socket address (family, port, address), the
// port and address kept in network byte order.
#ifndef BRINDLEFETCH_NET_INTERNET_ADDRESS_H_
#define BRINDLEFETCH_NET_INTERNET_ADDRESS_H_

#include <cstdint>
#include <string>

namespace brindlefetch {

class InternetAddress {
 public:
  static constexpr int kFamily = 2;  // IPv4

  // A dotted address is taken as it is; anything else (255.255.255.255
  // included, which reads like "no address") is looked up. Raises
  // AddressException "Unable to resolve host '<name>'" when the lookup knows
  // no address for it.
  InternetAddress(const std::string& name, std::uint16_t port);

  std::uint32_t networkAddress() const { return address_; }
  std::uint16_t networkPort() const { return port_; }

 private:
  std::uint16_t port_;
  std::uint32_t address_;
};

}  // namespace brindlefetch

#endif  // BRINDLEFETCH_NET_INTERNET_ADDRESS_H_
