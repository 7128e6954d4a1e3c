/*
 * Expands a printf-like format into a FormatSink: literal runs go out through putString, each "%"
 * item is read by parseSpec into a Spec and filled with the next value by render, and putPadded
 * adds spaces up to a width. Values left when the format ends are rendered in turn, unpadded;
 * items with no value left produce nothing.
 */
#include "runtime/format.h"

#include <algorithm>
#include <charconv>
#include <cstddef>

namespace brindlefetch {
namespace {

// The conversion letter is recorded, but render chooses output by the value's kind alone, so "%d"
// and "%s" render alike.
struct Spec {
  int width = 0;
  bool leftAlign = false;
  char conversion = 's';
};

void putPadded(FormatSink& sink, std::string_view text, const Spec& spec) {
  const std::size_t width = static_cast<std::size_t>(spec.width);
  // Width 5 with text "42" gives a fill of 3, so "   42", or "42   " when left-aligned; text at or
  // past the width gets no fill.
  const std::size_t fill = width > text.size() ? width - text.size() : 0;
  if (!spec.leftAlign) {
    for (std::size_t i = 0; i < fill; ++i) sink.putChar(' ');
  }
  sink.putString(text);
  if (spec.leftAlign) {
    for (std::size_t i = 0; i < fill; ++i) sink.putChar(' ');
  }
}

void render(FormatSink& sink, const FormatValue& value, const Spec& spec) {
  char digits[24];
  switch (value.kind()) {
    case FormatValue::Kind::kBytes:
      putPadded(sink, value.bytes(), spec);
      return;
    case FormatValue::Kind::kChar:
      sink.putChar(value.character());  // a character ignores the width
      return;
    case FormatValue::Kind::kSigned: {
      auto r =
          std::to_chars(digits, digits + sizeof digits, value.signedValue());
      putPadded(sink, std::string_view(digits, r.ptr - digits), spec);
      return;
    }
    case FormatValue::Kind::kUnsigned: {
      auto r =
          std::to_chars(digits, digits + sizeof digits, value.unsignedValue());
      putPadded(sink, std::string_view(digits, r.ptr - digits), spec);
      return;
    }
  }
}

// Reads one item after its "%" and returns the index behind it. Flags and
// width may come in any order: "%12-s" means width 12, left-aligned.
std::size_t parseSpec(std::string_view format, std::size_t i, Spec* spec) {
  for (; i < format.size(); ++i) {
    const char c = format[i];
    if (c == '-') {
      spec->leftAlign = true;
    } else if (c == '+' || c == '#' || c == '0' || c == ' ') {
      // Accepted; no rendering of the program's uses depends on them.
    } else if (c >= '1' && c <= '9') {
      int width = 0;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        // Clamped at each digit so a long run cannot overflow int: "%99999s" gets width 32767.
        width = std::min(width * 10 + (format[i] - '0'), 32767);
        ++i;
      }
      spec->width = width;
      // Steps back onto the last digit because the for loop's ++i moves past it: in "%12s" the
      // scan stops on 's', returns to '2', then the loop reads 's' as the conversion.
      --i;
    } else if (c == '.') {
      // A precision is never given by the program; its digits are skipped.
      while (i + 1 < format.size() && format[i + 1] >= '0' &&
             format[i + 1] <= '9') {
        ++i;
      }
    } else {
      spec->conversion = c;
      return i + 1;
    }
  }
  // A format ending inside an item, such as "%12", returns its end, and formatTo still renders the
  // next value with that spec.
  return i;
}

}  // namespace

void formatTo(FormatSink& sink, std::string_view format,
              std::initializer_list<FormatValue> values) {
  const FormatValue* next = values.begin();
  std::size_t i = 0;
  for (;;) {
    const std::size_t percent = format.find('%', i);
    const std::size_t end =
        percent == std::string_view::npos ? format.size() : percent;
    if (end > i)
      sink.putString(format.substr(i, end - i));
    if (percent == std::string_view::npos) {
      // writeLine passes an empty format, so all its values arrive here: {"a", 'b', -1} gives
      // "ab-1".
      for (; next != values.end(); ++next) render(sink, *next, Spec{});
      return;
    }
    Spec spec;
    i = parseSpec(format, percent + 1, &spec);
    if (next != values.end())
      render(sink, *next++, spec);
  }
}

}  // namespace brindlefetch
