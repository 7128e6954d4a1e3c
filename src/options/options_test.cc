#include "options/options.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "runtime/failure.h"

namespace brindlefetch {
namespace {

using Args = std::vector<std::string>;

// The arguments as one line for failure traces, with control bytes and bytes
// above 127 shown as \xNN so a CR or a lone 0xA0 is visible.
std::string joinArgs(const Args& args) {
  std::string out;
  for (const std::string& arg : args) {
    out += out.empty() ? "[" : " [";
    for (const char c : arg) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x20 || byte >= 0x7F) {
        char hex[5];
        std::snprintf(hex, sizeof hex, "\\x%02X", byte);
        out += hex;
      } else {
        out += c;
      }
    }
    out += "]";
  }
  return out;
}

void expectSameFields(const Options& want, const Options& got) {
  EXPECT_EQ(want.host, got.host);
  EXPECT_EQ(want.path, got.path);
  EXPECT_EQ(want.port, got.port);
  EXPECT_EQ(want.user, got.user);
  EXPECT_EQ(want.pass, got.pass);
  EXPECT_EQ(want.ua, got.ua);
  EXPECT_EQ(want.lang, got.lang);
  EXPECT_EQ(want.s_head, got.s_head);
  EXPECT_EQ(want.s_body, got.s_body);
  EXPECT_EQ(want.f_head, got.f_head);
  EXPECT_EQ(want.f_body, got.f_body);
  EXPECT_EQ(want.output, got.output);
  EXPECT_EQ(want.retry, got.retry);
  EXPECT_EQ(want.wait, got.wait);
  EXPECT_EQ(want.size, got.size);
  EXPECT_EQ(want.buf, got.buf);
}

struct Accepted {
  Args args;
  Options want;  // every field not named keeps its default
};

void expectAccepted(const Accepted& c) {
  SCOPED_TRACE(joinArgs(c.args));
  Options o;
  try {
    o.parse(c.args);
  } catch (const Throwable& e) {
    ADD_FAILURE() << "parse failed: " << e.message();
    return;
  }
  expectSameFields(c.want, o);
}

enum class Kind { kException, kConvError };

struct Rejected {
  Args args;
  Kind kind;
  std::string message;
};

// The exact type matters: ConvError and Exception are separate families and
// the report line names the type.
void expectRejected(const Rejected& c) {
  SCOPED_TRACE(joinArgs(c.args));
  Options o;
  try {
    o.parse(c.args);
  } catch (const Throwable& e) {
    if (c.kind == Kind::kException) {
      EXPECT_EQ(typeid(Exception), typeid(e)) << e.qualifiedName();
    } else {
      EXPECT_EQ(typeid(ConvError), typeid(e)) << e.qualifiedName();
    }
    EXPECT_EQ(c.message, e.message());
    return;
  }
  ADD_FAILURE() << "parse accepted the arguments";
}

// The full ConvError text for value X and type T, written out once here so
// the tables below can name just X and T.
std::string conv(const std::string& x, const std::string& t) {
  return "conversion Can't convert value `" + x + "' of type const(char)[] " +
         "to type " + t;
}

TEST(OptionsParse, Defaults) {
  Options o;
  o.parse({"bf", "--host=h"});
  expectSameFields(Options{.host = "h",
                           .path = "/",
                           .port = 80,
                           .user = std::nullopt,
                           .pass = std::nullopt,
                           .ua = std::nullopt,
                           .lang = std::nullopt,
                           .s_head = false,
                           .s_body = false,
                           .f_head = false,
                           .f_body = false,
                           .output = std::nullopt,
                           .retry = 0,
                           .wait = 500,
                           .size = 0,
                           .buf = 1024},
                   o);
}

