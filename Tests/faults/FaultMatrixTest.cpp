// The fault matrix: for a read and a save of every kind of image, each host
// and support call is made to fail once at each of its indices in that run,
// and the host cancels at every row. Whatever fails, the request says so
// (never 0 with output missing), the finish request leaves nothing held, and
// a save that reports success wrote the whole file. A last check maps every
// call the runs made back to its line in the plug-in's sources, so that no
// call site escapes the matrix.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <dlfcn.h>
#endif

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "TestSession.h"
#include "PcxTestFiles.h"
#include "SupportTesting.h"
#include "TestImages.h"
#include "TestModule.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Codes the test's faults answer with, told apart from the plug-in's own.
constexpr int16_t kAllocateCode = -77;
constexpr int16_t kAdvanceCode = -66;
constexpr int16_t kFileCode = kSupportIoError;

Bytes LoadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

enum class Call {
  NewHandle,
  AllocateBuffer,
  NewPtr,
  NewPtrClear,
  FSRead,
  FSWrite,
  FSSetForkPosition,
  FSGetForkSize,
  Advance,
  Cancel
};
constexpr Call kCalls[] = {
    Call::NewHandle, Call::AllocateBuffer,    Call::NewPtr,        Call::NewPtrClear, Call::FSRead,
    Call::FSWrite,   Call::FSSetForkPosition, Call::FSGetForkSize, Call::Advance,     Call::Cancel};

const char* Name(Call c) {
  switch (c) {
    case Call::NewHandle:
      return "newHandle";
    case Call::AllocateBuffer:
      return "allocateBuffer";
    case Call::NewPtr:
      return "NewPtr";
    case Call::NewPtrClear:
      return "NewPtrClear";
    case Call::FSRead:
      return "FSRead";
    case Call::FSWrite:
      return "FSWrite";
    case Call::FSSetForkPosition:
      return "FSSetForkPosition";
    case Call::FSGetForkSize:
      return "FSGetForkSize";
    case Call::Advance:
      return "advance";
    case Call::Cancel:
      return "testCancel";
  }
  return "?";
}

int32_t SupportKind(Call c) {
  switch (c) {
    case Call::NewPtr:
      return kCallNewPtr;
    case Call::NewPtrClear:
      return kCallNewPtrClear;
    case Call::FSRead:
      return kCallFSRead;
    case Call::FSWrite:
      return kCallFSWrite;
    case Call::FSSetForkPosition:
      return kCallFSSetForkPosition;
    case Call::FSGetForkSize:
      return kCallFSGetForkSize;
    default:
      return -1;
  }
}

// The results a failure of the call may give: its own code, or what the
// request turns it into (a failing header or palette read makes the file
// unreadable; no memory for the stream is kErrNoMemory).
std::vector<int16_t> ExpectedResults(Call c) {
  switch (c) {
    case Call::NewHandle:
    case Call::NewPtr:
    case Call::NewPtrClear:
      return {kErrNoMemory};
    case Call::AllocateBuffer:
      return {kAllocateCode};
    case Call::Advance:
      return {kAdvanceCode};
    case Call::Cancel:
      return {kErrCanceled};
    case Call::FSRead:
    case Call::FSSetForkPosition:
      return {kFileCode, kErrBadFile};
    case Call::FSWrite:
    case Call::FSGetForkSize:
      return {kFileCode};
  }
  return {};
}

// A call whose failure the plug-in may outlive: the stream's first move to
// offset 0 is not looked at, and a read-ahead past the data may never be used.
bool MaySucceed(Call c) { return c == Call::FSRead || c == Call::FSSetForkPosition; }

// Every call site any run reached, across the whole program.
std::map<Call, std::set<const void*>>& HostSites() {
  static std::map<Call, std::set<const void*>> sites;
  return sites;
}

struct Outcome {
  int16_t result = 0;
  int32_t liveBuffers = 0;
  int32_t livePointers = 0;
  int32_t openFiles = 0;
  size_t alerts = 0;
  std::map<Call, int32_t> counts;
  HostImage image;  // read: what arrived
  Bytes file;       // save: what was written
  int32_t estimate = -1;
};

void Arm(TestSession& session, Call c, int32_t index) {
  switch (c) {
    case Call::NewHandle:
      session.faults.newHandleFailAt = index;
      break;
    case Call::AllocateBuffer:
      session.faults.allocateFailAt = index;
      break;
    case Call::Advance:
      session.faults.advanceFailAt = index;
      break;
    case Call::Cancel:
      session.faults.cancelAtCall = index;
      break;
    default:
      SupportFailCall(SupportKind(c), index, kFileCode);
      break;
  }
}

