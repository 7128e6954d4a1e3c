/*
 * Splits a UTF-16 command line by the Windows rule, recording for each argument character the
 * stretch of the line that spells it, and maps byte ranges of an argument's UTF-8 form back onto
 * those stretches. utf8Size gives each unit's byte count, so spellingOfBytes walks UTF-8 offsets
 * without encoding the text.
 */
#include "os/command_line.h"

namespace brindlefetch {

std::vector<SpelledArgument> spellArguments(std::u16string_view line) {
  const std::size_t length = line.size();
  // The name's entry exists up front, so an empty line or one that starts with a blank still
  // yields an empty name.
  std::vector<SpelledArgument> args(1);
  std::size_t s = 0;
  auto blank = [&](std::size_t at) {
    return at < length && (line[at] == u' ' || line[at] == u'\t');
  };
  // The program's name: no escapes.
  SpelledArgument& name = args.front();
  if (s < length && line[s] == u'"') {
    ++s;
    while (s < length && line[s] != u'"') {
      name.push_back({line[s], s, s + 1});
      ++s;
    }
    if (s < length)
      ++s;
  } else {
    while (s < length && !blank(s)) {
      name.push_back({line[s], s, s + 1});
      ++s;
    }
  }
  for (;;) {
    while (blank(s)) ++s;
    if (s >= length)
      return args;
    SpelledArgument& arg = args.emplace_back();
    // 0 outside a group, 1 inside one; a run of quotes reaching 3 emits a literal quote and ends
    // the group, while a run stopping at 2 just closes it.
    int quotes = 0;
    std::size_t backslashes = 0;
    while (s < length && !(quotes == 0 && blank(s))) {
      if (line[s] == u'\\') {
        arg.push_back({u'\\', s, s + 1});
        ++backslashes;
        ++s;
        continue;
      }
      if (line[s] != u'"') {
        arg.push_back({line[s], s, s + 1});
        backslashes = 0;
        ++s;
        continue;
      }
      // 2n backslashes and a quote: n backslashes and a quote that groups;
      // 2n + 1: n backslashes and a literal quote.
      const std::size_t first = s - backslashes;
      // Re-emit half the backslashes, each spelled by its pair: three at 10-12 before a quote at
      // 13 give one backslash [10,12) and a literal quote [12,14).
      arg.resize(arg.size() - backslashes);
      for (std::size_t k = 0; k + 1 < backslashes; k += 2) {
        arg.push_back({u'\\', first + k, first + k + 2});
      }
      if (backslashes % 2 == 0) {
        ++quotes;
      } else {
        arg.push_back({u'"', s - 1, s + 1});
      }
      ++s;
      // Backslashes after the quote run start a fresh count.
      backslashes = 0;
      while (s < length && line[s] == u'"') {
        if (++quotes == 3) {
          arg.push_back({u'"', s, s + 1});
          quotes = 0;
        }
        ++s;
      }
      if (quotes == 2)
        quotes = 0;
    }
  }
}

std::u16string spelledText(const SpelledArgument& argument) {
  std::u16string text;
  text.reserve(argument.size());
  for (const SpelledChar& sc : argument) text += sc.c;
  return text;
}

std::size_t utf8Size(char16_t c, char16_t next) {
  const unsigned u = c;
  if (u < 0x80)
    return 1;
  if (u < 0x800)
    return 2;
  if (u >= 0xD800 && u < 0xDC00) {
    const unsigned n = next;
    return n >= 0xDC00 && n < 0xE000 ? 4 : 3;
  }
  if (u >= 0xDC00 && u < 0xE000)
    return 0;  // counted with its first half, or by the caller
  return 3;
}

std::vector<LineSpan> spellingOfBytes(const SpelledArgument& argument,
                                      std::size_t offset, std::size_t length) {
  std::vector<LineSpan> spans;
  std::size_t at = 0;
  bool covered = false;
  for (std::size_t i = 0; i < argument.size(); ++i) {
    const char16_t next = i + 1 < argument.size() ? argument[i + 1].c : u'\0';
    std::size_t size = utf8Size(argument[i].c, next);
    if (size == 0 &&
        !(i > 0 && utf8Size(argument[i - 1].c, argument[i].c) == 4)) {
      size = 3;  // a second half without a first: U+FFFD
    }
    // The second half of a pair goes with its first half's bytes.
    if (size != 0)
      covered = at < offset + length && at + size > offset && length != 0;
    if (covered)
      spans.push_back({argument[i].begin, argument[i].end});
    at += size;
  }
  return spans;
}

}  // namespace brindlefetch
