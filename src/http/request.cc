// Options::buildRequest: the text of the one GET request a download sends.
#include <string>

#include "http/base64.h"
#include "options/options.h"

namespace brindlefetch {

std::string Options::buildRequest() const {
  std::string effectivePath = path.value_or("");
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
  if (size != 0)
    line("Range: bytes=0-", std::to_string(size - 1));
  if (lang)
    line("Accept-Language: ", *lang);
  if (user && pass) {
    line("Authorization: Basic ", encodeBase64(*user + ":" + *pass));
  }
  if (ua) {
    line("User-Agent: ", *ua);
  } else {
    line("User-Agent: ", std::string(kTitle) + "/" + kVersion);
  }
  line("Host: " + host.value_or(""), ":" + std::to_string(port));
  line("Connection: Close");
  r += "\r\n";
  return r;
}

}  // namespace brindlefetch
