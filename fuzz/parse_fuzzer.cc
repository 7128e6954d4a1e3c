// Fuzzes the option parser: the input, split at NUL bytes, is the argument
// vector. A parse either fails with one of the program's failures or gives
// settings a download can run with (a host; an output file when a file flag
// is set; a block size of at least 1 when a body is read) and whose request
// text holds no line break of a setting's making.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "http/request.h"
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
  // What every successful parse promises the download.
  if (!options.host)
    std::abort();
  if ((options.f_head || options.f_body) && !options.output)
    std::abort();
  if ((options.s_body || options.f_body) && options.buf < 1)
    std::abort();

  const std::string request = brindlefetch::buildRequest(options);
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
