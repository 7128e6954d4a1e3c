#include "options/options.h"

#include <algorithm>
#include <array>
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

// What a word says as an option: which of kOptionNames it names (none:
// kOptionNames.size()) and whether a value is attached.
struct Match {
  std::size_t option = kOptionNames.size();
  bool hasValue = false;
  std::size_t valueOffset = 0;  // where the attached value starts in the word
};

// "--name=value", "--name", "-name=value"; a short argument without "="
// ("-host") has a one-byte name and so never matches. Names are
// case-sensitive.
Match matchOption(std::string_view arg) {
  Match m;
  if (arg.empty() || arg[0] != '-')
    return m;
  const std::size_t whole = arg.size();
  arg.remove_prefix(1);
  const bool isLong = arg.size() > 1 && arg[0] == '-';
  if (isLong)
    arg.remove_prefix(1);
  const std::size_t eq = arg.find('=');
  if (eq == std::string_view::npos && !isLong)
    return m;
  const std::string_view name = arg.substr(0, eq);
  m.option = static_cast<std::size_t>(
      std::find(kOptionNames.begin(), kOptionNames.end(), name) -
      kOptionNames.begin());
  if (eq != std::string_view::npos) {
    m.hasValue = true;
    m.valueOffset = whole - (arg.size() - eq - 1);
  }
  return m;
}

// The words no scan has taken yet, in vector order, as a list threaded
// through their indices: taking a word costs the same wherever it stands,
// where erasing it from the vector would move every word behind it, and a
// command line costs in proportion to its length, not to its square. Word 0,
// the program's name, is never taken and heads the list; `size` ends it.
class Remaining {
 public:
  explicit Remaining(std::size_t size)
      : next_(size), previous_(size), taken_(size, false) {
    for (std::size_t i = 0; i < size; ++i) {
      next_[i] = i + 1;
      previous_[i] = i - 1;
    }
  }

  std::size_t after(std::size_t i) const { return next_[i]; }
  bool taken(std::size_t i) const { return taken_[i]; }
  void take(std::size_t i) {
    taken_[i] = true;
    next_[previous_[i]] = next_[i];
    if (next_[i] < next_.size())
      previous_[next_[i]] = previous_[i];
  }

 private:
  std::vector<std::size_t> next_;
  std::vector<std::size_t> previous_;
  std::vector<bool> taken_;
};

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

  // Each scan walks the words left, from word 1 to the first "--" left, and
  // takes every occurrence of its option with its value. It meets no other
  // word it could take, so it visits only its own option's occurrences,
  // found once here in vector order, and the "--" words that may stop it.
  std::array<std::vector<std::size_t>, kOptionNames.size()> occurrences;
  std::vector<std::size_t> ends;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i].text == "--") {
      ends.push_back(i);
    } else if (const std::size_t option = matchOption(args[i].text).option;
               option < kOptionNames.size()) {
      occurrences[option].push_back(i);
    }
  }
  Remaining remaining(args.size());
  // A "--" taken as a value stops no scan after it: the first "--" left.
  std::size_t firstEnd = 0;
  const auto scanEnd = [&] {
    while (firstEnd < ends.size() && remaining.taken(ends[firstEnd]))
      ++firstEnd;
    return firstEnd < ends.size() ? ends[firstEnd] : args.size();
  };

  for (std::size_t option = 0; option < kOptionNames.size(); ++option) {
    const std::string_view name = kOptionNames[option];
    const bool isFlag = name == "s_head" || name == "s_body" ||
                        name == "f_head" || name == "f_body";
    for (const std::size_t i : occurrences[option]) {
      // Taken as the value of an option scanned before, or of this one.
      if (remaining.taken(i))
        continue;
      if (i > scanEnd())
        break;
      const Match m = matchOption(args[i].text);
      std::string value =
          m.hasValue ? args[i].text.substr(m.valueOffset) : std::string();
      ArgumentSpan from{args[i].argument, args[i].offset + m.valueOffset,
                        value.size()};
      remaining.take(i);
      if (isFlag) {
        // A flag takes no value and ends its scan: a second occurrence is
        // left behind, for a later option to take as its value or, when
        // none does, to be reported as unrecognized.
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
        // The next word left, whatever it is: a "--" too.
        const std::size_t next = remaining.after(i);
        if (next == args.size()) {
          throw Exception("options --" + std::string(name) +
                          "=? (value missing)");
        }
        value = std::move(args[next].text);
        from = {args[next].argument, args[next].offset, value.size()};
        remaining.take(next);
      }
      if (name == "host")
        host = std::move(value);
      if (name == "path")
        path = std::move(value);
      if (name == "port") {
        port = static_cast<std::uint16_t>(toUnsigned(value, 65535, "ushort"));
      }
      if (name == "user" || name == "pass") {
        // The rest of the argument goes with the value: a secret given with
        // blanks ("--pass=correct horse battery" as one argument) is read as
        // its first word, and the words after it, which no option takes, are
        // the rest of it.
        from.length = given[from.argument].size() - from.offset;
        if (from.length != 0)
          credentials.push_back(from);
        (name == "user" ? user : pass) = std::move(value);
      }
      if (name == "ua")
        ua = std::move(value);
      if (name == "lang")
        lang = std::move(value);
      if (name == "output")
        output = std::move(value);
      if (name == "retry")
        retry = toUnsigned(value, 0xFFFFFFFFu, "uint");
      if (name == "wait")
        wait = toLong(value);
      if (name == "size")
        size = toUnsigned(value, 0xFFFFFFFFu, "uint");
      if (name == "buf")
        buf = toUnsigned(value, 0xFFFFFFFFu, "uint");
    }
  }

  for (std::size_t i = remaining.after(0);
       i < args.size() && args[i].text != "--"; i = remaining.after(i)) {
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
