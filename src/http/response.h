// Reading the response: the header as lines up to the first empty line, then
// the body as blocks until the server closes the connection. Nothing in the
// response is interpreted; the body is stored as received.
#ifndef BRINDLEFETCH_HTTP_RESPONSE_H_
#define BRINDLEFETCH_HTTP_RESPONSE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "stream/bounded_text.h"
#include "stream/memory_stream.h"
#include "stream/stream.h"

namespace brindlefetch {

// The header counts against the same limit as the body: its text, each line
// with CR LF, holds at most this many bytes, whether it is kept or not (the
// bound the header's forEachLine is given).
inline constexpr std::uint64_t kMostHeaderBytes = MemoryStream::kMaxContents;

// The handler of each header line. Appends the line and CR LF to
// `headerText`, unless that is null (nothing will write the header: it is
// not kept), and, with `s_head`, prints the line on standard output. The
// empty line ends the header: CR LF goes to standard output whatever the
// settings, and 1 stops the iteration. The header text never holds more
// than kMostHeaderBytes, which the line iteration's bound sees to.
int onHeaderLine(std::string_view line, bool s_head, BoundedText* headerText);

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
