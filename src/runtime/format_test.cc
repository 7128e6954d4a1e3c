#include "runtime/format.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>

namespace brindlefetch {
namespace {

using namespace std::string_view_literals;

// Collects what formatTo puts, and how: "c" for a character, "s" for a
// string, so a test can tell a LF put as a character (which flushes a
// line-buffered stream) from one inside a string (which does not). Takes no
// more than kMostBytes: a formatter that starts over and over raises
// std::length_error instead of never ending the test.
class StringSink : public FormatSink {
 public:
  static constexpr std::size_t kMostBytes = std::size_t{1} << 20;

  void putChar(char c) override {
    take(1);
    text += c;
    calls += 'c';
  }
  void putString(std::string_view s) override {
    take(s.size());
    text += s;
    calls += 's';
  }
  std::string text;
  std::string calls;

 private:
  void take(std::size_t n) {
    if (n > kMostBytes - text.size())
      throw std::length_error("more than 1 MiB of output");
  }
};

std::string render(std::string_view format,
                   std::initializer_list<FormatValue> values) {
  StringSink sink;
  try {
    formatTo(sink, format, values);
  } catch (const std::length_error&) {
    return "(no end after 1 MiB: " + sink.text.substr(0, 40) + "...)";
  }
  return sink.text;
}

struct FormatCase {
  std::string_view format;
  std::initializer_list<FormatValue> values;
  std::string_view expected;
};

TEST(FormatTo, FlagsAndWidthInEitherOrder) {
  const FormatCase cases[] = {
      {"[%12-s]", {"abc"}, "[abc         ]"},
      {"[%-12s]", {"abc"}, "[abc         ]"},
      {"[%12s]", {"abc"}, "[         abc]"},
      {"[%3-s]", {"abcdef"}, "[abcdef]"},
      // The option rows of the help screen.
      {"--%12-s\t%s", {"host=<...>", "d"}, "--host=<...>  \td"},
      {"--%12-s\t%s", {"ua=<?>", "d"}, "--ua=<?>      \td"},
      {"--%12-s\t%s", {"output=<...>", "d"}, "--output=<...>\td"},
      {"--%12-s\t%s",
       {"a-label-longer-than-twelve", "d"},
       "--a-label-longer-than-twelve\td"},
      // Width digits may follow other flags; they still give the width.
      {"[%-+ #12s]", {"x"}, "[x           ]"},
      {"[%10-s]", {"x"}, "[x         ]"},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(c.expected, render(c.format, c.values));
  }
}

TEST(FormatTo, ValueKinds) {
  const FormatCase cases[] = {
      {"[%s]", {std::int32_t{0}}, "[0]"},
      {"[%s]", {std::int32_t{-42}}, "[-42]"},
      {"[%s]", {std::int32_t{42}}, "[42]"},
      {"[%s]", {std::int32_t{-2147483647 - 1}}, "[-2147483648]"},
      {"[%s]", {std::int32_t{2147483647}}, "[2147483647]"},
      {"[%6s]", {std::int32_t{-42}}, "[   -42]"},
      {"[%-6s]", {std::int32_t{-42}}, "[-42   ]"},
      {"[%-6s]", {std::int32_t{0}}, "[0     ]"},
      {"[%s]", {std::uint32_t{0}}, "[0]"},
      {"[%s]", {std::uint32_t{4294967295u}}, "[4294967295]"},
      {"[%4s]", {std::uint32_t{7}}, "[   7]"},
      {"[%-4s]", {std::uint32_t{7}}, "[7   ]"},
      {"[%s]", {std::uint32_t{1000}}, "[1000]"},
      // A character is one byte; the width plays no part.
      {"[%s]", {'x'}, "[x]"},
      {"[%5s]", {'x'}, "[x]"},
      {"[%-5s]", {'x'}, "[x]"},
      {"[%5s]", {'\n'}, "[\n]"},
      // Strings are bytes: NUL, CR, LF and bytes from 128 pass whole, and
      // the width counts bytes.
      {"[%4s]", {"\0\xff"sv}, "[  \0\xff]"sv},
      {"[%-4s]", {"\r\n"sv}, "[\r\n  ]"},
      {"[%12-s]",
       {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"sv},
       "[\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9]"},
      {"[%s]", {""}, "[]"},
      // A value is never read as a format.
      {"[%s]", {"100%s %-3s"}, "[100%s %-3s]"},
      {"[%3s]", {""}, "[   ]"},
      {"@retry %s / %s", {std::uint32_t{1}, std::uint32_t{3}}, "@retry 1 / 3"},
      {"%s %s", {"Brindle-Fetch", "1.00"}, "Brindle-Fetch 1.00"},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(c.expected, render(c.format, c.values));
  }
}

TEST(FormatTo, ValuesBeyondTheFormatArePlain) {
  const FormatCase cases[] = {
      {"", {}, ""},
      {"", {"abc"}, "abc"},
      {"", {"a", 'b', std::int32_t{-3}, std::uint32_t{4}}, "ab-34"},
      {"plain text", {}, "plain text"},
      {"x%sy", {"1", "2", "3"}, "x1y23"},
      // The width of the last item is not carried over to the rest.
      {"%4s", {"a", "b"}, "   ab"},
      {"%-4s|", {std::int32_t{1}, std::int32_t{22}}, "1   |22"},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(c.expected, render(c.format, c.values));
  }
}

// A format that ends inside an item: the item ends with the text, takes its
// value with what was read of it, and the rendering goes on from there.
TEST(FormatTo, FormatEndingInsideAnItem) {
  const FormatCase cases[] = {
      {"abc%-12", {"x"}, "abcx           "}, {"abc%-12", {}, "abc"},
      {"abc%", {"x", "y"}, "abcxy"},         {"%3", {"ab"}, " ab"},
      {"[%s] %.", {"a", "b"}, "[a] b"},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(c.expected, render(c.format, c.values));
  }
}

TEST(FormatTo, LongStringsWhole) {
  const std::string big(100000, 'q');
  EXPECT_EQ(big, render("%12-s", {big}));
  EXPECT_EQ(big, render("", {big}));
  EXPECT_EQ("[" + big + "]", render("[%s]", {big}));
}

TEST(FormatTo, StringsArePutAsStringsAndCharactersAsCharacters) {
  // A LF inside a string value must arrive through putString, and a
  // character value through putChar: the stream flushes on the latter only.
  StringSink sink;
  formatTo(sink, "a%s", {"x\ny", '\n'});
  EXPECT_EQ(
      "a"
      "x\ny"
      "\n",
      sink.text);
  EXPECT_EQ("ssc", sink.calls);
}

}  // namespace
}  // namespace brindlefetch
