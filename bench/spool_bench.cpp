// spool_bench: how fast the spool takes and gives back datagrams, so that it
// is never the relay's bottleneck: datagrams per second appended in batches
// (as the listener spools what the database cannot take, and as the reader
// overflows into it) and read, stored and settled in batches (as a drain
// does), into a spool file on this machine's disk. Prints the figures of
// google/benchmark; items_per_second is datagrams per second.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "SyslogLines.h"
#include "relay/Spool.h"

namespace {

// A spool file in a fresh folder under /var/tmp (a disk, not a memory file
// system), removed afterwards.
class TSpoolFile {
 public:
  TSpoolFile() {
    std::string folder = "/var/tmp/zel_spool_bench.XXXXXX";
    if (::mkdtemp(folder.data()) == nullptr) {
      throw std::runtime_error("mkdtemp");
    }
    FFolder = folder;
  }
  ~TSpoolFile() { std::filesystem::remove_all(FFolder); }
  std::string Path() const { return FFolder + "/spool.db"; }

 private:
  std::string FFolder;
};

// `count` typical syslog lines and their datagrams.
struct TLines {
  explicit TLines(std::size_t count) : Texts(count, std::string(512, '\0')) {
    for (std::size_t i = 0; i < count; ++i) {
      Texts[i].resize(zel::bench::SyslogLine(i, Texts[i]));
      Datagrams.push_back({Texts[i], zel::TSenderAddress::FromIPv4(0xC0000207u), 514,
                           std::chrono::system_clock::now()});
    }
  }
  std::vector<std::string> Texts;
  std::vector<zel::TDatagram> Datagrams;
};

void BM_SpoolAppend(benchmark::State& state) {
  const TSpoolFile file;
  zel::TSpool spool(file.Path(), std::uint64_t{64} << 30);
  const TLines lines(static_cast<std::size_t>(state.range(0)));
  std::uint64_t datagrams = 0;
  for (auto _ : state) {
    datagrams += spool.Append(lines.Datagrams);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(datagrams));
}
BENCHMARK(BM_SpoolAppend)->Arg(1)->Arg(100)->Arg(1000)->UseRealTime();

// A drain's part of the spool: read a batch, settle it.
void BM_SpoolReadAndSettle(benchmark::State& state) {
  const TSpoolFile file;
  zel::TSpool spool(file.Path(), std::uint64_t{64} << 30);
  const auto batch = static_cast<std::size_t>(state.range(0));
  const TLines lines(batch);
  std::uint64_t datagrams = 0;
  for (auto _ : state) {
    state.PauseTiming();
    spool.Append(lines.Datagrams);
    state.ResumeTiming();
    const std::size_t read = spool.Read(batch).size();
    spool.Settle(read, {});
    datagrams += read;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(datagrams));
}
BENCHMARK(BM_SpoolReadAndSettle)->Arg(100)->Arg(1000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
