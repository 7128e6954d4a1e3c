// The manual page and the help screen must both name every option the parser
// knows: a new option that one of them leaves out fails here. The page's
// shell examples must give what the page shows.
//
// The build supplies BRINDLEFETCH_MANPAGE, the path of brindlefetch.1; the
// program this build made runs with no argument.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "options/options.h"
#include "run_program.h"

#ifndef BRINDLEFETCH_MANPAGE
#error "BRINDLEFETCH_MANPAGE must name the manual page"
#endif

static std::string readWholeFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

static bool isNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '_';
}

// True when `text` holds `prefix` + `name` not followed by another byte of a
// name, so "--s_head" is not found inside "--s_headers".
static bool containsOption(std::string_view text, std::string_view prefix,
                           std::string_view name) {
  const std::string needle = std::string(prefix) + std::string(name);
  for (std::size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + 1)) {
    const std::size_t end = at + needle.size();
    if (end == text.size() || !isNameByte(text[end]))
      return true;
  }
  return false;
}

// The text of the page's section `title`, from its .SH line to the next.
// The title may be written with or without quotes.
static std::string_view section(std::string_view page, std::string_view title) {
  std::string heading = "\n.SH " + std::string(title) + "\n";
  std::size_t start = page.find(heading);
  if (start == std::string_view::npos) {
    heading = "\n.SH \"" + std::string(title) + "\"\n";
    start = page.find(heading);
  }
  if (start == std::string_view::npos)
    return {};
  const std::size_t end = page.find("\n.SH ", start + heading.size());
  return page.substr(start, end == std::string_view::npos
                                ? std::string_view::npos
                                : end - start);
}

TEST(ManPage, HasTheUsualSections) {
  const std::string page = readWholeFile(BRINDLEFETCH_MANPAGE);
  ASSERT_FALSE(page.empty()) << "cannot read " << BRINDLEFETCH_MANPAGE;
  EXPECT_EQ(0u, page.rfind(".TH BRINDLEFETCH 1 ", 0));
  for (const char* title : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS",
                            "EXIT STATUS", "EXAMPLES"}) {
    EXPECT_FALSE(section(page, title).empty()) << ".SH " << title;
  }
}

TEST(ManPage, OptionsSectionNamesEveryOption) {
  const std::string page = readWholeFile(BRINDLEFETCH_MANPAGE);
  ASSERT_FALSE(page.empty()) << "cannot read " << BRINDLEFETCH_MANPAGE;
  const std::string_view options = section(page, "OPTIONS");
  ASSERT_FALSE(options.empty()) << "no .SH OPTIONS";
  for (std::string_view name : brindlefetch::kOptionNames) {
    // The page writes the dashes as roff minus signs (\-): a plain "-" may
    // be rendered as a hyphen (U+2010), which a shell does not take.
    EXPECT_TRUE(containsOption(options, "\\-\\-", name)) << "\\-\\-" << name;
    EXPECT_FALSE(containsOption(page, "--", name))
        << "--" << name << " written with plain hyphens";
  }
}

// The text roff makes of `line`, for the escapes the page's examples use;
// an escape it does not know fails the calling test.
static std::string unescaped(std::string_view line) {
  static constexpr struct {
    std::string_view escape, text;
  } kEscapes[] = {{"\\-", "-"},    {"\\(aq", "'"}, {"\\(ga", "`"},
                  {"\\(dq", "\""}, {"\\e", "\\"},  {"\\&", ""}};
  std::string text;
  for (std::size_t at = 0; at < line.size();) {
    if (line[at] != '\\') {
      text += line[at++];
      continue;
    }
    bool known = false;
    for (const auto& e : kEscapes) {
      if (line.substr(at).starts_with(e.escape)) {
        text += e.text;
        at += e.escape.size();
        known = true;
        break;
      }
    }
    if (!known) {
      ADD_FAILURE() << "unknown escape in: " << line;
      return text;
    }
  }
  return text;
}

