// Fuzzes the Base64 encoder against a decoder written here.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/base64.h"

namespace {

// Six-bit value of a character of the standard alphabet; -1 for anything else, '=' included.
int valueOf(char c) {
  if (c >= 'A' && c <= 'Z')
    return c - 'A';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 26;
  if (c >= '0' && c <= '9')
    return c - '0' + 52;
  if (c == '+')
    return 62;
  if (c == '/')
    return 63;
  return -1;
}

// Aborts on anything a correct encoder never emits: a length not a multiple of four, a data
// character after '=', or a character outside the alphabet.
std::string decode(std::string_view text) {
  if (text.size() % 4 != 0)
    std::abort();
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int padding = 0;
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=') {
        // Padding only at the end of the last group, at most two.
        if (!last || k < 2)
          std::abort();
        ++padding;
        // A zero for each '=' keeps the bytes at bits 16, 8 and 0: "Zg==" gives 0x66 alone.
        group <<= 6;
        continue;
      }
      if (padding > 0)
        std::abort();
      const int v = valueOf(c);
      if (v < 0)
        std::abort();
      group = group << 6 | static_cast<std::uint32_t>(v);
    }
    out += static_cast<char>(group >> 16 & 0xFF);
    // Two pads leave one byte, one pad leaves two.
    if (padding < 2)
      out += static_cast<char>(group >> 8 & 0xFF);
    if (padding < 1)
      out += static_cast<char>(group & 0xFF);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string encoded = brindlefetch::encodeBase64(input);
  // Length checked first: 4 input bytes must give (4 + 2) / 3 * 4 = 8 characters.
  if (encoded.size() != (size + 2) / 3 * 4)
    std::abort();
  if (decode(encoded) != input)
    std::abort();
  return 0;
}
