// buildRequest: the text of the one GET request a download sends, made from
// the settings.
#ifndef BRINDLEFETCH_HTTP_REQUEST_H_
#define BRINDLEFETCH_HTTP_REQUEST_H_

#include <string>

#include "options/options.h"

namespace brindlefetch {

// The complete text of the one GET request for `options`, CR LF line ends
// and the closing empty line included.
std::string buildRequest(const Options& options);

}  // namespace brindlefetch

#endif  // BRINDLEFETCH_HTTP_REQUEST_H_