TEST(OptionsParse, MatchingAndValues) {
  const Accepted cases[] = {
      {{"bf", "--host=example", "--path=/a"},
       {.host = "example", .path = "/a"}},
      {{"bf", "--host", "example"}, {.host = "example"}},
      {{"bf", "-host=example"}, {.host = "example"}},
      {{"bf", "--host=a=b"}, {.host = "a=b"}},
      {{"bf", "--host==x"}, {.host = "=x"}},
      {{"bf", "--host=x", "--host=y"}, {.host = "y"}},
      {{"bf", "--host", "x", "--host", "y"}, {.host = "y"}},
      // A value taken from the next argument may look like anything.
      {{"bf", "--host", "--path=/a"}, {.host = "--path=/a"}},
      {{"bf", "--host", "--host", "x"}, {.host = "--host"}},
      {{"bf", "--host=x", "--ua", "--bogus"}, {.host = "x", .ua = "--bogus"}},
      {{"bf", "--host", "-"}, {.host = "-"}},
      // What a scan takes is gone for the scans after it: the value of a
      // later option is then the next argument left.
      {{"bf", "--port", "--host=h", "81"}, {.host = "h", .port = 81}},
      {{"bf", "--path", "--host=h", "/p"}, {.host = "h", .path = "/p"}},
      {{"bf", "--path", "--port=1", "--host=h"},
       {.host = "h", .path = "--port=1"}},
      {{"bf", "--host", "--s_head"}, {.host = "--s_head"}},
      // A flag's second occurrence, left by its scan, may be a later option's
      // value.
      {{"bf", "--host=h", "--s_head", "--output", "--s_head"},
       {.host = "h", .s_head = true, .output = "--s_head"}},
      {{"bf", "--host=x", "foo", "bar"}, {.host = "x"}},
      {{"bf", "foo", "", "--host=x", ""}, {.host = "x"}},
      {{"bf", "--s_head", "--host=x"}, {.host = "x", .s_head = true}},
      {{"bf", "--host=x", "--s_head=false"}, {.host = "x", .s_head = true}},
      {{"bf", "--host=x", "--s_head", "true"}, {.host = "x", .s_head = true}},
      {{"bf", "--host=x", "-s_body="}, {.host = "x", .s_body = true}},
      {{"bf", "--host=x", "--s_head", "--s_body", "--f_head", "--f_body",
        "--output=o"},
       {.host = "x",
        .s_head = true,
        .s_body = true,
        .f_head = true,
        .f_body = true,
        .output = "o"}},
      {{"bf", "--host=x", "--f_head", "--output", "out.txt"},
       {.host = "x", .f_head = true, .output = "out.txt"}},
      {{"bf", "--buf=1", "--size=2", "--wait=3", "--retry=4", "--output=o",
        "--lang=l", "--ua=u", "--pass=p", "--user=n", "--port=5", "--path=/p",
        "--host=h"},
       {.host = "h",
        .path = "/p",
        .port = 5,
        .user = "n",
        .pass = "p",
        .ua = "u",
        .lang = "l",
        .output = "o",
        .retry = 4,
        .wait = 3,
        .size = 2,
        .buf = 1}},
      // Text is taken byte for byte: case, spaces and non-ASCII bytes stay.
      {{"bf", "--host", "H\xC3\xA9.Example", "--user", " a b ", "--pass",
        "\xFF"},
       {.host = "H\xC3\xA9.Example", .user = " a b ", .pass = "\xFF"}},
  };
  for (const Accepted& c : cases) expectAccepted(c);
}

// An empty text is present: it is not the default and not absent.
TEST(OptionsParse, PresentEmptyDiffersFromAbsent) {
  const Accepted cases[] = {
      {{"bf", "--host="}, {.host = ""}},
      {{"bf", "--host", ""}, {.host = ""}},
      {{"bf", "--host=x", "--path="}, {.host = "x", .path = ""}},
      {{"bf", "--host=x", "--user=", "--pass="},
       {.host = "x", .user = "", .pass = ""}},
      {{"bf", "--host=x", "--ua=", "--lang="},
       {.host = "x", .ua = "", .lang = ""}},
      {{"bf", "--host=x", "--f_body", "--output="},
       {.host = "x", .f_body = true, .output = ""}},
      {{"bf", "--host=x", "--f_head", "--output", ""},
       {.host = "x", .f_head = true, .output = ""}},
  };
  for (const Accepted& c : cases) expectAccepted(c);
}

TEST(OptionsParse, Numbers) {
  const Accepted cases[] = {
      {{"bf", "--host=x", "--port=65535"}, {.host = "x", .port = 65535}},
      {{"bf", "--host=x", "--port=0080"}, {.host = "x", .port = 80}},
      {{"bf", "--host=x", "--port=0"}, {.host = "x", .port = 0}},
      {{"bf", "--host=x", "--port", "00000000000000065535"},
       {.host = "x", .port = 65535}},
      {{"bf", "--host=x", "--port=1", "--port=2"}, {.host = "x", .port = 2}},
      {{"bf", "--host=x", "--retry=4294967295"},
       {.host = "x", .retry = 4294967295u}},
      {{"bf", "--host=x", "--size=4294967295", "--buf=0000004294967295"},
       {.host = "x", .size = 4294967295u, .buf = 4294967295u}},
      {{"bf", "--host=x", "--buf=0"}, {.host = "x", .buf = 0}},
      {{"bf", "--host=x", "--wait=-5"}, {.host = "x", .wait = -5}},
      {{"bf", "--host=x", "--wait=+5"}, {.host = "x", .wait = 5}},
      {{"bf", "--host=x", "--wait=-0"}, {.host = "x", .wait = 0}},
      {{"bf", "--host=x", "--wait=007"}, {.host = "x", .wait = 7}},
      {{"bf", "--host=x", "--wait=-9223372036854775808"},
       {.host = "x", .wait = INT64_MIN}},
      {{"bf", "--host=x", "--wait=9223372036854775807"},
       {.host = "x", .wait = INT64_MAX}},
      {{"bf", "--host=x", "--wait", "+000009223372036854775807"},
       {.host = "x", .wait = INT64_MAX}},
  };
  for (const Accepted& c : cases) expectAccepted(c);
}