void Collect(TestSession& session, Outcome* out) {
  out->liveBuffers = session.LiveBuffers();
  out->livePointers = SupportLivePointers();
  out->alerts = SupportAlertCount();
  out->counts[Call::NewHandle] = session.stats.newHandleCalls;
  out->counts[Call::AllocateBuffer] = session.stats.allocateCalls;
  out->counts[Call::Advance] = session.stats.advanceCalls;
  out->counts[Call::Cancel] = session.stats.testCancelCalls;
  for (Call c : kCalls) {
    if (SupportKind(c) >= 0) out->counts[c] = SupportCallCount(SupportKind(c));
  }
  auto& sites = HostSites();
  sites[Call::NewHandle].insert(session.stats.newHandleSites.begin(), session.stats.newHandleSites.end());
  sites[Call::AllocateBuffer].insert(session.stats.allocateSites.begin(), session.stats.allocateSites.end());
  sites[Call::Advance].insert(session.stats.advanceSites.begin(), session.stats.advanceSites.end());
  sites[Call::Cancel].insert(session.stats.testCancelSites.begin(), session.stats.testCancelSites.end());
}

Outcome RunRead(const Bytes& bytes, Call c = Call::Cancel, int32_t index = 0) {
  Outcome out;
  SupportReset();
  FileRef file = SupportOpenMemoryFile(bytes.data(), bytes.size());
  {
    TestSession session(ModuleEntry());
    session.faults.allocateCode = kAllocateCode;
    session.faults.advanceCode = kAdvanceCode;
    if (index != 0) Arm(session, c, index);
    // The plug-in's own answer, not what the host made of it.
    out.result = session.Read(file, &out.image).PluginResult();
    Collect(session, &out);
  }
  SupportCloseFile(file);
  out.openFiles = SupportOpenFiles();
  return out;
}

Outcome RunSave(const HostImage& image, Call c = Call::Cancel, int32_t index = 0) {
  Outcome out;
  SupportReset();
  FileRef file = SupportOpenMemoryFile(nullptr, 0);
  {
    TestSession session(ModuleEntry());
    session.faults.allocateCode = kAllocateCode;
    session.faults.advanceCode = kAdvanceCode;
    if (index != 0) Arm(session, c, index);
    const SequenceReport report = session.Save(file, image);
    out.result = report.PluginResult();
    out.estimate = report.estimate;
    Collect(session, &out);
  }
  const uint8_t* data = SupportMemoryFileData(file);
  out.file.assign(data, data + SupportFileSize(file));
  SupportCloseFile(file);
  out.openFiles = SupportOpenFiles();
  return out;
}

// The colour every pixel shows: indexed through the lookup tables, the
// other modes by their bytes.
std::vector<std::array<uint8_t, 3>> Colours(const HostImage& image) {
  std::vector<std::array<uint8_t, 3>> colours;
  for (int32_t y = 0; y < image.height; ++y) {
    const uint8_t* row = image.Row(y);
    if (image.mode != HostMode::Indexed) {
      for (size_t i = 0; i < image.RowBytes(); ++i) colours.push_back({row[i], 0, 0});
      continue;
    }
    for (int32_t x = 0; x < image.width; ++x)
      colours.push_back({image.red[row[x]], image.green[row[x]], image.blue[row[x]]});
  }
  return colours;
}

bool SameImage(const HostImage& a, const HostImage& b) {
  return a.mode == b.mode && a.width == b.width && a.height == b.height && a.pixels == b.pixels &&
         std::equal(a.red, a.red + 256, b.red) && std::equal(a.green, a.green + 256, b.green) &&
         std::equal(a.blue, a.blue + 256, b.blue);
}

// Images to save: random runs of values, with palettes that lead the writer
// to each of its layouts.
HostImage MakeImage(HostMode mode, int32_t width, int32_t height, uint32_t seed, int32_t significant = 256,
                    bool noise = false) {
  std::mt19937 random(seed);
  HostImage image = BlankImage(mode, width, height);
  for (int i = 0; i < 256; ++i) {
    const bool own = i < significant;
    image.red[i] = own ? static_cast<uint8_t>(i) : 0;
    image.green[i] = own ? static_cast<uint8_t>(random()) : 0;
    image.blue[i] = own ? static_cast<uint8_t>(255 - i) : 0;
  }
  const uint32_t values = mode == HostMode::Indexed ? static_cast<uint32_t>(significant) : 256;
  FillRandomRuns(image.pixels.data(), image.pixels.size(), &random, values, noise ? 1 : 70);
  ClearBitmapPadding(&image);
  return image;
}

