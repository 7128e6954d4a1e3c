#include "os/command_line.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace brindlefetch {
namespace {

// A line for a failure's trace: ASCII as it is, other units as \x{....}.
std::string show(std::u16string_view text) {
  std::string out;
  for (const char16_t c : text) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\x{%04X}", static_cast<unsigned>(c));
      out += buf;
    }
  }
  return out;
}

std::vector<std::u16string> split(std::u16string_view line) {
  std::vector<std::u16string> texts;
  for (const SpelledArgument& arg : spellArguments(line)) {
    texts.push_back(spelledText(arg));
  }
  return texts;
}

// `line` with the characters that spell bytes [offset, offset + length) of
// argument `argument` overwritten by blanks, as the process's line is.
std::u16string blanked(std::u16string line, std::size_t argument,
                       std::size_t offset, std::size_t length) {
  const std::vector<SpelledArgument> args = spellArguments(line);
  for (const LineSpan& span :
       spellingOfBytes(args.at(argument), offset, length)) {
    for (std::size_t k = span.begin; k < span.end; ++k) line[k] = u' ';
  }
  return line;
}

TEST(CommandLineSplit, Arguments) {
  struct Case {
    std::u16string_view line;
    std::vector<std::u16string> args;
  };
  const Case cases[] = {
      {u"bf a b", {u"bf", u"a", u"b"}},
      // Spaces and tabs alike separate; blanks at the end start nothing.
      {u"bf\ta \t b  ", {u"bf", u"a", u"b"}},
      {uR"(bf "a b" c)", {u"bf", u"a b", u"c"}},
      {u"bf \"a\tb\"", {u"bf", u"a\tb"}},
      {uR"(bf a"b c"d)", {u"bf", u"ab cd"}},
      {uR"(bf "a b)", {u"bf", u"a b"}},
      // Empty arguments, also the last one.
      {uR"(bf "" x "")", {u"bf", u"", u"x", u""}},
      {uR"(bf ""a)", {u"bf", u"a"}},
      // Backslashes are themselves unless a quote follows them.
      {uR"(bf a\b\\c)", {u"bf", uR"(a\b\\c)"}},
      {uR"(bf a\ b\)", {u"bf", uR"(a\)", uR"(b\)"}},
      {uR"(bf \"a)", {u"bf", uR"("a)"}},
      {uR"(bf \\"a b")", {u"bf", uR"(\a b)"}},
      {uR"(bf \\\"a)", {u"bf", uR"(\"a)"}},
      {uR"(bf \\\\"a b")", {u"bf", uR"(\\a b)"}},
      {uR"(bf "a\" b")", {u"bf", uR"(a" b)"}},
      // Backslashes right after a quote are counted afresh.
      {uR"(bf \"\")", {u"bf", uR"("")"}},
      {uR"(bf "a\"\\"b c)", {u"bf", uR"(a"\b)", u"c"}},
      {uR"(bf \\"\\")", {u"bf", uR"(\\)"}},
      {uR"(bf \\\"\\\"x)", {u"bf", uR"(\"\"x)"}},
      // A third quote in a row is a literal one, and ends the grouping.
      {uR"(bf """)", {u"bf", uR"(")"}},
      {uR"(bf """a b""")", {u"bf", uR"("a)", uR"(b")"}},
      {uR"(bf "a""b c")", {u"bf", uR"(a"b)", u"c"}},
      {uR"(bf """"a b")", {u"bf", uR"("a b)"}},
      // Text outside ASCII, surrogate pairs and lone surrogates: unit by
      // unit, never a separator.
      {u"bf \u00E4\u20AC \xD834\xDD1E \xDC00\xD800",
       {u"bf", u"\u00E4\u20AC", u"\xD834\xDD1E", u"\xDC00\xD800"}},
      // The program's name: a quote at the start groups up to the next one;
      // otherwise it runs to the next blank, quotes and backslashes as
      // they stand.
      {uR"("C:\Program Files\bf.exe" x)",
       {uR"(C:\Program Files\bf.exe)", u"x"}},
      {uR"("a b"c d)", {u"a b", u"c", u"d"}},
      {uR"("bf x)", {u"bf x"}},
      {uR"(C:\a\"b c".exe x)", {uR"(C:\a\"b)", u"c.exe x"}},
      {uR"(b""f\\" x)", {uR"(b""f\\")", u"x"}},
      {u" bf x", {u"", u"bf", u"x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(show(c.line));
    EXPECT_EQ(c.args, split(c.line));
  }
}