TEST(OptionsParse, Failures) {
  const Rejected cases[] = {
      {{"bf"}, Kind::kException, "options --host=?"},
      {{"bf", "foo"}, Kind::kException, "options --host=?"},
      {{"bf", "-host", "example"},
       Kind::kException,
       "Unrecognized option -host"},
      {{"bf", "--HOST=example"},
       Kind::kException,
       "Unrecognized option --HOST=example"},
      {{"bf", "--host=x", "--Host=y"},
       Kind::kException,
       "Unrecognized option --Host=y"},
      {{"bf", "--host=x", "--hostx=1"},
       Kind::kException,
       "Unrecognized option --hostx=1"},
      {{"bf", "--host=x", "---host=y"},
       Kind::kException,
       "Unrecognized option ---host=y"},
      {{"bf", "--host=x", "--=y"},
       Kind::kException,
       "Unrecognized option --=y"},
      {{"bf", "--host=x", "-=y"}, Kind::kException, "Unrecognized option -=y"},
      {{"bf", "--host=x", "-"}, Kind::kException, "Unrecognized option -"},
      {{"bf", "-", "--host=x"}, Kind::kException, "Unrecognized option -"},
      {{"bf", "--host=x", "-s_head"},
       Kind::kException,
       "Unrecognized option -s_head"},
      // A flag's scan ends at its first occurrence.
      {{"bf", "--host=x", "--s_head", "--s_head"},
       Kind::kException,
       "Unrecognized option --s_head"},
      {{"bf", "--host=x", "--s_body=1", "--s_head", "--s_body=2"},
       Kind::kException,
       "Unrecognized option --s_body=2"},
      {{"bf", "--port=80", "--port=abc", "--host=x"},
       Kind::kConvError,
       conv("abc", "ushort")},
      {{"bf", "--host=x", "--path"},
       Kind::kException,
       "options --path=? (value missing)"},
      // The scan for host runs first and takes --host=x away from behind
      // --path.
      {{"bf", "--path", "--host=x"},
       Kind::kException,
       "options --path=? (value missing)"},
      {{"bf", "--host"}, Kind::kException, "options --host=? (value missing)"},
      {{"bf", "--host=x", "--buf"},
       Kind::kException,
       "options --buf=? (value missing)"},
      {{"bf", "--host=x", "--output"},
       Kind::kException,
       "options --output=? (value missing)"},
      {{"bf", "--f_body", "--host=x"}, Kind::kException, "options --output=?"},
      {{"bf", "--host=x", "--f_head"}, Kind::kException, "options --output=?"},
      {{"bf", "--f_body"}, Kind::kException, "options --host=?"},
      {{"bf", "--output=o"}, Kind::kException, "options --host=?"},
      {{"bf", "--host=x", "--f_body", "--output"},
       Kind::kException,
       "options --output=? (value missing)"},
  };
  for (const Rejected& c : cases) expectRejected(c);
}

TEST(OptionsParse, EmptyVector) {
  Options o;
  try {
    o.parse({});
  } catch (const Throwable& e) {
    EXPECT_EQ(typeid(Exception), typeid(e)) << e.qualifiedName();
    const std::string& m = e.message();
    // The front names the place in the parser's source: "options.cc(<line>): ".
    const std::string tail =
        "): Invalid arguments string passed: program name missing";
    ASSERT_GT(m.size(), tail.size());
    EXPECT_EQ(tail, m.substr(m.size() - tail.size())) << m;
    EXPECT_EQ(0u, m.rfind("options.cc(", 0)) << m;
    return;
  }
  ADD_FAILURE() << "parse accepted an empty vector";
}

TEST(OptionsParse, DoubleDash) {
  const Accepted accepted[] = {
      {{"bf", "--host=x", "--", "--bogus"}, {.host = "x"}},
      {{"bf", "--host=x", "--", "--path=/y", "-"}, {.host = "x"}},
      {{"bf", "--host=x", "--", "--s_head"}, {.host = "x"}},
      // A "--" taken as a value is gone and ends nothing.
      {{"bf", "--host", "--", "--path=/x"}, {.host = "--", .path = "/x"}},
      {{"bf", "--host", "--", "--path=/x", "--", "--ua=u"},
       {.host = "--", .path = "/x"}},
      {{"bf", "--host=--", "--path=/x"}, {.host = "--", .path = "/x"}},
      {{"bf", "--host=x", "--", "--", "-z"}, {.host = "x"}},
      // The scan that takes "--" as a value goes on past it.
      {{"bf", "--host", "--", "--host=y"}, {.host = "y"}},
      {{"bf", "--host=h", "--path", "--"}, {.host = "h", .path = "--"}},
  };
  for (const Accepted& c : accepted) expectAccepted(c);

  const Rejected rejected[] = {
      {{"bf", "--", "--host=x"}, Kind::kException, "options --host=?"},
      {{"bf", "--host=x", "-z", "--"},
       Kind::kException,
       "Unrecognized option -z"},
      // The host scan stops at "--"; the path scan then takes "--" as its
      // value, which leaves --host=x unscanned in front of the end.
      {{"bf", "--path", "--", "--host=x"},
       Kind::kException,
       "Unrecognized option --host=x"},
      // Nor does it end the search for unrecognized options.
      {{"bf", "--host", "--", "--bogus"},
       Kind::kException,
       "Unrecognized option --bogus"},
  };
  for (const Rejected& c : rejected) expectRejected(c);
}

