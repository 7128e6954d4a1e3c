// Fuzzes formatTo with formats of the kind the program writes: text between
// items "%s", "%N-s" and "%-Ns", and four values (byte strings and numbers)
// chosen by the input's bytes. Whatever the input, the text between items
// comes out unchanged, each value comes out in its turn padded with blanks on
// the right to max(width, length), and the values left over after the last
// item follow as they are.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/format.h"

namespace {

class StringSink : public brindlefetch::FormatSink {
 public:
  void putChar(char c) override { text += c; }
  void putString(std::string_view s) override { text += s; }
  std::string text;
};

// Hands out the input's bytes one by one, then zeros.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size)
      : data_(data), size_(size) {}
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  // Up to `most` bytes as they come.
  std::string_view bytes(std::size_t most) {
    const std::size_t n = std::min(most, size_ - at_);
    const std::string_view s(reinterpret_cast<const char*>(data_ + at_), n);
    at_ += n;
    return s;
  }
  bool empty() const { return at_ >= size_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

constexpr int kValues = 4;

// One value, and the text it stands for.
struct Value {
  std::string bytes;  // kept alive for the FormatValue that views it
  std::int64_t signedValue = 0;
  std::uint64_t unsignedValue = 0;
  int kind = 0;  // 0 bytes, 1 signed, 2 unsigned
  std::string text;

  brindlefetch::FormatValue formatValue() const {
    if (kind == 1)
      return brindlefetch::FormatValue(signedValue);
    if (kind == 2)
      return brindlefetch::FormatValue(unsignedValue);
    return brindlefetch::FormatValue(std::string_view(bytes));
  }
};

Value makeValue(Input& in) {
  Value v;
  v.kind = in.byte() % 3;
  if (v.kind == 0) {
    v.bytes = std::string(in.bytes(in.byte() % 40));
    v.text = v.bytes;
  } else {
    std::uint64_t raw = 0;
    for (int i = 0; i < 8; ++i) raw = raw << 8 | in.byte();
    if (v.kind == 1) {
      std::memcpy(&v.signedValue, &raw, sizeof raw);
      v.text = std::to_string(v.signedValue);
    } else {
      v.unsignedValue = raw;
      v.text = std::to_string(v.unsignedValue);
    }
  }
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  Input in(data, size);
  Value values[kValues];
  for (Value& v : values) v = makeValue(in);

  // Up to kValues items, each after a piece of text without "%".
  std::string format;
  std::string expected;
  int items = 0;
  while (items < kValues && !in.empty()) {
    std::string text(in.bytes(in.byte() % 16));
    for (char& c : text) {
      if (c == '%')
        c = '_';
    }
    format += text;
    expected += text;
    const std::uint8_t shape = in.byte();
    if (shape % 4 == 3)
      break;  // text alone ends the format
    const int width = in.byte() % 64 + 1;
    if (shape % 4 == 0) {
      format += "%s";
    } else if (shape % 4 == 1) {
      format += "%" + std::to_string(width) + "-s";
    } else {
      format += "%-" + std::to_string(width) + "s";
    }
    const std::string& text0 = values[items].text;
    expected += text0;
    if (shape % 4 != 0 && text0.size() < static_cast<std::size_t>(width))
      expected.append(static_cast<std::size_t>(width) - text0.size(), ' ');
    ++items;
  }
  for (int i = items; i < kValues; ++i) expected += values[i].text;

  StringSink sink;
  brindlefetch::formatTo(sink, format,
                         {values[0].formatValue(), values[1].formatValue(),
                          values[2].formatValue(), values[3].formatValue()});
  if (sink.text != expected)
    std::abort();
  return 0;
}
