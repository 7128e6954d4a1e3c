// printHelp: the fixed usage screen shown when the program runs without
// arguments.
#ifndef BRINDLEFETCH_APP_HELP_H_
#define BRINDLEFETCH_APP_HELP_H_

namespace brindlefetch {

void printHelp();

}  // namespace brindlefetch

#endif  // BRINDLEFETCH_APP_HELP_H_
