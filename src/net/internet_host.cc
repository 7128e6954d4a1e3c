#include "net/internet_host.h"

#include <mutex>

#include "os/os.h"
#include "runtime/failure.h"

namespace brindlefetch {

bool InternetHost::lookupByName(const std::string& name) {
  // The resolver answers in storage shared by the whole process.
  static std::mutex lookupLock;
  // An empty name is unknown everywhere. Windows' resolver would answer it
  // with the local machine, and the program would then connect to itself.
  if (name.empty())
    return false;
  os::HostEntry entry;
  {
    std::lock_guard<std::mutex> guard(lookupLock);
    if (!os::lookupHost(name, &entry))
      return false;
  }
  if (entry.addressType != 2 || entry.addressLength != 4) {
    throw HostException("Address family mismatch");
  }
  officialName = std::move(entry.officialName);
  aliases = std::move(entry.aliases);
  addresses.clear();
  for (const std::uint32_t a : entry.addresses) {
    addresses.push_back(os::networkToHost32(a));
  }
  return true;
}

}  // namespace brindlefetch
