// command_line: the Windows rule that splits one command line into arguments
// (the rule of CommandLineToArgvW), and where in the line each character of
// an argument is spelled, so that bytes of an argument can be blanked in the
// line itself. Plain 16-bit text, the same on every platform: os_windows.cc
// owns the process's line and calls these.
#ifndef BRINDLEFETCH_OS_COMMAND_LINE_H_
#define BRINDLEFETCH_OS_COMMAND_LINE_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brindlefetch {

// One character of an argument as the split rule made it, and the characters
// of the line that spell it: [begin, end). An escaped quote is spelled by its
// backslash and itself, a backslash of an escaped pair by both backslashes;
// a quote that only groups spells nothing.
struct SpelledChar {
  char16_t c;
  std::size_t begin;
  std::size_t end;
};

using SpelledArgument = std::vector<SpelledChar>;

// Every argument of `line`, the program's name first, with where each of its
// characters stands in `line`. The program's name runs up to the next blank
// (space or tab), or, when the line starts with a quote, up to the next
// quote; it knows no escapes. After it blanks separate the arguments, quotes
// group (a blank inside them is part of the argument), 2n backslashes before
// a quote stand for n backslashes and 2n + 1 for n and a literal quote, other
// backslashes are themselves, and a third quote in a row is a literal one.
// Blanks at the end start no argument. Text is taken unit by unit: a
// surrogate, paired or not, is a character like any other.
std::vector<SpelledArgument> spellArguments(std::u16string_view line);

// The characters of `argument`, as the split rule gave them.
std::u16string spelledText(const SpelledArgument& argument);

// The bytes of `c` in UTF-8, `next` being the character after it: a surrogate
// pair is 4 bytes, all counted on its first half (its second half: 0); a lone
// surrogate becomes U+FFFD, 3 bytes, except that a second half also answers
// 0 here, as this cannot see what stands before it.
std::size_t utf8Size(char16_t c, char16_t next);

// A stretch [begin, end) of a command line.
struct LineSpan {
  std::size_t begin;
  std::size_t end;
};

// The stretches of the line that spell bytes [offset, offset + length) of
// `argument`'s UTF-8 text (a lone surrogate counted as U+FFFD), in the
// line's order: every character that spells one of those bytes, whole, a
// surrogate pair with both halves. Empty for a length of 0; bytes past the
// argument's end are ignored.
std::vector<LineSpan> spellingOfBytes(const SpelledArgument& argument,
                                      std::size_t offset, std::size_t length);

}  // namespace brindlefetch

#endif  // BRINDLEFETCH_OS_COMMAND_LINE_H_
