// Micro-benchmarks of the hot paths: the option parser, the line reader, the
// body store and the standard output translation.
//   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release
//     -DBRINDLEFETCH_BENCHMARKS=ON
//   cmake --build build-bench && build-bench/brindlefetch_benchmarks
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "options/options.h"
#include "runtime/console.h"
#include "stream/memory_stream.h"
#include "stream/stream.h"

namespace brindlefetch {
namespace {

void BM_Parse(benchmark::State& state) {
  const std::vector<std::string> args = {
      "brindlefetch", "--host=example.com", "--path=/a/b.zip", "--port=8080",
      "--user=u",     "--pass=p",           "--s_head",        "--f_body",
      "--output=out", "--retry=3",          "--buf=65536"};
  for (auto _ : state) {
    Options options;
    options.parse(args);
    benchmark::DoNotOptimize(options);
  }
}
BENCHMARK(BM_Parse);

// A command line of N arguments, nearly all of one option ("--path=/x"
// repeated, as a script that builds its command line may make it): the
// parse's cost against the length, which the system lets reach about 200,000
// arguments.
void BM_ParseLongCommandLine(benchmark::State& state) {
  std::vector<std::string> args = {"brindlefetch", "--host=example.com"};
  args.resize(static_cast<std::size_t>(state.range(0)), "--path=/x");
  for (auto _ : state) {
    Options options;
    options.parse(args);
    benchmark::DoNotOptimize(options);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ParseLongCommandLine)
    ->RangeMultiplier(10)
    ->Range(1000, 100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

// A stream that hands out a fixed header, like a socket that never runs dry.
class HeaderSource : public Stream {
 public:
  explicit HeaderSource(const std::string& bytes) : bytes_(bytes) {
    readable_ = true;
  }
  std::size_t readSome(std::uint8_t* dest, std::size_t n) override {
    const std::size_t count = std::min(n, bytes_.size() - at_);
    std::memcpy(dest, bytes_.data() + at_, count);
    at_ += count;
    endSeen_ = count == 0;
    return count;
  }
  std::size_t writeSome(const std::uint8_t*, std::size_t) override { return 0; }
  std::uint64_t seek(std::int64_t, SeekFrom) override { return 0; }

 private:
  const std::string& bytes_;
  std::size_t at_ = 0;
};

void BM_ForEachLine(benchmark::State& state) {
  std::string header = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 20; ++i) {
    header += "X-Header-" + std::to_string(i) + ": some value of a header\r\n";
  }
  header += "\r\n";
  for (auto _ : state) {
    HeaderSource source(header);
    std::size_t bytes = 0;
    source.forEachLine(
        [&](std::string_view line) {
          bytes += line.size();
          return line.empty() ? 1 : 0;
        },
        MemoryStream::kMaxContents);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(header.size()));
}
BENCHMARK(BM_ForEachLine);

void BM_MemoryStreamAppend(benchmark::State& state) {
  const std::size_t block = static_cast<std::size_t>(state.range(0));
  const std::vector<std::uint8_t> data(block, 0x5A);
  constexpr std::size_t kTotal = 64 << 20;
  for (auto _ : state) {
    MemoryStream body;
    for (std::size_t done = 0; done < kTotal; done += block) {
      body.writeSome(data.data(), block);
    }
    benchmark::DoNotOptimize(body.contents().data());
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(kTotal));
}
BENCHMARK(BM_MemoryStreamAppend)->Arg(1024)->Arg(65536)->Arg(1 << 20);

void BM_StdoutTranslation(benchmark::State& state) {
  // Text with a LF every 64 bytes, written to the null device.
  std::string text(16 << 20, 'a');
  for (std::size_t i = 63; i < text.size(); i += 64) text[i] = '\n';
  const int fd = ::open("/dev/null", O_WRONLY);
  for (auto _ : state) {
    TextStream out(fd);
    out.writeText({text});
    out.flush();
  }
  ::close(fd);
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_StdoutTranslation);

}  // namespace
}  // namespace brindlefetch

BENCHMARK_MAIN();