// Only arguments that begin with "-" are split, at TAB, LF, VT, FF, CR and
// SPACE; the program name is split too.
TEST(OptionsParse, WhitespaceSplitting) {
  const Accepted cases[] = {
      {{"bf", "--host=x", "--ua=My Agent"}, {.host = "x", .ua = "My"}},
      {{"bf", "--host=x", "--ua", "My Agent"}, {.host = "x", .ua = "My Agent"}},
      {{"bf", "--host=a\tb"}, {.host = "a"}},
      {{"bf", "--host=a\nb"}, {.host = "a"}},
      {{"bf", "--host=a\vb"}, {.host = "a"}},
      {{"bf", "--host=a\fb"}, {.host = "a"}},
      {{"bf", "--host=a\rb"}, {.host = "a"}},
      {{"bf", "--host=a b"}, {.host = "a"}},
      {{"bf", "--host=a \t\r\n\v\f b", "--path=/p"},
       {.host = "a", .path = "/p"}},
      {{"bf", "--host=a "}, {.host = "a"}},
      // The lone word "--host=" is a present, empty value.
      {{"bf", "--host= "}, {.host = ""}},
      {{"bf", "--host x"}, {.host = "x"}},
      {{"bf", "--host=x --s_head  --port=81"},
       {.host = "x", .port = 81, .s_head = true}},
      // Scanning goes on behind the inserted words.
      {{"bf", "--host=a b", "--path=/p q", "--ua=u v"},
       {.host = "a", .path = "/p", .ua = "u"}},
      // Splitting comes before the scans: the value is the first word.
      {{"bf", "--host", "-a b"}, {.host = "-a"}},
      {{"bf", "--host=x", "-- --bogus"}, {.host = "x"}},
      {{"bf", "--host=x", "--", "- z"}, {.host = "x"}},
      {{"bf", "--host=x", "--port=8 0"}, {.host = "x", .port = 8}},
      {{"-bf --host=x"}, {.host = "x"}},
      {{"-bf\t--host=x", "--path=/p"}, {.host = "x", .path = "/p"}},
      // Bytes above 127 never count as whitespace, whatever they mean in
      // some character set (NEL, NO-BREAK SPACE, IDEOGRAPHIC SPACE).
      {{"bf", "--host=a\x85z"}, {.host = "a\x85z"}},
      {{"bf", "--host=a\xA0z"}, {.host = "a\xA0z"}},
      {{"bf", "--host=a\xC2\xA0z"}, {.host = "a\xC2\xA0z"}},
      {{"bf", "--host=a\xE3\x80\x80z"}, {.host = "a\xE3\x80\x80z"}},
      {{"bf", "--host=\x80\xFF"}, {.host = "\x80\xFF"}},
      // Other control bytes are not whitespace either.
      {{"bf", "--host=a\x1C\x1F\x01z"}, {.host = "a\x1C\x1F\x01z"}},
  };
  for (const Accepted& c : cases) expectAccepted(c);

  const Rejected rejected[] = {
      {{"bf", "--host=x", "- "}, Kind::kException, "Unrecognized option -"},
      {{"bf", "--host=x", "-\xA0"},
       Kind::kException,
       "Unrecognized option -\xA0"},
      {{"bf", "--host=x --bogus y"},
       Kind::kException,
       "Unrecognized option --bogus"},
      // A program name that does not begin with "-" is never split.
      {{"bf --host=x"}, Kind::kException, "options --host=?"},
      {{"bf", "--host=x", "--port= 80"}, Kind::kConvError, conv("", "uint")},
  };
  for (const Rejected& c : rejected) expectRejected(c);
}

// X and T of every documented example, then the rules behind them.
TEST(OptionsParse, ConversionFailures) {
  struct Case {
    std::string option;  // "--name=value"
    std::string x, t;
  };
  const Case cases[] = {
      {"--port=abc", "abc", "ushort"},
      {"--port=8O", "O", "ushort"},
      {"--port=65536", "", "ushort"},
      {"--port=", "", "uint"},
      {"--retry=-1", "-1", "uint"},
      {"--buf=4294967296", "4294967296", "uint"},
      {"--size=12kb", "kb", "uint"},
      {"--wait=9223372036854775808", "9223372036854775808", "long"},
      {"--wait=+", "+", "long"},

      {"--port=+80", "+80", "ushort"},
      {"--port=-1", "-1", "ushort"},
      {"--port=99999", "", "ushort"},
      {"--port=65536x", "x", "ushort"},
      {"--port=4294967295", "", "ushort"},
      {"--port=4294967296", "4294967296", "ushort"},
      {"--port=99999999999999999999x", "99999999999999999999x", "ushort"},
      {"--port=80=", "=", "ushort"},
      {"--retry=", "", "uint"},
      {"--retry=x1", "x1", "uint"},
      {"--retry=+1", "+1", "uint"},
      {"--retry=1.5", ".5", "uint"},
      {"--retry=42949672950", "42949672950", "uint"},
      {"--retry=4294967296x", "4294967296x", "uint"},
      {"--size=", "", "uint"},
      {"--size=0x10", "x10", "uint"},
      {"--size=00000000004294967296", "00000000004294967296", "uint"},
      {"--buf=", "", "uint"},
      {"--buf=1k", "k", "uint"},
      {"--buf=\xC3\xA9", "\xC3\xA9", "uint"},
      {"--wait=", "", "long"},
      {"--wait=-", "-", "long"},
      {"--wait=x", "x", "long"},
      {"--wait=-x", "x", "long"},
      {"--wait=+x", "x", "long"},
      {"--wait=--5", "-5", "long"},
      {"--wait=+-5", "-5", "long"},
      {"--wait=5s", "s", "long"},
      {"--wait=1-", "-", "long"},
      {"--wait=-9223372036854775809", "-9223372036854775809", "long"},
      {"--wait=+9223372036854775808", "+9223372036854775808", "long"},
      {"--wait=9223372036854775808x", "9223372036854775808x", "long"},
      {"--wait=-9223372036854775809x", "-9223372036854775809x", "long"},
      {"--wait=99999999999999999999999", "99999999999999999999999", "long"},
      {"--wait=-99999999999999999999999", "-99999999999999999999999", "long"},
  };
  for (const Case& c : cases) {
    expectRejected(
        {{"bf", "--host=x", c.option}, Kind::kConvError, conv(c.x, c.t)});
    // The same value given as the next argument fails the same way.
    const std::size_t eq = c.option.find('=');
    expectRejected(
        {{"bf", "--host=x", c.option.substr(0, eq), c.option.substr(eq + 1)},
         Kind::kConvError,
         conv(c.x, c.t)});
  }
}

