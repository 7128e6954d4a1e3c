// main: the download driver. Runs one download from the argument vector to
// the outputs; the frame runs it once and reports any failure that leaves it.
#ifndef BRINDLEFETCH_APP_MAIN_H_
#define BRINDLEFETCH_APP_MAIN_H_

#include <string>
#include <vector>

namespace brindlefetch {

// With the program's name alone, prints the help screen. Otherwise reads the
// settings, connects, sends the request, and routes the response's header
// and body to standard output and/or the output file. Returns 0; every
// failure is raised. Whatever it made is released on every way out, last
// made first.
int main(const std::vector<std::string>& args);

}  // namespace brindlefetch

#endif  // BRINDLEFETCH_APP_MAIN_H_
