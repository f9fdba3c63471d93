// The built module as a host sees it: loaded by path, entry point by name.
#include <cstdio>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

#if !defined(_WIN32)
std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}
#endif

TEST(ModuleTest, ExportsOnlyPluginMainAndNeedsTheSupportLibrary) {
  PluginModule module;
  std::string error;
  ASSERT_TRUE(LoadPluginModule(PCX_TEST_MODULE, &module, &error)) << error;
  EXPECT_NE(module.entry, nullptr);
  EXPECT_EQ(FindModuleSymbol(module, "DispatchSelector"), nullptr);
  EXPECT_EQ(FindModuleSymbol(module, "OpenFileStream"), nullptr);
  UnloadPluginModule(&module);

#if !defined(_WIN32)
  // Read from the file: the defined dynamic symbols, and what it links against.
  // (The Windows build checks its DLL's exports and imports with a PE reader.)
  const std::string defined = RunCommand(std::string("nm -D --defined-only ") + PCX_TEST_MODULE);
  std::string own;
  size_t start = 0;
  while (start < defined.size()) {
    const size_t end = defined.find('\n', start);
    const std::string line = defined.substr(start, end - start);
    start = end == std::string::npos ? defined.size() : end + 1;
    if (line.size() > 19 && (line[17] == 'T' || line[17] == 'D' || line[17] == 'B')) own += line.substr(19) + " ";
  }
  EXPECT_EQ(own, "AboutDlgProc PluginMain ");
  const std::string dynamic = RunCommand(std::string("readelf -d ") + PCX_TEST_MODULE);
  EXPECT_NE(dynamic.find("Shared library: [libPLUGIN.so]"), std::string::npos) << dynamic;
#endif
}

#if !defined(_WIN32)
// What the tests' build of the support library and their host session add;
// none of it may be in what ships.
const char* const kTestHooks[] = {
    "SupportReset",        "SupportSetLogging", "SupportLog",           "SupportCallCount",
    "SupportCallSites",    "SupportCallRecord", "SupportFailCall",      "SupportClearFaults",
    "SupportLivePointers", "SupportOpenFiles",  "SupportSetDialogInit", "TestSession",
    "HostFaults",          "HostStats"};

// Every symbol and every string of each shipped file, debug information
// included: none of it may come from the tests' doubles, fakes or hooks.
TEST(ModuleTest, HoldsNothingOfTheTests) {
  struct Shipped {
    const char* path;
    const char* mark;  // a name the file must show, so that an empty listing fails
  };
  const Shipped files[] = {
      {PCX_TEST_MODULE, "PluginMain"}, {PCX_SHIPPED_SUPPORT, "FSRead"}, {PCX_SHIPPED_PCXHOST, "HostSession"}};
  for (const Shipped& file : files) {
    SCOPED_TRACE(file.path);
    const std::string quoted = std::string("'") + file.path + "'";
    const std::string symbols = RunCommand("nm -a -C " + quoted);
    const std::string strings = RunCommand("strings -a " + quoted);
    ASSERT_NE(symbols.find(file.mark), std::string::npos);
    ASSERT_NE(strings.find(file.mark), std::string::npos);
    std::vector<const char*> marks(std::begin(kTestHooks), std::end(kTestHooks));
    if (std::string(file.mark) == "PluginMain") {
      // pcxhost and the support library name their own hosts' things.
      for (const char* mark : {"Fake", "fake", "scripted", "Scripted", "gtest", "testing::"}) marks.push_back(mark);
    }
    for (const char* mark : marks) {
      EXPECT_EQ(symbols.find(mark), std::string::npos) << "a symbol holds " << mark;
      EXPECT_EQ(strings.find(mark), std::string::npos) << "a string holds " << mark;
    }
  }
}

// The support library a host ships offers the plug-in's thirteen calls and
// the host's own few, nothing else.
TEST(ModuleTest, ShippedSupportLibraryExportsWhatAHostNeeds) {
  const std::string defined = RunCommand(std::string("nm -D --defined-only '") + PCX_SHIPPED_SUPPORT + "'");
  std::set<std::string> own;
  size_t start = 0;
  while (start < defined.size()) {
    const size_t end = defined.find('\n', start);
    const std::string line = defined.substr(start, end - start);
    start = end == std::string::npos ? defined.size() : end + 1;
    if (line.size() > 19 && (line[17] == 'T' || line[17] == 'D' || line[17] == 'B')) own.insert(line.substr(19));
  }
  const std::set<std::string> expected = {"FSRead",
                                          "FSWrite",
                                          "FSSetForkPosition",
                                          "FSGetForkSize",
                                          "NewPtr",
                                          "NewPtrClear",
                                          "DisposePtr",
                                          "BlockMoveData",
                                          "PIZStopAlert",
                                          "CenterWindow",
                                          "InitializePIExpressDialogs",
                                          "DeinitializePIExpressDialogs",
                                          "PIDMWinExpressDialog",
                                          "SupportOpenDiskFile",
                                          "SupportOpenMemoryFile",
                                          "SupportCloseFile",
                                          "SupportMemoryFileData",
                                          "SupportFileSize",
                                          "SupportAlertCount",
                                          "SupportAlertMessage",
                                          "SupportClearAlerts"};
  EXPECT_EQ(own, expected);
}
#endif

TEST(ModuleTest, LoadedModuleAnswersRequests) {
  PluginModule module;
  std::string error;
  ASSERT_TRUE(LoadPluginModule(PCX_TEST_MODULE, &module, &error)) << error;
  {
    SupportReset();
    TestSession session(module.entry);
    session.params().queryKey = kQueryKeyFrot;
    EXPECT_EQ(session.Call(kSelectorPropertyQuery), 0);
    EXPECT_EQ(session.params().queryAnswer, kQueryAnswerFrot);
    EXPECT_EQ(session.Call(kSelectorUnserved), kErrBadRequest);
    // The module shares the support library with its host.
    EXPECT_EQ(SupportCallCount(kCallDeinitializePIExpressDialogs), 2);
  }
  UnloadPluginModule(&module);
}

TEST(ModuleTest, MissingModuleIsReported) {
  PluginModule module;
  std::string error;
  EXPECT_FALSE(LoadPluginModule("/nonexistent/PCX.so", &module, &error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