// The first problem met is reported: option by option in table order (and in
// vector order within one), then unrecognized options, then the checks.
TEST(OptionsParse, OrderOfFailures) {
  const Rejected cases[] = {
      {{"bf", "--buf=b", "--port=p"}, Kind::kConvError, conv("p", "ushort")},
      {{"bf", "--port=a", "--port=b"}, Kind::kConvError, conv("a", "ushort")},
      {{"bf", "--port=a", "--port"}, Kind::kConvError, conv("a", "ushort")},
      {{"bf", "--port", "--port=a"},
       Kind::kConvError,
       conv("--port=a", "ushort")},
      {{"bf", "--port", "--host=h"},
       Kind::kException,
       "options --port=? (value missing)"},
      {{"bf", "--wait=w", "--retry=r", "--size=s"},
       Kind::kConvError,
       conv("r", "uint")},
      {{"bf", "--size=s", "--wait=w"}, Kind::kConvError, conv("w", "long")},
      {{"bf", "--retry=r", "--port"},
       Kind::kException,
       "options --port=? (value missing)"},
      {{"bf", "--buf=b", "--output"},
       Kind::kException,
       "options --output=? (value missing)"},
      {{"bf", "--bogus", "--port=p"}, Kind::kConvError, conv("p", "ushort")},
      {{"bf", "--bogus", "--buf"},
       Kind::kException,
       "options --buf=? (value missing)"},
      {{"bf", "--host=x", "-b", "-a"},
       Kind::kException,
       "Unrecognized option -b"},
      {{"bf", "--f_body", "--bogus"},
       Kind::kException,
       "Unrecognized option --bogus"},
      {{"bf", "--f_head"}, Kind::kException, "options --host=?"},
      {{"bf", "--path", "a\nb", "--f_body"},
       Kind::kException,
       "options --host=?"},
      {{"bf", "--host", "a\nb", "--f_body"},
       Kind::kException,
       "options --output=?"},
      {{"bf", "--host=x", "--lang", "a\rb", "--s_body", "--buf=0"},
       Kind::kException,
       "options --lang=? (contains CR or LF)"},
  };
  for (const Rejected& c : cases) expectRejected(c);
}

// These four texts go into request lines; a line break would add lines.
TEST(OptionsParse, LineBreakInRequestText) {
  const Rejected rejected[] = {
      {{"bf", "--host", "a\rb"},
       Kind::kException,
       "options --host=? (contains CR or LF)"},
      {{"bf", "--host", "a\nb"},
       Kind::kException,
       "options --host=? (contains CR or LF)"},
      {{"bf", "--host", "a\r\n"},
       Kind::kException,
       "options --host=? (contains CR or LF)"},
      {{"bf", "--host=x", "--path", "/a\r\nX: y"},
       Kind::kException,
       "options --path=? (contains CR or LF)"},
      {{"bf", "--host=x", "--ua", "\n"},
       Kind::kException,
       "options --ua=? (contains CR or LF)"},
      {{"bf", "--host=x", "--lang", "\r"},
       Kind::kException,
       "options --lang=? (contains CR or LF)"},
      // Several at once: the first in table order, whatever the vector order.
      {{"bf", "--lang", "l\n", "--ua", "u\n", "--path", "p\n", "--host", "h\n"},
       Kind::kException,
       "options --host=? (contains CR or LF)"},
      {{"bf", "--host=x", "--lang", "l\n", "--ua", "u\n", "--path", "p\n"},
       Kind::kException,
       "options --path=? (contains CR or LF)"},
      {{"bf", "--host=x", "--lang", "l\n", "--ua", "u\n"},
       Kind::kException,
       "options --ua=? (contains CR or LF)"},
  };
  for (const Rejected& c : rejected) expectRejected(c);

  const Accepted accepted[] = {
      // The words of a split argument hold no whitespace at all.
      {{"bf", "--host=a\r\nX-Injected: 1"}, {.host = "a"}},
      {{"bf", "--host=x", "--ua", "My Agent \xC2\xA0\xE2\x80\xA8"},
       {.host = "x", .ua = "My Agent \xC2\xA0\xE2\x80\xA8"}},
      {{"bf", "--host=x", "--path", "/a b\t\v\f"},
       {.host = "x", .path = "/a b\t\v\f"}},
      // user and pass travel Base64-encoded, the file name never goes out.
      {{"bf", "--host=x", "--user", "u\r\n", "--pass", "p\n", "--f_body",
        "--output", "o\r"},
       {.host = "x",
        .user = "u\r\n",
        .pass = "p\n",
        .f_body = true,
        .output = "o\r"}},
  };
  for (const Accepted& c : accepted) expectAccepted(c);
}

