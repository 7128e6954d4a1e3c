// Fuzzes formatTo: the input's first part is the format, the rest the values
// (strings, characters and numbers, chosen by the input's bytes).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "runtime/format.h"

namespace {

class StringSink : public brindlefetch::FormatSink {
 public:
  void putChar(char c) override { text += c; }
  void putString(std::string_view s) override { text += s; }
  std::string text;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = input.find('\0');
  const std::string_view format = input.substr(0, cut);
  const std::string_view rest = cut == std::string_view::npos
                                    ? std::string_view()
                                    : input.substr(cut + 1);

  const std::string_view text = rest.substr(0, rest.size() / 2);
  const std::string numberBytes(rest.substr(rest.size() / 2));
  std::int32_t number = 0;
  std::memcpy(&number, numberBytes.c_str(),
              std::min(sizeof number, numberBytes.size()));
  std::uint32_t unsignedNumber = 0;
  std::memcpy(&unsignedNumber, &number, sizeof number);
  const char c = rest.empty() ? 'x' : rest.back();

  StringSink sink;
  brindlefetch::formatTo(sink, format,
                         {text, c, number, unsignedNumber, std::string_view()});

  // A format without items is copied whole; the values follow it plainly.
  if (format.find('%') == std::string_view::npos) {
    std::string expected(format);
    expected += text;
    expected += c;
    expected += std::to_string(number);
    expected += std::to_string(unsignedNumber);
    if (sink.text != expected)
      std::abort();
  }
  return 0;
}