TEST(CommandLineSpelling, BlankedBytes) {
  struct Case {
    std::u16string_view line;
    std::size_t argument, offset, length;
    std::u16string_view want;
  };
  const Case cases[] = {
      {u"bf --pass=secret x", 1, 7, 6, u"bf --pass=       x"},
      {u"bf x", 0, 0, 2, u"   x"},
      {u"bf abcdef", 1, 2, 2, u"bf ab  ef"},
      // The quotes that only group stay.
      {uR"(bf "--pass=a b" x)", 1, 7, 3, uR"(bf "--pass=   " x)"},
      {uR"("b f" x)", 0, 2, 1, uR"("b  " x)"},
      // An escaped quote goes with its backslash, a backslash of an escaped
      // pair with both.
      {uR"(bf "--pass=s3cr\"et x")", 1, 7, 7, uR"(bf "--pass=         x")"},
      {uR"(bf a\"b)", 1, 1, 1, uR"(bf a  b)"},
      {uR"(bf a\\\\"b")", 1, 1, 1, uR"(bf a  \\"b")"},
      {uR"(bf a\\\\"b")", 1, 2, 2, uR"(bf a\\  " ")"},
      {uR"(bf a\\\"b)", 1, 2, 1, uR"(bf a\\  b)"},
      // Backslashes after a quote spell their own characters: here a
      // literal quote (4-5), then one backslash (6-7) and a quote that
      // groups (8).
      {uR"(bf a\"\\"b")", 1, 1, 2, uR"(bf a    "b")"},
      {uR"(bf a\"\\"b")", 1, 3, 1, uR"(bf a\"\\" ")"},
      // A backslash before no quote is one character, so is a trailing one.
      {uR"(bf a\\b)", 1, 1, 1, uR"(bf a \b)"},
      {uR"(bf ab\)", 1, 2, 1, uR"(bf ab )"},
      // A literal quote made of three is spelled by the third alone.
      {uR"(bf """x)", 1, 0, 1, uR"(bf "" x)"},
      {uR"(bf """x)", 1, 1, 1, uR"(bf """ )"},
      // Bytes of UTF-8: a character goes whole when any of its bytes is
      // asked for, a surrogate pair with both halves. a = 1 byte, U+00E4 =
      // 2, U+20AC = 3, U+1D11E = 4 (a pair).
      {u"bf \u00E4\u20AC\xD834\xDD1Ez", 1, 1, 1, u"bf  \u20AC\xD834\xDD1Ez"},
      {u"bf \u00E4\u20AC\xD834\xDD1Ez", 1, 4, 2, u"bf \u00E4   z"},
      {u"bf \u00E4\u20AC\xD834\xDD1Ez", 1, 8, 1, u"bf \u00E4\u20AC  z"},
      {u"bf \u00E4\u20AC\xD834\xDD1Ez", 1, 9, 1,
       u"bf \u00E4\u20AC\xD834\xDD1E "},
      // A lone surrogate, first or second half, is U+FFFD: 3 bytes. Bytes:
      // a 0, D800 1-3, b 4, DC00 5-7, c 8, the pair 9-12, DD1E 13-15, d 16.
      {u"bf a\xD800"
       u"b\xDC00"
       u"c\xD834\xDD1E\xDD1E"
       u"d",
       1, 4, 1,
       u"bf a\xD800 \xDC00"
       u"c\xD834\xDD1E\xDD1E"
       u"d"},
      {u"bf a\xD800"
       u"b\xDC00"
       u"c\xD834\xDD1E\xDD1E"
       u"d",
       1, 5, 3,
       u"bf a\xD800"
       u"b c\xD834\xDD1E\xDD1E"
       u"d"},
      {u"bf a\xD800"
       u"b\xDC00"
       u"c\xD834\xDD1E\xDD1E"
       u"d",
       1, 13, 1,
       u"bf a\xD800"
       u"b\xDC00"
       u"c\xD834\xDD1E d"},
      {u"bf a\xD800"
       u"b\xDC00"
       u"c\xD834\xDD1E\xDD1E"
       u"d",
       1, 16, 1,
       u"bf a\xD800"
       u"b\xDC00"
       u"c\xD834\xDD1E\xDD1E "},
      {u"bf \xDC00"
       u"a",
       1, 3, 1, u"bf \xDC00 "},
      // Nothing asked, or nothing there.
      {u"bf secret", 1, 2, 0, u"bf secret"},
      {u"bf \u00E4", 1, 1, 0, u"bf \u00E4"},
      {u"bf ab", 1, 2, 3, u"bf ab"},
      {u"bf ab", 1, 1, 5, u"bf a "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(show(c.line) + " argument " + std::to_string(c.argument) +
                 " bytes " + std::to_string(c.offset) + "+" +
                 std::to_string(c.length));
    EXPECT_EQ(c.want,
              blanked(std::u16string(c.line), c.argument, c.offset, c.length));
  }
}

TEST(CommandLineSpelling, Utf8Size) {
  struct Case {
    char16_t c, next;
    std::size_t size;
  };
  const Case cases[] = {
      {u'a', u'\0', 1},    {0x7F, u'\0', 1},    {0x80, u'\0', 2},
      {0x7FF, u'\0', 2},   {0x800, u'\0', 3},   {0xD7FF, u'\0', 3},
      {0xD800, 0xDC00, 4}, {0xDBFF, 0xDFFF, 4}, {0xD800, u'a', 3},
      {0xD800, 0xD800, 3}, {0xD800, 0xE000, 3}, {0xDC00, u'a', 0},
      {0xDFFF, u'\0', 0},  {0xE000, u'\0', 3},  {0xFFFF, u'\0', 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.c) + " " + std::to_string(c.next));
    EXPECT_EQ(c.size, utf8Size(c.c, c.next));
  }
}

}  // namespace
}  // namespace brindlefetch