// An 8-bit file longer than the stream's two buffers, so that reaching the
// trailing block and coming back are real moves of the file position.
Bytes LargeIndexedFile() {
  PcxFile s;
  s.width = 200;
  s.height = 180;
  s.trailing = true;
  for (int k = 0; k < 256; ++k) s.trailer[k] = TestColour(static_cast<uint32_t>(k));
  std::mt19937 random(7);
  std::vector<uint32_t> pixels(static_cast<size_t>(s.width * s.height));
  for (uint32_t& p : pixels) p = random() % 256;
  return BuildPcx(s, pixels);
}

// Rows of 36000 bytes: more than one row chunk, handed over in turn.
Bytes WideRgbFile() {
  PcxFile s;
  s.planes = 3;
  s.width = 12000;
  s.height = 40;
  std::vector<uint32_t> pixels(static_cast<size_t>(s.width * s.height));
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint32_t>((i / 50) * 0x010305u) & 0xFFFFFFu;
  return BuildPcx(s, pixels);
}

std::vector<std::string> SampleNames() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(PCX_SAMPLES)) {
    if (entry.path().extension() == ".pcx") names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

struct ReadCase {
  std::string name;
  Bytes bytes;
};

std::vector<ReadCase> ReadCases() {
  std::vector<ReadCase> cases;
  for (const std::string& name : SampleNames())
    cases.push_back({name, LoadFile(std::string(PCX_SAMPLES) + "/" + name)});
  cases.push_back({"large-idx8-200x180", LargeIndexedFile()});
  cases.push_back({"rgb24-12000x40", WideRgbFile()});
  // Damaged data: the refill past the end and the alert are on the path.
  cases.push_back({"cut-idx8-100x60", LoadFile(std::string(PCX_FIXTURES) + "/damaged/cut-idx8-100x60.pcx")});
  return cases;
}

struct SaveCase {
  std::string name;
  HostImage image;
  // The layout the writer must choose, as BitsPerPixel and NPlanes; 0: any.
  int bitsPerPixel = 0, planes = 0;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }
void PrintTo(const SaveCase& c, std::ostream* os) { *os << c.name; }

std::vector<SaveCase> SaveCases() {
  std::vector<SaveCase> cases = {
      {"bitmap-37x9", MakeImage(HostMode::Bitmap, 37, 9, 1), 1, 1},
      {"gray-23x7", MakeImage(HostMode::Grayscale, 23, 7, 2), 8, 1},
      {"indexed16-29x6", MakeImage(HostMode::Indexed, 29, 6, 3, 16), 1, 4},
      {"indexed256-31x5", MakeImage(HostMode::Indexed, 31, 5, 4), 8, 1},
      {"rgb-19x6", MakeImage(HostMode::Rgb, 19, 6, 5), 8, 3},
      {"indexed256-noise-200x180", MakeImage(HostMode::Indexed, 200, 180, 6, 256, true), 8, 1},
      // More than one row chunk (1 MiB), so that the write hands chunks back.
      {"gray-32000x40", MakeImage(HostMode::Grayscale, 32000, 40, 7), 8, 1},
  };
  // Every sample as the plug-in opened it, saved again.
  for (const std::string& name : SampleNames()) {
    const Outcome read = RunRead(LoadFile(std::string(PCX_SAMPLES) + "/" + name));
    EXPECT_EQ(read.result, 0) << name;
    cases.push_back({"sample-" + name, read.image, 0, 0});
  }
  return cases;
}

std::string Describe(Call c, int32_t index) { return std::string(Name(c)) + " #" + std::to_string(index) + " fails"; }

// What every run must leave behind, whatever failed.
void ExpectNothingHeld(const Outcome& out, const std::string& what) {
  EXPECT_EQ(out.liveBuffers, 0) << what << ": chunk buffers held after the finish request";
  EXPECT_EQ(out.livePointers, 0) << what << ": stream blocks held after the finish request";
  EXPECT_EQ(out.openFiles, 0) << what;
}

void ExpectFailureReported(Call c, int16_t result, bool complete, const std::string& what) {
  const std::vector<int16_t> expected = ExpectedResults(c);
  if (result == 0) {
    EXPECT_TRUE(MaySucceed(c) && complete) << what << ": success with the output incomplete or another call refused";
    return;
  }
  EXPECT_NE(std::find(expected.begin(), expected.end(), result), expected.end()) << what << ": result " << result;
}

template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& param) {
  std::string name = param.param.name;
  for (char& ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
}

class ReadFaults : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadFaults, EveryCallFailsOnceAtEachIndex) {
  const Bytes& bytes = GetParam().bytes;
  const Outcome clean = RunRead(bytes);
  ASSERT_EQ(clean.result, 0);
  ExpectNothingHeld(clean, "clean read");
  EXPECT_GE(clean.counts.at(Call::Cancel), clean.image.height);
  int32_t runs = 0;
  for (Call c : kCalls) {
    for (int32_t index = 1; index <= clean.counts.at(c); ++index, ++runs) {
      const std::string what = Describe(c, index);
      const Outcome out = RunRead(bytes, c, index);
      ExpectFailureReported(c, out.result, SameImage(out.image, clean.image), what);
      ExpectNothingHeld(out, what);
      EXPECT_LE(out.alerts, 1u) << what;
    }
  }
  EXPECT_GT(runs, clean.image.height);
}

