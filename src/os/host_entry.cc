/*
 * Copies a resolver's host record into a HostEntry, replacing its earlier contents; a null name or
 * list gives an empty field.
 */
#include "os/host_entry.h"

#include <cstring>

namespace brindlefetch::os {

void copyHostEntry(int addressType, int addressLength, const char* officialName,
                   const char* const* aliases, const char* const* addresses,
                   HostEntry* entry) {
  entry->addressType = addressType;
  entry->addressLength = addressLength;
  entry->officialName = officialName != nullptr ? officialName : "";
  entry->aliases.clear();
  for (const char* const* a = aliases; a != nullptr && *a != nullptr; ++a) {
    entry->aliases.emplace_back(*a);
  }
  entry->addresses.clear();
  // Addresses are copied only for 4-byte IPv4 answers, kept in the byte order they arrived in.
  if (addressType == kIpv4AddressType && addressLength == 4) {
    for (const char* const* a = addresses; a != nullptr && *a != nullptr; ++a) {
      std::uint32_t address;
      // memcpy needs no alignment of the byte pointer.
      std::memcpy(&address, *a, sizeof address);
      entry->addresses.push_back(address);
    }
  }
}

}  // namespace brindlefetch::os
