#include "http/request.h"

#include <string>
#include <string_view>

#include "http/base64.h"

namespace brindlefetch {

std::string buildRequest(const Options& options) {
  std::string effectivePath = options.path.value_or("");
  if (effectivePath.empty() || effectivePath[0] != '/') {
    effectivePath.insert(0, "/");
  }

  std::string r;
  auto line = [&r](std::string_view a, std::string_view b = {}) {
    r += a;
    r += b;
    r += "\r\n";
  };
  line("GET " + effectivePath, " HTTP/1.1");
  // Announced although the body is never decoded: it is stored as received.
  line("Accept-Encoding: deflate");
  if (options.size != 0)
    line("Range: bytes=0-", std::to_string(options.size - 1));
  if (options.lang)
    line("Accept-Language: ", *options.lang);
  if (options.user && options.pass) {
    line("Authorization: Basic ",
         encodeBase64(*options.user + ":" + *options.pass));
  }
  if (options.ua) {
    line("User-Agent: ", *options.ua);
  } else {
    line("User-Agent: ", std::string(kTitle) + "/" + kVersion);
  }
  line("Host: " + options.host.value_or(""),
       ":" + std::to_string(options.port));
  line("Connection: Close");
  r += "\r\n";
  return r;
}

}  // namespace brindlefetch
