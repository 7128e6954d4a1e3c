// copyHostEntry: a resolver's answer copied into a HostEntry, from the plain
// fields of the record gethostbyname fills on every platform (C strings and
// null-terminated lists of pointers). The same on every platform: each layer
// (os_posix.cc, os_windows.cc) takes the record from its system and hands its
// fields here.
#ifndef BRINDLEFETCH_OS_HOST_ENTRY_H_
#define BRINDLEFETCH_OS_HOST_ENTRY_H_

#include "os/os.h"

namespace brindlefetch::os {

// The address type of an IPv4 answer: AF_INET, 2 on every system the program
// builds for (each layer checks that its system agrees).
inline constexpr int kIpv4AddressType = 2;

// Overwrites *entry with the answer: its type, address length, official name
// (empty when null) and aliases. The addresses are copied only for an IPv4
// answer (kIpv4AddressType, 4 bytes each), in the network byte order they
// arrive in; any other answer leaves none, and the caller reads the type.
// `aliases` and `addresses` end with a null pointer; either may be null.
void copyHostEntry(int addressType, int addressLength, const char* officialName,
                   const char* const* aliases, const char* const* addresses,
                   HostEntry* entry);

}  // namespace brindlefetch::os

#endif  // BRINDLEFETCH_OS_HOST_ENTRY_H_