// A zero-byte block read never reaches the end of a body.
TEST(OptionsParse, ZeroBufferWithBody) {
  const std::string kMessage =
      "options --buf=? (must be at least 1 when a body is read)";
  const Rejected rejected[] = {
      {{"bf", "--host=x", "--buf=0", "--s_body"}, Kind::kException, kMessage},
      {{"bf", "--host=x", "--buf=000", "--f_body", "--output=o"},
       Kind::kException,
       kMessage},
      {{"bf", "--host=x", "--buf=0", "--s_body", "--f_body", "--f_head",
        "--s_head", "--output="},
       Kind::kException,
       kMessage},
  };
  for (const Rejected& c : rejected) expectRejected(c);

  const Accepted accepted[] = {
      {{"bf", "--host=x", "--buf=0"}, {.host = "x", .buf = 0}},
      {{"bf", "--host=x", "--buf=0", "--s_head"},
       {.host = "x", .s_head = true, .buf = 0}},
      {{"bf", "--host=x", "--buf=0", "--f_head", "--output=o"},
       {.host = "x", .f_head = true, .output = "o", .buf = 0}},
      {{"bf", "--host=x", "--buf=1", "--s_body"},
       {.host = "x", .s_body = true, .buf = 1}},
  };
  for (const Accepted& c : accepted) expectAccepted(c);
}

// The parser as it was while each scan erased from the vector what it took
// (its cost the square of the command line's length), kept as the reference
// for the rules the scans follow: which word goes to which option, in which
// order, where a scan stops, which failure comes first. What a value
// converts to it asks of the parser.
class ReferenceParser {
 public:
  struct Outcome {
    Options options;
    std::vector<ArgumentSpan> spans;
    std::string failure;  // qualified name and message; empty: accepted
  };

  static Outcome parse(const Args& given) {
    Outcome out;
    try {
      scan(given, out);
    } catch (const Throwable& e) {
      out.failure = std::string(e.qualifiedName()) + ": " + e.message();
    }
    return out;
  }

 private:
  static constexpr std::string_view kBlanks = "\t\n\v\f\r ";

  struct Word {
    std::string text;
    std::size_t argument, offset;
  };

  struct Match {
    bool matched = false;
    bool hasValue = false;
    std::size_t valueOffset = 0;
  };

  static std::vector<Word> words(const Args& args) {
    std::vector<Word> words;
    for (std::size_t a = 0; a < args.size(); ++a) {
      const std::string& arg = args[a];
      if (arg.empty() || arg[0] != '-' ||
          arg.find_first_of(kBlanks) == std::string::npos) {
        words.push_back({arg, a, 0});
        continue;
      }
      for (std::size_t p = arg.find_first_not_of(kBlanks);
           p != std::string::npos; p = arg.find_first_not_of(kBlanks, p)) {
        const std::size_t end =
            std::min(arg.find_first_of(kBlanks, p), arg.size());
        words.push_back({arg.substr(p, end - p), a, p});
        p = end;
      }
    }
    return words;
  }

  static Match match(std::string_view word, std::string_view name) {
    const std::string full = "--" + std::string(name);
    if (word == full)
      return {true, false, 0};
    for (const std::string& front : {full + "=", full.substr(1) + "="}) {
      if (word.starts_with(front))
        return {true, true, front.size()};
    }
    return {};
  }

  // The parser's own conversion, with the value alone behind its option:
  // attached, or as the next argument when it holds blanks (it then does
  // not begin with "-", or it would have been split, so no scan takes it for
  // an option). Without a host the parse fails after the conversion.
  static void convert(Options& o, std::string_view name,
                      const std::string& value) {
    const std::string option = "--" + std::string(name);
    const Args one = value.find_first_of(kBlanks) == std::string::npos
                         ? Args{"bf", option + "=" + value}
                         : Args{"bf", option, value};
    Options converted;
    try {
      converted.parse(one);
    } catch (const Exception&) {
    }
    if (name == "port")
      o.port = converted.port;
    if (name == "retry")
      o.retry = converted.retry;
    if (name == "wait")
      o.wait = converted.wait;
    if (name == "size")
      o.size = converted.size;
    if (name == "buf")
      o.buf = converted.buf;
  }

