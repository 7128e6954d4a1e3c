// Header lines around the size of the line reader's scratch (128 bytes):
// lines of one byte fewer, exactly as many, one more, and a few thousand, each
// arriving whole or cut at the awkward places, ended by CR LF, LF or CR. The
// whole program against a scripted server; every line must reach standard
// output (--s_head) and the file (--f_head) byte for byte.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "run_program.h"
#include "script_server.h"
#include "test_util.h"

namespace brindlefetch {
namespace {

using std::chrono::milliseconds;
using test::readFile;
using test::respondAndClose;
using test::RunResult;
using test::ScriptServer;
using test::shown;
using test::TempDirTest;

// `length` printable bytes, none of them a line end, starting with "X: ".
std::string headerLine(std::size_t length) {
  std::string line = "X: ";
  for (std::size_t i = line.size(); i < length; ++i) {
    line += static_cast<char>('!' + i % 90);
  }
  return line.substr(0, length);
}

using HeaderLineLengths = TempDirTest;

TEST_F(HeaderLineLengths, AroundTheScratchSize) {
  const std::filesystem::path out = dir_ / "head.txt";
  for (const std::size_t length : {127u, 128u, 129u, 130u, 3000u}) {
    for (const std::string ending : {"\r\n", "\n", "\r"}) {
      const std::vector<std::string> lines = {
          "HTTP/1.1 200 OK", headerLine(length), headerLine(length + 1),
          "Server: t"};
      std::string wire;
      std::string echo;  // standard output: each line, LF as CR LF
      std::string file;  // the file: each line and CR LF, then CR LF
      for (const std::string& line : lines) {
        wire += line + ending;
        echo += line + "\r\n";
        file += line + "\r\n";
      }
      // The empty line, then a body nobody asked for.
      wire += ending + "body";
      echo += "\r\r\n";
      file += "\r\n";
      // Whole, and cut so that a look at what has arrived ends just before,
      // at and just after the scratch's size, and between a CR and its LF.
      const std::size_t start = lines[0].size() + ending.size();
      std::vector<std::vector<std::string>> deliveries = {{wire}};
      for (const std::size_t cut : {start + 127, start + 128, start + 129,
                                    start + length, start + length + 1}) {
        deliveries.push_back({wire.substr(0, cut), wire.substr(cut)});
      }
      for (const std::vector<std::string>& pieces : deliveries) {
        SCOPED_TRACE("line of " + std::to_string(length) + ", ending " +
                     shown(ending) + ", first piece " +
                     std::to_string(pieces[0].size()) + " bytes");
        std::filesystem::remove(out);
        ScriptServer server(respondAndClose(pieces, milliseconds(5)));
        const RunResult r = test::runTested(
            {"--host=127.0.0.1", "--port=" + std::to_string(server.port()),
             "--path=/", "--s_head", "--f_head", "--output=" + out.string()});
        ASSERT_TRUE(r.exited) << r.describe();
        EXPECT_EQ(0, r.exitCode) << r.describe();
        EXPECT_EQ("", r.err);
        EXPECT_EQ(shown(echo), shown(r.out));
        EXPECT_EQ(shown(file), shown(readFile(out)));
      }
    }
  }
}

}  // namespace
}  // namespace brindlefetch
