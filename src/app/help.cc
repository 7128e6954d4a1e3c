#include "app/help.h"

#include <string_view>

#include "options/options.h"
#include "runtime/console.h"

namespace brindlefetch {
namespace {

// 79 dashes, not 80: the screen has always looked like this.
constexpr std::string_view kRule =
    "-------------------------------------------------------------------------"
    "------";

struct Row {
  std::string_view label;
  std::string_view description;
};

// The wording is the program's own and is kept byte for byte, spelling and
// missing full stops included; "Tarnwex" in the ua row is part of it.
constexpr Row kRows[] = {
    {"host=<...>", "The host name or IP address. Not compatible with IPv6."},
    {"path=/", "Demand a path to the host. If unspecified \"/\"."},
    {"port=80", "The destination port number. If you use unspecified 80."},
    {"user=<?>", "If necessary connection users name."},
    {"pass=<?>", "Password for the user name."},
    {"ua=<?>", "User-Agent. If unspecified \"Tarnwex/version\""},
    {"lang=<?>", "Accept-Language. If necessary"},
    {"s_head", "Export standard output to the header."},
    {"s_body", "Export standard output to the body."},
    {"f_head", "Export to a file header."},
    {"f_body", "Export to a file body."},
    {"output=<...>",
     "\"f_head\" or \"f_body\" in the case of output file name."},
    {"retry=0", "Number of reconnecting."},
    {"wait=500", "Waiting time(ms).If unspecified 500ms."},
    {"size=<?>", "Range."},
    {"buf=1024", "Read block size. If unspecified 1024byte"},
};

constexpr std::string_view kCredit =
    "Thanks to Google Translate for the English wording. "
    "https://translate.google.com/";

}  // namespace

void printHelp() {
  static_assert(kRule.size() == 79);
  writeFormattedLine("%s %s", {kTitle, kVersion});
  writeLine({kRule});
  for (const Row& row : kRows) {
    // Width before the flag: the formatter reads "%12-s" as "%-12s".
    writeFormattedLine("--%12-s\t%s", {row.label, row.description});
  }
  writeLine({kRule});
  writeLine({kCredit});
}

}  // namespace brindlefetch