  static void scan(const Args& given, Outcome& out) {
    using Text = std::optional<std::string> Options::*;
    static const std::map<std::string_view, Text> texts = {
        {"host", &Options::host},    {"path", &Options::path},
        {"user", &Options::user},    {"pass", &Options::pass},
        {"ua", &Options::ua},        {"lang", &Options::lang},
        {"output", &Options::output}};
    static const std::map<std::string_view, bool Options::*> flags = {
        {"s_head", &Options::s_head},
        {"s_body", &Options::s_body},
        {"f_head", &Options::f_head},
        {"f_body", &Options::f_body}};
    Options& o = out.options;
    std::vector<Word> args = words(given);
    for (const std::string_view name : kOptionNames) {
      std::size_t i = 1;
      while (i < args.size() && args[i].text != "--") {
        const Match m = match(args[i].text, name);
        if (!m.matched) {
          ++i;
          continue;
        }
        std::string value = args[i].text.substr(m.valueOffset);
        ArgumentSpan from{args[i].argument, args[i].offset + m.valueOffset,
                          value.size()};
        args.erase(args.begin() + static_cast<std::ptrdiff_t>(i));
        if (flags.contains(name)) {
          o.*flags.at(name) = true;
          break;
        }
        if (!m.hasValue) {
          if (i == args.size()) {
            throw Exception("options --" + std::string(name) +
                            "=? (value missing)");
          }
          value = args[i].text;
          from = {args[i].argument, args[i].offset, value.size()};
          args.erase(args.begin() + static_cast<std::ptrdiff_t>(i));
        }
        if (name == "user" || name == "pass") {
          from.length = given[from.argument].size() - from.offset;
          if (from.length != 0)
            out.spans.push_back(from);
        }
        if (texts.contains(name))
          o.*texts.at(name) = value;
        else
          convert(o, name, value);
      }
    }
    for (std::size_t i = 1; i < args.size() && args[i].text != "--"; ++i) {
      if (!args[i].text.empty() && args[i].text[0] == '-')
        throw Exception("Unrecognized option " + args[i].text);
    }
    if (!o.host)
      throw Exception("options --host=?");
    if ((o.f_head || o.f_body) && !o.output)
      throw Exception("options --output=?");
    for (const std::string_view name : {"host", "path", "ua", "lang"}) {
      const std::optional<std::string>& text = o.*texts.at(name);
      if (text && text->find_first_of("\r\n") != std::string::npos) {
        throw Exception("options --" + std::string(name) +
                        "=? (contains CR or LF)");
      }
    }
    if (o.buf == 0 && (o.s_body || o.f_body)) {
      throw Exception(
          "options --buf=? (must be at least 1 when a body is read)");
    }
  }
};

// The parser against the reference, on every command line of up to three
// arguments from words that meet the rules (options with their values
// attached and behind them, flags, "--", options no scan takes, values that
// fail) and on longer ones drawn from them.
TEST(OptionsParse, SameAsTheReference) {
  const std::vector<std::string> kWords = {
      "--host",   "--host=h",  "-host=i",
      "--path",   "--path=/p", "--port",
      "--port=8", "--port=x",  "--wait=-1",
      "--user",   "--pass=s",  "--s_head",
      "--f_body", "--output",  "--buf=0",
      "--",       "-",         "v",
      "",         "--bogus",   "-x --pass=p q",
      "7 8",      "a\rb"};
  const auto expectSame = [](const Args& args) {
    SCOPED_TRACE(joinArgs(args));
    const ReferenceParser::Outcome want = ReferenceParser::parse(args);
    Options got;
    std::vector<ArgumentSpan> spans;
    std::string failure;
    try {
      got.parse(args, spans);
    } catch (const Throwable& e) {
      failure = std::string(e.qualifiedName()) + ": " + e.message();
    }
    ASSERT_EQ(want.failure, failure);
    if (!failure.empty())
      return;
    expectSameFields(want.options, got);
    EXPECT_TRUE(want.spans == spans);
  };
  std::vector<std::size_t> picks;
  const auto next = [&] {
    for (std::size_t& p : picks) {
      if (++p < kWords.size())
        return;
      p = 0;
    }
    picks.push_back(0);
  };
  for (; picks.size() <= 3; next()) {
    Args args = {"bf"};
    for (const std::size_t p : picks) args.push_back(kWords[p]);
    expectSame(args);
    if (testing::Test::HasFatalFailure())
      return;
  }
  std::mt19937 draw(2026);
  for (int n = 0; n < 5000; ++n) {
    Args args = {"bf"};
    const std::size_t length = 4 + draw() % 9;
    while (args.size() <= length)
      args.push_back(kWords[draw() % kWords.size()]);
    expectSame(args);
    if (testing::Test::HasFatalFailure())
      return;
  }
}

// parse removes the options it has read from its own copy of the vector,
// never from the caller's: each form takes the vector by value or as const.
[[maybe_unused]] constexpr void (Options::*kParseOwnCopy)(
    std::vector<std::string>) = &Options::parse;
