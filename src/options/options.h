// Options: the settings of one download, one field per command-line option,
// filled by parse from the argument vector. The command line is the only
// source of settings.
#ifndef BRINDLEFETCH_OPTIONS_OPTIONS_H_
#define BRINDLEFETCH_OPTIONS_OPTIONS_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "options/version.h"

namespace brindlefetch {

// The program's title and version: printed by the help screen and joined
// with "/" into the default User-Agent. The version is the project's
// (options/version.h, made by the build).
inline constexpr char kTitle[] = "Brindle-Fetch";
inline constexpr char kVersion[] = BRINDLEFETCH_VERSION;

// The options parse knows, named after them as the fields of Options are,
// in the order of kOptionTable.
enum class Option : std::uint8_t {
  host,
  path,
  port,
  user,
  pass,
  ua,
  lang,
  s_head,
  s_body,
  f_head,
  f_body,
  output,
  retry,
  wait,
  size,
  buf,
};

// What an option carries. A flag takes no value; a value option takes the
// text behind its "=" or, without one, the next argument. A secret is a
// value option whose value parse also reports the place of (see parse's
// `credentials`).
enum class OptionKind : std::uint8_t { kFlag, kValue, kSecret };

struct OptionRow {
  std::string_view name;
  OptionKind kind;
  Option option;
};

// The options parse knows, in the order it scans for them: the one place
// that spells their names. Row i is Option(i).
inline constexpr auto kOptionTable = std::to_array<OptionRow>({
    {"host", OptionKind::kValue, Option::host},
    {"path", OptionKind::kValue, Option::path},
    {"port", OptionKind::kValue, Option::port},
    {"user", OptionKind::kSecret, Option::user},
    {"pass", OptionKind::kSecret, Option::pass},
    {"ua", OptionKind::kValue, Option::ua},
    {"lang", OptionKind::kValue, Option::lang},
    {"s_head", OptionKind::kFlag, Option::s_head},
    {"s_body", OptionKind::kFlag, Option::s_body},
    {"f_head", OptionKind::kFlag, Option::f_head},
    {"f_body", OptionKind::kFlag, Option::f_body},
    {"output", OptionKind::kValue, Option::output},
    {"retry", OptionKind::kValue, Option::retry},
    {"wait", OptionKind::kValue, Option::wait},
    {"size", OptionKind::kValue, Option::size},
    {"buf", OptionKind::kValue, Option::buf},
});
static_assert(
    [] {
      for (std::size_t i = 0; i < kOptionTable.size(); ++i) {
        if (kOptionTable[i].option != static_cast<Option>(i))
          return false;
      }
      return true;
    }(),
    "row i of kOptionTable must be Option(i)");

// The row of `option`.
constexpr const OptionRow& rowOf(Option option) {
  return kOptionTable[static_cast<std::size_t>(option)];
}

// The options' names, in the table's order.
inline constexpr std::array<std::string_view, kOptionTable.size()>
    kOptionNames = [] {
      std::array<std::string_view, kOptionTable.size()> names{};
      for (std::size_t i = 0; i < names.size(); ++i)
        names[i] = kOptionTable[i].name;
      return names;
    }();

// `length` bytes from byte `offset` of element `argument` (0: the program's
// name) of an argument vector.
struct ArgumentSpan {
  std::size_t argument = 0;
  std::size_t offset = 0;
  std::size_t length = 0;

  bool operator==(const ArgumentSpan&) const = default;
};

struct Options {
  // Absent text (option not given) and present-but-empty text differ: an
  // empty --lang= still sends an Accept-Language line.
  std::optional<std::string> host{};
  std::optional<std::string> path = std::string("/");
  std::uint16_t port = 80;
  std::optional<std::string> user{};
  std::optional<std::string> pass{};
  std::optional<std::string> ua{};
  std::optional<std::string> lang{};
  bool s_head = false;
  bool s_body = false;
  bool f_head = false;
  bool f_body = false;
  std::optional<std::string> output{};
  std::uint32_t retry = 0;
  std::int64_t wait = 500;
  std::uint32_t size = 0;
  std::uint32_t buf = 1024;

  // Fills the fields from `args` (the program name first), overwriting only
  // the fields whose options occur, and checks the combinations a download
  // needs. Raises Exception or ConvError on the first problem met; prints
  // nothing. Works on a copy of `args`.
  void parse(std::vector<std::string> args);
  // The same, and `credentials` tells where in `args` each --user and --pass
  // value that parse took stood, in the order taken, so that the command
  // line can be rid of them: from the value's first byte to the end of its
  // argument. A value split off a longer argument ("--pass=x", "--ua=a
  // --pass=x y" as one argument) thus takes the words behind it too, which
  // may be the rest of a secret given with blanks; the bytes before it (the
  // option's name, other options) are not listed. A span with no bytes is
  // left out; arguments parse never took values from (those behind "--")
  // are not listed.
  void parse(const std::vector<std::string>& args,
             std::vector<ArgumentSpan>& credentials);
};

}  // namespace brindlefetch

#endif  // BRINDLEFETCH_OPTIONS_OPTIONS_H_
