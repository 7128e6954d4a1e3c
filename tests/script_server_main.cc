// script_server: the tests' scripted loopback server as a program of its own,
// for the benchmark and for scripts that need a peer with a response no
// ordinary server sends (a header of 96 KiB, 20,000 header lines).
//
//   script_server RESPONSE_FILE [CONNECTIONS]
//
// Listens on 127.0.0.1 at a port the system chooses and prints the port on
// one line of standard output. On each connection it reads the request up to
// its empty line, sends RESPONSE_FILE's bytes as they are and closes
// (respondAndClose), one connection after another. It serves CONNECTIONS
// connections and exits; without CONNECTIONS it serves until it is stopped
// with SIGTERM, SIGINT or SIGHUP, or until no client has come for
// kSocketWait. Exit status: 0 when every connection ran its script, 1 when
// something went wrong (each problem on a line of standard error), 2 for a
// usage error.
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <string>

#include "script_server.h"

namespace {

using brindlefetch::test::respondAndClose;
using brindlefetch::test::ScriptServer;

// Connections served when none are given: far more than any benchmark
// makes, while the scripts the server keeps per connection stay a few MiB.
constexpr int kManyConnections = 100000;

int usage() {
  std::fputs("usage: script_server RESPONSE_FILE [CONNECTIONS]\n", stderr);
  return 2;
}

// CONNECTIONS: a whole number from 1 to kManyConnections; 0 when it is not.
int parseConnections(const std::string& text) {
  if (text.empty() || text.size() > 6) {
    return 0;
  }
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return 0;
    }
    value = value * 10 + (c - '0');
  }
  return value <= kManyConnections ? value : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    return usage();
  }
  int connections = kManyConnections;
  if (argc == 3) {
    connections = parseConnections(argv[2]);
    if (connections == 0) {
      std::fprintf(stderr, "script_server: CONNECTIONS must be 1 to %d\n",
                   kManyConnections);
      return usage();
    }
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::string response((std::istreambuf_iterator<char>(in)),
                       std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    std::fprintf(stderr, "script_server: cannot read %s\n", argv[1]);
    return 1;
  }

  // The stop signals are taken with sigtimedwait below, so they are blocked
  // before the server's thread starts: the thread inherits the mask, and a
  // signal never ends the process while a connection is half served.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  try {
    ScriptServer server(respondAndClose({response}), connections);
    std::printf("%u\n", static_cast<unsigned>(server.port()));
    std::fflush(stdout);

    bool stopped = false;
    while (!server.waitUntilDone(std::chrono::milliseconds(0))) {
      const timespec tick{0, 100 * 1000 * 1000};
      if (sigtimedwait(&stopSignals, nullptr, &tick) >= 0) {
        stopped = true;
        break;
      }
    }
    bool ok = true;
    for (const std::string& problem : server.problems()) {
      std::fprintf(stderr, "script_server: %s\n", problem.c_str());
      ok = false;
    }
    if (!stopped &&
        server.connectionsAccepted() != static_cast<std::size_t>(connections)) {
      std::fprintf(stderr, "script_server: served %zu of %d connections\n",
                   server.connectionsAccepted(), connections);
      ok = false;
    }
    return ok ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "script_server: %s\n", e.what());
    return 1;
  }
}