// A shell example of the page: in an .EX block, a line "$ brindlefetch
// ARGS..." (the arguments separated by single blanks, none quoted), then
// the lines the program prints, up to the next "$ " line or the block's end.
struct ShellExample {
  std::vector<std::string> args;
  std::string out;  // each line ended by LF
};

static std::vector<ShellExample> shellExamples(std::string_view page) {
  std::vector<ShellExample> examples;
  bool inBlock = false;
  bool inExample = false;  // lines belong to examples.back()
  std::istringstream lines{std::string(page)};
  for (std::string line; std::getline(lines, line);) {
    if (line == ".EX" || line == ".EE") {
      inBlock = line == ".EX";
      inExample = false;
    } else if (inBlock && line.starts_with("$ ")) {
      ShellExample& example = examples.emplace_back();
      std::istringstream words(unescaped(line.substr(2)));
      for (std::string word; std::getline(words, word, ' ');)
        example.args.push_back(word);
      inExample = true;
    } else if (inExample) {
      examples.back().out += unescaped(line) + "\n";
    }
  }
  return examples;
}

// Each example run as the page shows it, by the program this build made:
// standard output as shown, nothing on standard error, and status 1 when
// what it shows is a failure report. The conversion examples include both
// edges of what a report quotes for a port out of range.
TEST(ManPage, ShellExamplesGiveWhatThePageShows) {
  const std::string page = readWholeFile(BRINDLEFETCH_MANPAGE);
  ASSERT_FALSE(page.empty()) << "cannot read " << BRINDLEFETCH_MANPAGE;
  bool emptyQuote = false;
  bool wholeQuote = false;
  for (const ShellExample& example : shellExamples(page)) {
    std::string command;
    for (const std::string& arg : example.args) command += arg + " ";
    SCOPED_TRACE(command);
    ASSERT_FALSE(example.args.empty());
    ASSERT_EQ("brindlefetch", example.args[0]);
    emptyQuote =
        emptyQuote || command.find("--port=65536 ") != std::string::npos;
    wholeQuote =
        wholeQuote || command.find("--port=99999999999 ") != std::string::npos;
    brindlefetch::test::RunOptions options;
    options.timeout = std::chrono::seconds(10);
    const brindlefetch::test::RunResult run = brindlefetch::test::runProgram(
        brindlefetch::test::builtProgram(), example.args, options);
    ASSERT_TRUE(run.exited) << run.describe();
    EXPECT_EQ(example.out.starts_with("brindlefetch.") ? 1 : 0, run.exitCode);
    EXPECT_EQ(example.out, run.out);
    EXPECT_EQ("", run.err);
  }
  EXPECT_TRUE(emptyQuote) << "no example of --port=65536";
  EXPECT_TRUE(wholeQuote) << "no example of --port=99999999999";
}

// The help screen's lines, each without its line end (CR LF or LF).
static std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

TEST(HelpScreen, HasARowForEveryOption) {
  brindlefetch::test::RunOptions options;
  options.timeout = std::chrono::seconds(10);
  const brindlefetch::test::RunResult run = brindlefetch::test::runProgram(
      brindlefetch::test::builtProgram(), {"brindlefetch"}, options);
  ASSERT_TRUE(run.exited && run.exitCode == 0) << run.describe();
  EXPECT_EQ("", run.err);
  const std::vector<std::string> lines = splitLines(run.out);
  for (std::string_view name : brindlefetch::kOptionNames) {
    // A row starts with "--" and the option's name, then "=" for an option
    // that takes a value, or the blanks and TAB that pad the label.
    const std::string start = "--" + std::string(name);
    bool found = false;
    for (const std::string& line : lines) {
      if (line.rfind(start, 0) == 0 && line.size() > start.size() &&
          (line[start.size()] == '=' || line[start.size()] == ' ' ||
           line[start.size()] == '\t')) {
        found = true;
        break;
      }
    }
    EXPECT_TRUE(found) << "no help row for " << start << " in:\n" << run.out;
  }
}
