#include "options/options.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runtime/failure.h"

namespace brindlefetch {
namespace {

bool isWhitespace(char c) {
  return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' ||
         c == ' ';
}

// One element of the vector parse works on, and where its bytes came from:
// byte `offset` onward of element `argument` of the vector parse was given.
struct Word {
  std::string text;
  std::size_t argument = 0;
  std::size_t offset = 0;
};

// An argument that begins with "-" and holds whitespace stands for its words:
// "--ua=My Agent" is read as "--ua=My" and "Agent".
std::vector<Word> splitOptionWords(const std::vector<std::string>& args) {
  std::vector<Word> words;
  for (std::size_t a = 0; a < args.size(); ++a) {
    const std::string& arg = args[a];
    const bool splits =
        !arg.empty() && arg[0] == '-' &&
        std::find_if(arg.begin(), arg.end(), isWhitespace) != arg.end();
    if (!splits) {
      words.push_back({arg, a, 0});
      continue;
    }
    std::size_t p = 0;
    while (p < arg.size()) {
      if (isWhitespace(arg[p])) {
        ++p;
        continue;
      }
      std::size_t end = p;
      while (end < arg.size() && !isWhitespace(arg[end])) ++end;
      words.push_back({arg.substr(p, end - p), a, p});
      p = end;
    }
  }
  return words;
}

struct Match {
  bool matched = false;
  bool hasValue = false;
  std::string value;
  std::size_t valueOffset = 0;  // where the attached value starts in the word
};

// "--name=value", "--name", "-name=value"; a short argument without "="
// ("-host") has a one-byte name and so never matches. Names are
// case-sensitive.
Match matchOption(std::string_view arg, std::string_view name) {
  Match m;
  if (arg.empty() || arg[0] != '-')
    return m;
  const std::size_t whole = arg.size();
  arg.remove_prefix(1);
  const bool isLong = arg.size() > 1 && arg[0] == '-';
  if (isLong)
    arg.remove_prefix(1);
  const std::size_t eq = arg.find('=');
  if (eq == std::string_view::npos) {
    m.matched = isLong && arg == name;
    return m;
  }
  if (arg.substr(0, eq) != name)
    return m;
  m.matched = true;
  m.hasValue = true;
  m.value = std::string(arg.substr(eq + 1));
  m.valueOffset = whole - m.value.size();
  return m;
}

[[noreturn]] void conversionFailure(std::string_view x, std::string_view type) {
  std::string message = "conversion ";
  message += "Can't convert value `";
  message += x;
  message += "' of type ";
  message += "const(char)[]";
  message += " to type ";
  message += type;
  throw ConvError(message);
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Digits only, 0 to `max` (at most 4294967295). `type` names the target in
// failures; an empty text is always reported as "uint".
std::uint32_t toUnsigned(std::string_view text, std::uint32_t max,
                         std::string_view type) {
  if (text.empty())
    conversionFailure(text, "uint");
  if (!isDigit(text[0]))
    conversionFailure(text, type);
  std::uint64_t value = 0;
  std::size_t i = 0;
  for (; i < text.size() && isDigit(text[i]); ++i) {
    value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
    if (value > 0xFFFFFFFFu)
      conversionFailure(text, type);
  }
  if (value > max || i < text.size())
    conversionFailure(text.substr(i), type);
  return static_cast<std::uint32_t>(value);
}

// An optional sign, then digits; the whole signed 64-bit range.
std::int64_t toLong(std::string_view text) {
  constexpr std::string_view kType = "long";
  std::size_t i = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '-' || text[0] == '+'))
    i = 1;
  if (i == text.size() || (i == 0 && !isDigit(text[0]))) {
    conversionFailure(text, kType);
  }
  // The magnitude is tested against the limit of its sign as each digit is
  // added, so "9223372036854775808x" fails on its digits, not on the "x".
  const std::uint64_t limit =
      negative ? 9223372036854775808u : 9223372036854775807u;
  std::uint64_t magnitude = 0;
  for (; i < text.size() && isDigit(text[i]); ++i) {
    const auto digit = static_cast<std::uint64_t>(text[i] - '0');
    if (magnitude > (limit - digit) / 10)
      conversionFailure(text, kType);
    magnitude = magnitude * 10 + digit;
  }
  if (i < text.size())
    conversionFailure(text.substr(i), kType);
  if (!negative)
    return static_cast<std::int64_t>(magnitude);
  // -(magnitude - 1) - 1 reaches the range's low end without overflow.
  return magnitude == 0 ? 0 : -static_cast<std::int64_t>(magnitude - 1) - 1;
}

bool holdsLineBreak(const std::optional<std::string>& text) {
  return text && text->find_first_of("\r\n") != std::string::npos;
}

}  // namespace

