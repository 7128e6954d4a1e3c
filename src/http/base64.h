// Standard Base64 (RFC 4648, section 4): "+" and "/", "=" padding, no line
// breaks. Used for Basic credentials.
#ifndef BRINDLEFETCH_HTTP_BASE64_H_
#define BRINDLEFETCH_HTTP_BASE64_H_

#include <string>
#include <string_view>

namespace brindlefetch {

std::string encodeBase64(std::string_view bytes);

}  // namespace brindlefetch

#endif  // BRINDLEFETCH_HTTP_BASE64_H_
