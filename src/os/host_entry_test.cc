// copyHostEntry: what a resolver's answer becomes, for answers shaped as
// gethostbyname gives them on every platform.
#include "os/host_entry.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace brindlefetch::os {
namespace {

// The four bytes of an address as copied, in the order they arrived.
std::vector<std::string> addressBytes(const HostEntry& entry) {
  std::vector<std::string> bytes;
  for (const std::uint32_t a : entry.addresses) {
    std::string b(sizeof a, '\0');
    std::memcpy(b.data(), &a, sizeof a);
    bytes.push_back(b);
  }
  return bytes;
}

TEST(CopyHostEntry, IPv4AnswerWhole) {
  const char* aliases[] = {"www.example.test", "web.example.test", nullptr};
  const char* addresses[] = {"\x7f\x00\x00\x01", "\xc0\x00\x02\x0a", nullptr};
  HostEntry entry;
  copyHostEntry(2, 4, "example.test", aliases, addresses, &entry);
  EXPECT_EQ(2, entry.addressType);
  EXPECT_EQ(4, entry.addressLength);
  EXPECT_EQ("example.test", entry.officialName);
  EXPECT_EQ((std::vector<std::string>{"www.example.test", "web.example.test"}),
            entry.aliases);
  EXPECT_EQ((std::vector<std::string>{std::string("\x7f\x00\x00\x01", 4),
                                      std::string("\xc0\x00\x02\x0a", 4)}),
            addressBytes(entry));
}

TEST(CopyHostEntry, AddressesOnlyForIPv4) {
  struct Case {
    int type, length;
  };
  // 10 and 23: IPv6 on Linux and on Windows; a 4-byte answer of another
  // type; type 2 with another length.
  const Case cases[] = {{10, 16}, {23, 16}, {10, 4}, {2, 16}};
  const char* address =
      "\x7f\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00"
      "\x00\x00\x00\x01";
  const char* addresses[] = {address, nullptr};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.length));
    HostEntry entry;
    copyHostEntry(c.type, c.length, "example.test", nullptr, addresses, &entry);
    EXPECT_EQ(c.type, entry.addressType);
    EXPECT_EQ(c.length, entry.addressLength);
    EXPECT_EQ("example.test", entry.officialName);
    EXPECT_TRUE(entry.addresses.empty());
  }
}

TEST(CopyHostEntry, MissingFieldsAndEarlierContents) {
  HostEntry entry;
  entry.officialName = "old.example.test";
  entry.aliases = {"old"};
  entry.addresses = {1, 2};
  const char* none[] = {nullptr};
  copyHostEntry(2, 4, nullptr, nullptr, none, &entry);
  EXPECT_EQ("", entry.officialName);
  EXPECT_TRUE(entry.aliases.empty());
  EXPECT_TRUE(entry.addresses.empty());
  copyHostEntry(2, 4, "", none, nullptr, &entry);
  EXPECT_EQ("", entry.officialName);
  EXPECT_TRUE(entry.aliases.empty());
  EXPECT_TRUE(entry.addresses.empty());
}

}  // namespace
}  // namespace brindlefetch::os
