#include "options/options.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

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

// "options --NAME=?" and `why`: a setting parse cannot make a download of.
[[noreturn]] void refuse(Option option, std::string_view why) {
  std::string message = "options --";
  message += rowOf(option).name;
  message += "=?";
  message += why;
  throw Exception(message);
}

// What a word says as an option: which row of kOptionTable it names (none:
// kOptionTable.size()) and whether a value is attached.
struct Match {
  std::size_t option = kOptionTable.size();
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

// A value an option scan took, and where it stood in the arguments parse was
// given.
struct Taken {
  std::string value;
  ArgumentSpan from;
};

// The option scans over the words of one command line. Each scan walks the
// words left, from word 1 to the first "--" left, and takes every occurrence
// of its option with its value. It meets no other word it could take, so it
// visits only its own option's occurrences, found once here in vector order,
// and the "--" words that may stop it.
class Scanner {
 public:
  explicit Scanner(std::vector<Word> words)
      : words_(std::move(words)), remaining_(words_.size()) {
    for (std::size_t i = 1; i < words_.size(); ++i) {
      if (words_[i].text == "--") {
        ends_.push_back(i);
      } else if (const std::size_t option = matchOption(words_[i].text).option;
                 option < kOptionTable.size()) {
        occurrences_[option].push_back(i);
      }
    }
  }

  // Runs the scan of `row`'s option: hands each occurrence it takes to
  // `took`, in vector order, before it looks for the next, so that a failure
  // `took` raises comes before any the rest of the scan would meet.
  template <typename Took>
  void scan(const OptionRow& row, Took took) {
    for (const std::size_t i :
         occurrences_[static_cast<std::size_t>(row.option)]) {
      // Taken as the value of an option scanned before, or of this one.
      if (remaining_.taken(i))
        continue;
      if (i > scanEnd())
        break;
      took(take(i, row));
      // A flag takes no value and ends its scan: a second occurrence is left
      // behind, for a later option to take as its value or, when none does,
      // to be reported as unrecognized.
      if (row.kind == OptionKind::kFlag)
        break;
    }
  }

  // Once every scan has run: the first word left before the first "--" left
  // that begins with "-" is no option parse knows.
  void refuseUnrecognized() const {
    for (std::size_t i = remaining_.after(0);
         i < words_.size() && words_[i].text != "--"; i = remaining_.after(i)) {
      if (!words_[i].text.empty() && words_[i].text[0] == '-') {
        throw Exception("Unrecognized option " + words_[i].text);
      }
    }
  }

 private:
  // Takes word `i`, an occurrence of `row`'s option, and its value: the text
  // behind its "=", or else the next word left, whatever it is (a "--" too).
  // A flag's value is only what it attached.
  Taken take(std::size_t i, const OptionRow& row) {
    const Word& word = words_[i];
    const Match m = matchOption(word.text);
    remaining_.take(i);
    Taken taken;
    if (m.hasValue || row.kind == OptionKind::kFlag) {
      if (m.hasValue)
        taken.value.assign(word.text, m.valueOffset);
      taken.from = {word.argument, word.offset + m.valueOffset,
                    taken.value.size()};
      return taken;
    }
    const std::size_t next = remaining_.after(i);
    if (next == words_.size())
      refuse(row.option, " (value missing)");
    remaining_.take(next);
    Word& behind = words_[next];
    taken.from = {behind.argument, behind.offset, behind.text.size()};
    taken.value = std::move(behind.text);
    return taken;
  }

  // The first "--" left ends every scan; one taken as a value stops no scan
  // after it.
  std::size_t scanEnd() {
    while (firstEnd_ < ends_.size() && remaining_.taken(ends_[firstEnd_]))
      ++firstEnd_;
    return firstEnd_ < ends_.size() ? ends_[firstEnd_] : words_.size();
  }

  std::vector<Word> words_;
  Remaining remaining_;
  std::array<std::vector<std::size_t>, kOptionTable.size()> occurrences_;
  std::vector<std::size_t> ends_;
  std::size_t firstEnd_ = 0;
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

// A missing case would be an option parse reads and then drops: every build
// refuses it, not only those that make warnings errors.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wswitch"
#endif

// Puts `value`, what an occurrence of `option` carried, in its field.
void store(Options& o, Option option, std::string&& value) {
  switch (option) {
    case Option::host:
      o.host = std::move(value);
      return;
    case Option::path:
      o.path = std::move(value);
      return;
    case Option::port:
      o.port = static_cast<std::uint16_t>(toUnsigned(value, 65535, "ushort"));
      return;
    case Option::user:
      o.user = std::move(value);
      return;
    case Option::pass:
      o.pass = std::move(value);
      return;
    case Option::ua:
      o.ua = std::move(value);
      return;
    case Option::lang:
      o.lang = std::move(value);
      return;
    // A flag ignores its value: --s_head=false turns s_head on.
    case Option::s_head:
      o.s_head = true;
      return;
    case Option::s_body:
      o.s_body = true;
      return;
    case Option::f_head:
      o.f_head = true;
      return;
    case Option::f_body:
      o.f_body = true;
      return;
    case Option::output:
      o.output = std::move(value);
      return;
    case Option::retry:
      o.retry = toUnsigned(value, 0xFFFFFFFFu, "uint");
      return;
    case Option::wait:
      o.wait = toLong(value);
      return;
    case Option::size:
      o.size = toUnsigned(value, 0xFFFFFFFFu, "uint");
      return;
    case Option::buf:
      o.buf = toUnsigned(value, 0xFFFFFFFFu, "uint");
      return;
  }
}

#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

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
  Scanner scanner(splitOptionWords(given));
  for (const OptionRow& row : kOptionTable) {
    scanner.scan(row, [&](Taken&& taken) {
      if (row.kind == OptionKind::kSecret) {
        // The rest of the argument goes with the value: a secret given with
        // blanks ("--pass=correct horse battery" as one argument) is read as
        // its first word, and the words after it, which no option takes, are
        // the rest of it.
        ArgumentSpan& from = taken.from;
        from.length = given[from.argument].size() - from.offset;
        if (from.length != 0)
          credentials.push_back(from);
      }
      store(*this, row.option, std::move(taken.value));
    });
  }
  scanner.refuseUnrecognized();

  if (!host)
    refuse(Option::host, "");
  if ((f_head || f_body) && !output)
    refuse(Option::output, "");
  // These texts go into the request as they are: a line break would let a
  // setting add header lines of its own.
  if (holdsLineBreak(host))
    refuse(Option::host, " (contains CR or LF)");
  if (holdsLineBreak(path))
    refuse(Option::path, " (contains CR or LF)");
  if (holdsLineBreak(ua))
    refuse(Option::ua, " (contains CR or LF)");
  if (holdsLineBreak(lang))
    refuse(Option::lang, " (contains CR or LF)");
  // A zero-byte block read never reaches the end of the body.
  if (buf == 0 && (s_body || f_body))
    refuse(Option::buf, " (must be at least 1 when a body is read)");
}

}  // namespace brindlefetch
