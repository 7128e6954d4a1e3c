// InternetHost: what the resolver reports for a host name (IPv4 only).
#ifndef BRINDLEFETCH_NET_INTERNET_HOST_H_
#define BRINDLEFETCH_NET_INTERNET_HOST_H_

#include <cstdint>
#include <string>
#include <vector>

namespace brindlefetch {

struct InternetHost {
  std::string officialName;
  std::vector<std::string> aliases;
  std::vector<std::uint32_t> addresses;  // host byte order, resolver order

  // Asks the resolver for `name`. False when it does not know the name (the
  // record is left as it was). Raises HostException "Address family
  // mismatch" for an entry that is not IPv4. Lookups never overlap: one lock
  // serves the whole process.
  bool lookupByName(const std::string& name);
};

}  // namespace brindlefetch

#endif  // BRINDLEFETCH_NET_INTERNET_HOST_H_
