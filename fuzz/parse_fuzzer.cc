// Fuzzes the option parser: the input, split at NUL bytes, is the argument
// vector. A parse either fails with one of the program's failures or gives
// settings whose request text holds no line break of a setting's making.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "options/options.h"
#include "runtime/failure.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::vector<std::string> args;
  std::string current;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  if (size > 0)
    args.push_back(current);

  brindlefetch::Options options;
  try {
    options.parse(args);
  } catch (const brindlefetch::Throwable&) {
    return 0;
  }
  const std::string request = options.buildRequest();
  // Every line break of the request is one of its own line ends.
  std::size_t lines = 0;
  for (std::size_t i = 0; i < request.size(); ++i) {
    if (request[i] == '\n' && (i == 0 || request[i - 1] != '\r'))
      std::abort();
    if (request[i] == '\r' &&
        (i + 1 == request.size() || request[i + 1] != '\n')) {
      std::abort();
    }
    if (request[i] == '\n')
      ++lines;
  }
  // Request line, Accept-Encoding, User-Agent, Host, Connection, the empty
  // line; at most Range, Accept-Language and Authorization besides.
  if (lines < 6 || lines > 9)
    std::abort();
  return 0;
}
