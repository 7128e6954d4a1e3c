// Reading the response: the header as lines up to the first empty line, then
// the body as blocks until the server closes the connection. Nothing in the
// response is interpreted; the body is stored as received.
#ifndef BRINDLEFETCH_HTTP_RESPONSE_H_
#define BRINDLEFETCH_HTTP_RESPONSE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "stream/memory_stream.h"
#include "stream/stream.h"

namespace brindlefetch {

// The handler of each header line. Appends the line and CR LF to
// `headerText` and, with `s_head`, prints the line on standard output. The
// empty line ends the header: CR LF goes to standard output whatever the
// settings, and 1 stops the iteration.
int onHeaderLine(std::string_view line, bool s_head, std::string& headerText);

// The room a single large block is offered at first (see readBody).
inline constexpr std::size_t kFirstRoom = std::size_t{256} << 10;

// Reads blocks of at most `blockSize` bytes (one receive each, as many to a
// call as the stream's batchBlocks says) into `body` until the stream is at
// its end. Each block is received straight into the body's storage. A block
// received alone asks for at most kFirstRoom bytes at first, and for twice
// as many after each receive that filled what it asked for, up to
// blockSize: the store then grows with the bytes that arrive, whatever
// blockSize is. After an empty read that is not the end it pauses as `wait`
// says.
void readBody(Stream& in, std::size_t blockSize, MemoryStream& body,
              std::int64_t wait);

}  // namespace brindlefetch

#endif  // BRINDLEFETCH_HTTP_RESPONSE_H_