[[maybe_unused]] constexpr void (Options::*kParseWithCredentials)(
    const std::vector<std::string>&,
    std::vector<ArgumentSpan>&) = &Options::parse;

// parse does not reset the record: fields whose options do not occur keep
// what they held, the given ones are overwritten.
TEST(OptionsParse, OverwritesOnlyGivenFields) {
  Options o{.host = "old",
            .path = "/old",
            .port = 1234,
            .user = "u",
            .pass = "p",
            .ua = "a",
            .lang = "l",
            .s_head = true,
            .s_body = true,
            .f_head = true,
            .f_body = true,
            .output = "o",
            .retry = 9,
            .wait = -1,
            .size = 7,
            .buf = 3};
  Options want = o;

  o.parse({"bf", "--port=81", "--lang="});
  want.port = 81;
  want.lang = "";
  expectSameFields(want, o);

  o.parse({"bf", "--host=new", "--wait=2", "--buf=5"});
  want.host = "new";
  want.wait = 2;
  want.buf = 5;
  expectSameFields(want, o);
}

// Where the --user and --pass values stood in the vector parse was given:
// the bytes the program blanks in its command line. From each value that
// parse took to the end of its argument.
TEST(OptionsParse, CredentialSpans) {
  struct Case {
    Args args;
    std::vector<ArgumentSpan> spans;
    std::string user, pass;  // "-": absent
  };
  const Case cases[] = {
      // Attached, and the next argument.
      {{"bf", "--host=h", "--pass=secret"}, {{2, 7, 6}}, "-", "secret"},
      {{"bf", "--pass", "secret", "--host=h"}, {{2, 0, 6}}, "-", "secret"},
      {{"bf", "-pass=pw", "-user=al", "--host=h"},
       {{2, 6, 2}, {1, 6, 2}},
       "al",
       "pw"},
      // Every occurrence, in the order the scans take them: user first.
      {{"bf", "--pass=x", "--user=al", "--pass", "yy", "--host=h"},
       {{2, 7, 2}, {1, 7, 1}, {4, 0, 2}},
       "al",
       "yy"},
      {{"bf", "--user", "--pass=z", "--host=h"}, {{2, 0, 8}}, "--pass=z", "-"},
      // The host scan takes its argument first: the value is the one behind.
      {{"bf", "--pass", "--host=h", "pw"}, {{3, 0, 2}}, "-", "pw"},
      // One argument split into words: from the value to the argument's
      // end, the words no option takes (the rest of a secret given with
      // blanks) and later options alike; the name and what is before it stay.
      {{"bf", "--host=h --pass=se cret"}, {{1, 16, 7}}, "-", "se"},
      {{"bf", "--pass=correct horse  battery", "--host=h"},
       {{1, 7, 22}},
       "-",
       "correct"},
      {{"bf", "--host=h\t--user", "bob", "x"}, {{2, 0, 3}}, "bob", "-"},
      {{"bf", "--user=a --pass=b", "--host=h"},
       {{1, 7, 10}, {1, 16, 1}},
       "a",
       "b"},
      {{"bf", "--host=h --user -x y"}, {{1, 16, 4}}, "-x", "-"},
      {{"bf", "--pass", "-x y", "--host=h"}, {{2, 0, 4}}, "-", "-x"},
      // An empty value with words behind it: those words are listed.
      {{"bf", "--pass= cret", "--host=h"}, {{1, 7, 5}}, "-", ""},
      // A value that is not split: it does not begin with "-".
      {{"bf", "--pass", "my secret", "--host=h"},
       {{2, 0, 9}},
       "-",
       "my secret"},
      // The program's name is split like any argument.
      {{"-x --pass=zz y", "--host=h"}, {{0, 10, 4}}, "-", "zz"},
      // "--" taken as a value is a value; behind a "--" nothing is taken.
      {{"bf", "--host=h", "--pass", "--"}, {{3, 0, 2}}, "-", "--"},
      {{"bf", "--host=h", "--", "--pass=secret", "--user", "u"}, {}, "-", "-"},
      // Empty values at the end of their argument have no bytes; a value
      // taken by another option is not a password.
      {{"bf", "--pass=", "--user", "", "--host=h"}, {}, "", ""},
      {{"bf", "--host", "--pass=x"}, {}, "-", "-"},
      {{"bf", "--path", "--user=u", "--host=h"}, {}, "-", "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joinArgs(c.args));
    Options o;
    std::vector<ArgumentSpan> spans = {{9, 9, 9}};  // replaced, not added to
    o.parse(c.args, spans);
    ASSERT_EQ(c.spans.size(), spans.size());
    for (std::size_t i = 0; i < spans.size(); ++i) {
      EXPECT_EQ(c.spans[i].argument, spans[i].argument) << "span " << i;
      EXPECT_EQ(c.spans[i].offset, spans[i].offset) << "span " << i;
      EXPECT_EQ(c.spans[i].length, spans[i].length) << "span " << i;
    }
    EXPECT_EQ(c.user, o.user.value_or("-"));
    EXPECT_EQ(c.pass, o.pass.value_or("-"));
  }
}

}  // namespace
}  // namespace brindlefetch
