#include "app/main.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "app/help.h"
#include "http/request.h"
#include "http/response.h"
#include "net/connect.h"
#include "options/options.h"
#include "os/os.h"
#include "runtime/console.h"
#include "stream/bounded_text.h"
#include "stream/buffered_file.h"
#include "stream/memory_stream.h"
#include "stream/socket_stream.h"

namespace brindlefetch {
namespace {

std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

int main(const std::vector<std::string>& args) {
  if (args.size() == 1) {
    printHelp();
    return 0;
  }

  Options options;
  std::vector<ArgumentSpan> credentials;
  options.parse(args, credentials);
  // From here on the user name and password are read from `options` alone:
  // blank them in the command line that other users of the machine can read.
  for (const ArgumentSpan& span : credentials) {
    os::blankArgumentBytes(span.argument, span.offset, span.length);
  }

  // The objects below are released in reverse order of making when main
  // ends, normally or by a failure: body store, output file (what it still
  // holds written first), socket stream, socket.
  const std::unique_ptr<TcpSocket> socket =
      connectToHost(*options.host, options.port, options.retry);

  SocketStream stream(*socket, options.wait);
  const std::string request = buildRequest(options);
  // Every byte of the request goes out, or the run fails.
  const std::span<const std::uint8_t> requestBytes = bytesOf(request);
  stream.writeFully(requestBytes.data(), requestBytes.size());
  stream.flush();

  // Opened before any byte of the response is read, so a file that cannot
  // be made costs no download.
  std::optional<BufferedFile> file;
  if (options.f_head || options.f_body) {
    file.emplace(*options.output, kModeNewOutput, 8192);
  }

  // Kept only for the file: a header that nothing writes costs one line's
  // memory, and counts against the same bound all the same.
  BoundedText headerText;
  BoundedText* const kept = options.f_head ? &headerText : nullptr;
  stream.forEachLine(
      [&](std::string_view line) {
        return onHeaderLine(line, options.s_head, kept);
      },
      kMostHeaderBytes);
  if (options.f_head) {
    file->writeBytes(bytesOf(headerText.view()));
    file->flush();
    // Written: its memory goes back before the body may need it.
    headerText.release();
  }

  if (!options.s_body && !options.f_body) {
    // Closed here, not only when discarded: a close that fails fails the run.
    if (file)
      file->close();
    return 0;
  }

  // The header's empty line ended at its CR (the line reader never reads
  // ahead on a socket), so this is its LF. After a bare-LF empty line it is
  // the body's first byte, dropped all the same: the body has always been
  // read this way.
  stream.readByte();
  MemoryStream body;
  readBody(stream, options.buf, body, options.wait);

  const std::span<const std::uint8_t> contents = body.contents();
  if (options.s_body) {
    writeText({std::string_view(reinterpret_cast<const char*>(contents.data()),
                                contents.size())});
  }
  if (options.f_body) {
    file->writeBytes(contents);
    file->flush();
  }
  if (file)
    file->close();
  return 0;
}

}  // namespace brindlefetch
