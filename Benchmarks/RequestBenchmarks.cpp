// Whole read and save sequences through the host library on in-memory files,
// through the loaded module and through the linked-in entry point.
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <string>

#include "HostSession.h"
#include "PluginModule.h"
#include "SupportLibrary.h"
#include "Workloads.h"
#include "host/PluginGlobals.h"

namespace {

constexpr int32_t kWidth = 8000;
constexpr int32_t kHeight = 6000;

const HostImage& Image(Workload kind) {
  static std::map<Workload, HostImage> images;
  auto it = images.find(kind);
  if (it == images.end()) it = images.emplace(kind, MakeWorkload(kind, kWidth, kHeight)).first;
  return it->second;
}

PluginEntry ModuleEntry() {
  static PluginModule module;
  static bool loaded = false;
  if (!loaded) {
    std::string error;
    loaded = LoadPluginModule(PCX_BENCH_MODULE, &module, &error);
    if (!loaded) std::fprintf(stderr, "cannot load the module: %s\n", error.c_str());
  }
  return module.entry;
}

PluginEntry EntryFor(bool module) { return module ? ModuleEntry() : PluginMain; }

// The workload saved once, as the file the read benchmarks open.
const std::vector<uint8_t>& Encoded(Workload kind) {
  static std::map<Workload, std::vector<uint8_t>> files;
  auto it = files.find(kind);
  if (it == files.end()) {
    FileRef out = SupportOpenMemoryFile(nullptr, 0);
    HostSession session(PluginMain);
    session.Save(out, Image(kind));
    const uint8_t* data = SupportMemoryFileData(out);
    it = files.emplace(kind, std::vector<uint8_t>(data, data + SupportFileSize(out))).first;
    SupportCloseFile(out);
  }
  return it->second;
}

void BM_Read(benchmark::State& state, Workload kind, bool module) {
  const PluginEntry entry = EntryFor(module);
  const std::vector<uint8_t>& file = Encoded(kind);
  if (entry == nullptr || file.size() <= 128) {
    state.SkipWithError("no module or no encoded file");
    return;
  }
  FileRef in = SupportOpenMemoryFile(file.data(), file.size());
  HostImage image;
  // One read before the timing, so that the image's pages are in place as
  // the host's would be after its first image: the figure is the read's own.
  HostSession(entry).Read(in, &image);
  for (auto _ : state) {
    HostSession session(entry);
    const SequenceReport report = session.Read(in, &image);
    if (report.result != 0) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(image.pixels.data());
  }
  SupportCloseFile(in);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(DecodedBytes(Image(kind))));
  state.counters["encoded_bytes"] = static_cast<double>(file.size());
}

void BM_Save(benchmark::State& state, Workload kind, bool module) {
  const PluginEntry entry = EntryFor(module);
  if (entry == nullptr) {
    state.SkipWithError("no module");
    return;
  }
  const HostImage& image = Image(kind);
  // One output file for every iteration, so the figure holds no regrowth.
  FileRef out = SupportOpenMemoryFile(nullptr, 0);
  HostSession(entry).Save(out, image);  // the file grows to its size before the timing
  int32_t estimate = 0;
  for (auto _ : state) {
    HostSession session(entry);
    const SequenceReport report = session.Save(out, image);
    if (report.result != 0) {
      state.SkipWithError("save failed");
      break;
    }
    estimate = report.estimate;
  }
  SupportCloseFile(out);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(DecodedBytes(image)));
  state.counters["encoded_bytes"] = static_cast<double>(estimate);
}

// The bound: copying the decoded bytes once in memory.
void BM_Memcpy(benchmark::State& state, Workload kind) {
  const HostImage& image = Image(kind);
  std::vector<uint8_t> copy(image.pixels.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), image.pixels.data(), copy.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(copy.size()));
}

void RegisterAll() {
  for (const WorkloadInfo& w : kWorkloads) {
    const std::string name = w.name;
    for (bool module : {true, false}) {
      const std::string how = module ? "module" : "linked";
      benchmark::RegisterBenchmark(("read/" + name + "/" + how).c_str(), BM_Read, w.kind, module)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
      benchmark::RegisterBenchmark(("save/" + name + "/" + how).c_str(), BM_Save, w.kind, module)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
    benchmark::RegisterBenchmark(("memcpy/" + name).c_str(), BM_Memcpy, w.kind)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
}

}  // namespace

int main(int argc, char** argv) {
  RegisterAll();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