INSTANTIATE_TEST_SUITE_P(Files, ReadFaults, ::testing::ValuesIn(ReadCases()), CaseName<ReadCase>);

class SaveFaults : public ::testing::TestWithParam<SaveCase> {};

TEST_P(SaveFaults, EveryCallFailsOnceAtEachIndex) {
  const HostImage& image = GetParam().image;
  const Outcome clean = RunSave(image);
  ASSERT_EQ(clean.result, 0);
  ExpectNothingHeld(clean, "clean save");
  ASSERT_EQ(clean.file.size(), static_cast<size_t>(clean.estimate));
  ASSERT_GT(clean.file.size(), 128u);
  if (GetParam().planes != 0) {
    EXPECT_EQ(clean.file[3], GetParam().bitsPerPixel) << "BitsPerPixel";
    EXPECT_EQ(clean.file[65], GetParam().planes) << "NPlanes";
  }
  // The clean file opens to the image's colours.
  const Outcome back = RunRead(clean.file);
  ASSERT_EQ(back.result, 0);
  EXPECT_EQ(back.alerts, 0u);
  EXPECT_EQ(back.image.mode, image.mode);
  EXPECT_TRUE(Colours(back.image) == Colours(image)) << "the saved file opens to other colours";
  EXPECT_GE(clean.counts.at(Call::Cancel), 2 * image.height);  // estimate and write

  for (Call c : kCalls) {
    for (int32_t index = 1; index <= clean.counts.at(c); ++index) {
      const std::string what = Describe(c, index);
      const Outcome out = RunSave(image, c, index);
      // A success must have written exactly the clean file.
      ExpectFailureReported(c, out.result, out.file == clean.file, what);
      ExpectNothingHeld(out, what);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Images, SaveFaults, ::testing::ValuesIn(SaveCases()), CaseName<SaveCase>);

// --- call-site coverage ---------------------------------------------------
// Return addresses are mapped to source lines with binutils' addr2line on the
// build machine's module.
#if !defined(_WIN32)

// Source lines of the plug-in that call c, as "dir/File.cpp:line".
std::set<std::string> SourceSites(Call c) {
  static const std::map<Call, std::regex> patterns = {
      {Call::NewHandle, std::regex(R"(newHandle\()")},
      {Call::AllocateBuffer, std::regex(R"(allocateBuffer\()")},
      {Call::NewPtr, std::regex(R"(\bNewPtr\()")},
      {Call::NewPtrClear, std::regex(R"(\bNewPtrClear\()")},
      {Call::FSRead, std::regex(R"(\bFSRead\()")},
      {Call::FSWrite, std::regex(R"(\bFSWrite\()")},
      {Call::FSSetForkPosition, std::regex(R"(\bFSSetForkPosition\()")},
      {Call::FSGetForkSize, std::regex(R"(\bFSGetForkSize\()")},
      {Call::Advance, std::regex(R"(advance\(\))")},
      {Call::Cancel, std::regex(R"(testCancel\(\))")},
  };
  std::set<std::string> sites;
  const std::filesystem::path root = std::filesystem::path(PCX_SOURCE_DIR) / "FileFormats/PCX";
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.path().extension() != ".cpp") continue;
    std::ifstream in(entry.path());
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      const size_t comment = line.find("//");
      if (comment != std::string::npos) line.erase(comment);
      if (std::regex_search(line, patterns.at(c))) {
        sites.insert(std::filesystem::relative(entry.path(), root).generic_string() + ":" + std::to_string(number));
      }
    }
  }
  return sites;
}