void Options::parse(std::vector<std::string> args) {
  std::vector<ArgumentSpan> credentials;
  parse(args, credentials);
}

void Options::parse(const std::vector<std::string>& given,
                    std::vector<ArgumentSpan>& credentials) {
  credentials.clear();
  if (given.empty()) {
    // The tag in front was once this check's line in the source; it is kept
    // as released, so that the report does not move with edits to this file.
    throw Exception(
        "options.cc(150): Invalid arguments string passed: program name "
        "missing");
  }
  std::vector<Word> args = splitOptionWords(given);

  for (const std::string_view name : kOptionNames) {
    const bool isFlag = name == "s_head" || name == "s_body" ||
                        name == "f_head" || name == "f_body";
    std::size_t i = 1;
    while (i < args.size() && args[i].text != "--") {
      Match m = matchOption(args[i].text, name);
      if (!m.matched) {
        ++i;
        continue;
      }
      ArgumentSpan from{args[i].argument, args[i].offset + m.valueOffset,
                        m.value.size()};
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i));
      if (isFlag) {
        // A flag takes no value and ends its scan: a second occurrence is
        // left behind and reported as unrecognized.
        if (name == "s_head")
          s_head = true;
        if (name == "s_body")
          s_body = true;
        if (name == "f_head")
          f_head = true;
        if (name == "f_body")
          f_body = true;
        break;
      }
      if (!m.hasValue) {
        if (i == args.size()) {
          throw Exception("options --" + std::string(name) +
                          "=? (value missing)");
        }
        m.value = std::move(args[i].text);
        from = {args[i].argument, args[i].offset, m.value.size()};
        args.erase(args.begin() + static_cast<std::ptrdiff_t>(i));
      }
      if (name == "host")
        host = std::move(m.value);
      if (name == "path")
        path = std::move(m.value);
      if (name == "port") {
        port = static_cast<std::uint16_t>(toUnsigned(m.value, 65535, "ushort"));
      }
      if (name == "user" || name == "pass") {
        // The rest of the argument goes with the value: a secret given with
        // blanks ("--pass=correct horse battery" as one argument) is read as
        // its first word, and the words after it, which no option takes, are
        // the rest of it.
        from.length = given[from.argument].size() - from.offset;
        if (from.length != 0)
          credentials.push_back(from);
        (name == "user" ? user : pass) = std::move(m.value);
      }
      if (name == "ua")
        ua = std::move(m.value);
      if (name == "lang")
        lang = std::move(m.value);
      if (name == "output")
        output = std::move(m.value);
      if (name == "retry")
        retry = toUnsigned(m.value, 0xFFFFFFFFu, "uint");
      if (name == "wait")
        wait = toLong(m.value);
      if (name == "size")
        size = toUnsigned(m.value, 0xFFFFFFFFu, "uint");
      if (name == "buf")
        buf = toUnsigned(m.value, 0xFFFFFFFFu, "uint");
    }
  }

  for (std::size_t i = 1; i < args.size() && args[i].text != "--"; ++i) {
    if (!args[i].text.empty() && args[i].text[0] == '-') {
      throw Exception("Unrecognized option " + args[i].text);
    }
  }

  if (!host)
    throw Exception("options --host=?");
  if ((f_head || f_body) && !output)
    throw Exception("options --output=?");
  // These texts go into the request as they are: a line break would let a
  // setting add header lines of its own.
  if (holdsLineBreak(host)) {
    throw Exception("options --host=? (contains CR or LF)");
  }
  if (holdsLineBreak(path)) {
    throw Exception("options --path=? (contains CR or LF)");
  }
  if (holdsLineBreak(ua))
    throw Exception("options --ua=? (contains CR or LF)");
  if (holdsLineBreak(lang)) {
    throw Exception("options --lang=? (contains CR or LF)");
  }
  // A zero-byte block read never reaches the end of the body.
  if (buf == 0 && (s_body || f_body)) {
    throw Exception("options --buf=? (must be at least 1 when a body is read)");
  }
}

}  // namespace brindlefetch
