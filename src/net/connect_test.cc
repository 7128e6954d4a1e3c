// Tests of the way from a host text to a connected socket: the lookup record,
// the address built from a name, and the attempts of connectToHost. Only
// names that the machine's own host table knows, and names under the
// reserved .invalid domain that no resolver ever knows, are looked up. The
// retry lines go to standard output; the whole-program tests check them.
#include "net/connect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "net/internet_address.h"
#include "net/internet_host.h"
#include "runtime/failure.h"
#include "script_server.h"
#include "test_util.h"

namespace brindlefetch {
namespace {

using test::Action;
using test::failureOf;
using test::ScriptServer;
using test::unusedPort;

constexpr char kUnknownHost[] = "no-such-host.invalid";

// The bytes of a value as they lie in memory: network order is the order on
// the wire, whatever the machine's own order is.
template <typename T>
std::vector<int> memoryBytes(T value) {
  unsigned char raw[sizeof value];
  std::memcpy(raw, &value, sizeof value);
  return std::vector<int>(raw, raw + sizeof value);
}

TEST(InternetHostLookup, KnownNames) {
  struct Case {
    const char* name;
    const char* officialName;
  };
  const Case cases[] = {
      {"localhost", "localhost"},
      // A dotted address is its own official name.
      {"127.0.0.1", "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InternetHost host;
    ASSERT_TRUE(host.lookupByName(c.name));
    EXPECT_EQ(c.officialName, host.officialName);
    EXPECT_NE(
        host.addresses.end(),
        std::find(host.addresses.begin(), host.addresses.end(), 0x7F000001u));
  }
}

TEST(InternetHostLookup, UnknownNameLeavesTheRecordAlone) {
  InternetHost host;
  host.officialName = "before";
  host.aliases = {"alias"};
  host.addresses = {1, 2};
  EXPECT_FALSE(host.lookupByName(kUnknownHost));
  EXPECT_EQ("before", host.officialName);
  EXPECT_EQ(std::vector<std::string>{"alias"}, host.aliases);
  EXPECT_EQ((std::vector<std::uint32_t>{1, 2}), host.addresses);
}

TEST(InternetAddressBuild, AddressAndPortInNetworkOrder) {
  struct Case {
    const char* name;
    std::uint16_t port;
    std::vector<int> address;
    std::vector<int> portBytes;
  };
  const Case cases[] = {
      {"127.0.0.1", 8080, {127, 0, 0, 1}, {0x1F, 0x90}},
      {"10.1.2.3", 80, {10, 1, 2, 3}, {0x00, 0x50}},
      // The short forms the dotted-address rules allow.
      {"127.1", 1, {127, 0, 0, 1}, {0x00, 0x01}},
      {"0x7f.0.0.2", 65535, {127, 0, 0, 2}, {0xFF, 0xFF}},
      // Port 0 is passed on as it is.
      {"192.168.0.9", 0, {192, 168, 0, 9}, {0x00, 0x00}},
      // Not dotted: looked up.
      {"localhost", 443, {127, 0, 0, 1}, {0x01, 0xBB}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const InternetAddress address(c.name, c.port);
    EXPECT_EQ(c.address, memoryBytes(address.networkAddress()));
    EXPECT_EQ(c.portBytes, memoryBytes(address.networkPort()));
  }
}

TEST(InternetAddressBuild, UnknownNameFails) {
  EXPECT_EQ(
      "brindlefetch.net.AddressException: Unable to resolve host "
      "'no-such-host.invalid'",
      failureOf<AddressException>(
          [] { InternetAddress address(kUnknownHost, 80); }));
}

TEST(ConnectToHost, ConnectsByDottedAddressAndByName) {
  for (const char* host : {"127.0.0.1", "localhost"}) {
    for (const std::uint32_t retry : {0u, 3u}) {
      SCOPED_TRACE(std::string(host) + " retry " + std::to_string(retry));
      ScriptServer server({Action::close()});
      std::unique_ptr<TcpSocket> socket =
          connectToHost(host, server.port(), retry);
      ASSERT_NE(nullptr, socket);
      EXPECT_TRUE(socket->isAlive());
      EXPECT_FALSE(socket->blocking());
      socket.reset();
      EXPECT_TRUE(server.waitUntilDone());
      EXPECT_EQ(1u, server.connectionsAccepted());
    }
  }
}

TEST(ConnectToHost, UnknownHostFailsBeforeAnyAttempt) {
  // A plain Exception, not one of its kinds.
  for (const char* host : {kUnknownHost, "a.b.invalid"}) {
    SCOPED_TRACE(host);
    EXPECT_EQ("brindlefetch.runtime.Exception: host or IP ?",
              failureOf<Exception>([&] { connectToHost(host, 80, 0); }));
  }
}

TEST(ConnectToHost, NothingListeningFails) {
  // Retry 0: one attempt and no retry line, so nothing reaches standard
  // output. Port 0 is refused as well.
  for (const std::uint16_t port : {unusedPort(), std::uint16_t{0}}) {
    SCOPED_TRACE(port);
    EXPECT_EQ(
        "brindlefetch.runtime.Exception: can't connect.",
        failureOf<Exception>([&] { connectToHost("127.0.0.1", port, 0); }));
  }
}

}  // namespace
}  // namespace brindlefetch
