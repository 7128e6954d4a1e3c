#include "http/response.h"

#include <algorithm>
#include <limits>

#include "runtime/console.h"
#include "runtime/pause.h"

namespace brindlefetch {

namespace {

// The header text's bound in the size_t of this build: 4294967295 is the
// largest size_t where it has 32 bits.
constexpr std::size_t kMostHeaderText =
    static_cast<std::size_t>(std::min<std::uint64_t>(
        kMostHeaderBytes, std::numeric_limits<std::size_t>::max()));

void keepLine(std::string_view line, BoundedText* headerText) {
  if (headerText == nullptr)
    return;
  headerText->append(line, kMostHeaderText);
  headerText->append("\r\n", kMostHeaderText);
}

}  // namespace

int onHeaderLine(std::string_view line, bool s_head, BoundedText* headerText) {
  if (line.empty()) {
    // On the console this CR LF shows as CR CR LF (text mode adds a CR before
    // every LF); the file gets CR LF.
    writeText({"\r\n"});
    keepLine(line, headerText);
    return 1;
  }
  keepLine(line, headerText);
  if (s_head)
    writeLine({line});
  return 0;
}

void readBody(Stream& in, std::size_t blockSize, MemoryStream& body,
              std::int64_t wait) {
  // Small blocks are received many to a system call where the stream can:
  // the same receives of at most blockSize bytes each, without a call per
  // block.
  const std::size_t count = in.batchBlocks(blockSize);
  // A receive hands over no more than has arrived, so one large block is
  // offered a room that grows with what arrives rather than blockSize bytes
  // of store at once: a large buf costs nothing until the data comes.
  std::size_t room = std::min(blockSize, kFirstRoom);
  for (;;) {
    const std::size_t block = count > 1 ? blockSize : room;
    std::uint8_t* dest = body.prepare(block * count).data();
    const std::size_t n = in.readBlocks(dest, block, count);
    if (n == 0 && !in.atEnd())
      pauseThread(pausePeriod(wait));
    body.commit(n);
    if (in.atEnd())
      return;
    // A full room may have left bytes waiting: the next one is twice as big.
    if (n == room && room < blockSize)
      room = room > blockSize / 2 ? blockSize : room * 2;
  }
}

}  // namespace brindlefetch