// The source line of each return address in the module, by its debug
// information: the call instruction ends just before the address.
std::map<const void*, std::string> SourceLines(const std::set<const void*>& addresses) {
  std::map<const void*, std::string> lines;
  if (addresses.empty()) return lines;
  std::string command = std::string("addr2line -a -i -e '") + PCX_TEST_MODULE + "'";
  std::map<uint64_t, const void*> byOffset;
  for (const void* address : addresses) {
    Dl_info info{};
    if (dladdr(address, &info) == 0 || info.dli_fbase == nullptr) continue;
    const uint64_t offset = reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(info.dli_fbase) - 1;
    byOffset[offset] = address;
    command += " 0x" + [&] {
      char text[32];
      std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(offset));
      return std::string(text);
    }();
  }
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return lines;
  char buffer[4096];
  const void* current = nullptr;
  bool first = false;
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
    std::string line(buffer);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.rfind("0x", 0) == 0) {
      const auto found = byOffset.find(std::stoull(line, nullptr, 16));
      current = found == byOffset.end() ? nullptr : found->second;
      first = true;
      continue;
    }
    if (!first || current == nullptr) continue;
    first = false;  // the innermost frame: the call itself, also when inlined
    const size_t discriminator = line.find(" (discriminator");
    if (discriminator != std::string::npos) line.erase(discriminator);
    const size_t at = line.find("FileFormats/PCX/");
    lines[current] = at == std::string::npos ? line : line.substr(at + std::string("FileFormats/PCX/").size());
  }
  pclose(pipe);
  return lines;
}

// Call sites no request sequence reaches, with the reason. Each must still
// be a call site in the sources, so that the list cannot go stale.
const std::map<std::string, std::string> kUnreachable = {
    {"storage/FileStream.cpp:198",
     "a write stream is only moved to where it already stands (the header at 0, the trailing block right "
     "behind the lines, which the write checks), and such a move makes no host call; fuzz_stream drives it"},
};

TEST(FaultMatrixCoverage, EveryCallSiteOfThePlugInIsReachedByTheMatrix) {
  SupportClearCallSites();
  HostSites().clear();
  for (const ReadCase& c : ReadCases()) EXPECT_EQ(RunRead(c.bytes).result, 0) << c.name;
  for (const SaveCase& c : SaveCases()) EXPECT_EQ(RunSave(c.image).result, 0) << c.name;

  std::set<std::string> allSites;
  for (Call c : kCalls) {
    const std::set<std::string> sites = SourceSites(c);
    allSites.insert(sites.begin(), sites.end());
  }
  for (const auto& [site, reason] : kUnreachable) EXPECT_EQ(allSites.count(site), 1u) << site << " is no call site";

  for (Call c : kCalls) {
    std::set<const void*> addresses;
    if (SupportKind(c) >= 0) {
      const size_t n = SupportCallSites(SupportKind(c), nullptr, 0);
      std::vector<const void*> found(n);
      SupportCallSites(SupportKind(c), found.data(), n);
      addresses.insert(found.begin(), found.end());
    } else {
      addresses = HostSites()[c];
    }
    std::set<std::string> reached;
    for (const auto& [address, line] : SourceLines(addresses)) reached.insert(line);
    std::set<std::string> expected = SourceSites(c);
    EXPECT_FALSE(expected.empty()) << Name(c);
    for (const auto& [site, reason] : kUnreachable) {
      if (expected.erase(site) == 1) {
        EXPECT_EQ(reached.count(site), 0u) << site << " is reached after all";
      }
    }
    for (const std::string& site : expected) {
      EXPECT_EQ(reached.count(site), 1u) << Name(c) << " at " << site << " is never called by the matrix's runs";
    }
    for (const std::string& site : reached) {
      if (kUnreachable.count(site) != 0) continue;
      EXPECT_EQ(expected.count(site), 1u)
          << Name(c) << " reached from " << site << ", not a call site found in the sources";
    }
  }
}

#endif  // !_WIN32

}  // namespace
