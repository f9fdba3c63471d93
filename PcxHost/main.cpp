// pcxhost: a command-line host that loads the PCX plug-in module and drives it.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "Commands.h"
#include "Help.h"
#include "Messages.h"
#include "PcxVersion.h"
#include "PluginModule.h"
#include "Signals.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>

#include "FileNames.h"

// The C runtime's own split of the wide command line, as a wmain gets it.
struct CrtStartupInfo {
  int newMode;
};
extern "C" int __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** environment, int expandWildcards,
                              CrtStartupInfo* startup);
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

struct CommandEntry {
  const char* name;
  int (*run)(const CommandContext&);
};

const CommandEntry kCommands[] = {
    {"open", CommandOpen},   {"info", CommandInfo},   {"save", CommandSave},
    {"about", CommandAbout}, {"query", CommandQuery},
};

// A standard descriptor that is closed gets /dev/null, as coreutils do:
// otherwise the first file opened would take its number, and a warning for
// standard error would land inside an output image.
void OpenClosedStandardDescriptors() {
#if !defined(_WIN32)
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) continue;
    const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
#endif
}

int PrintVersion() {
  std::fputs("pcxhost " PCX_PROJECT_VERSION "\n", stdout);
  return 0;
}

int Help(const std::vector<std::string>& args) {
  if (args.empty()) {
    std::fputs(GeneralHelp(), stdout);
    return 0;
  }
  // help --help is help's own help, as every other command's --help is.
  const char* help = CommandHelp(args[0] == "--help" || args[0] == "-h" ? "help" : args[0]);
  if (help == nullptr) return UsageError("", "unknown command " + args[0]);
  if (args.size() > 1) return UsageError("help", "help takes one command, not " + args[1]);
  std::fputs(help, stdout);
  return 0;
}

int Run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  CommandContext context;
  context.modulePath = DefaultModulePath();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(GeneralHelp(), stdout);
      return 0;
    }
    if (arg == "--version") return PrintVersion();
    if (arg == "-q" || arg == "--quiet") {
      Messages().quiet = true;
    } else if (arg == "-v" || arg == "--verbose") {
      Messages().verbose = true;
    } else if (arg == "--module") {
      if (i + 1 >= args.size()) return UsageError("", "--module needs a path");
      context.modulePath = args[++i];
    } else if (arg.rfind("--module=", 0) == 0) {
      context.modulePath = arg.substr(9);
    } else if (!arg.empty() && arg[0] == '-') {
      return UsageError("", "unknown option " + arg);
    } else {
      break;
    }
  }
  if (i >= args.size()) return UsageError("", "");
  const std::string word = args[i];
  context.args.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
  if (word == "help") return Help(context.args);
  for (const std::string& arg : context.args) {
    if (arg == "--help" || arg == "-h") return Help({word});
    if (arg == "--") break;
  }
  if (word == "version") return PrintVersion();
  const CommandEntry* command = nullptr;
  for (const CommandEntry& entry : kCommands) {
    if (word == entry.name) command = &entry;
  }
  if (command == nullptr) return UsageError("", "unknown command " + word);
  for (const std::string& arg : context.args) {
    if (arg == "--") break;
    if (arg == "--version") return PrintVersion();
  }

  PluginModule module;
  std::string error;
  if (!LoadPluginModule(context.modulePath, &module, &error)) {
    SayFailure(error);
    return 1;
  }
  context.entry = module.entry;
  // Left loaded: the process ends next, its exit runs the module's
  // finalisers anyway, and unmapping it first is work for nothing.
  return command->run(context);
}

}  // namespace

int main(int argc, char** argv) {
  OpenClosedStandardDescriptors();
#if defined(_WIN32)
  // Images pass through standard input and output byte for byte, and text
  // ends its lines as on every other platform.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  // The arguments as the user typed them, in UTF-8 (the narrow ones are in
  // the ANSI code page, which cannot hold every name).
  std::vector<std::string> utf8Args;
  std::vector<char*> utf8Argv;
  int wideCount = 0;
  wchar_t** wide = nullptr;
  wchar_t** environment = nullptr;
  CrtStartupInfo startup{};
  if (__wgetmainargs(&wideCount, &wide, &environment, 0, &startup) == 0 && wide != nullptr) {
    for (int i = 0; i < wideCount; ++i) utf8Args.push_back(Utf8Name(wide[i]));
    for (std::string& arg : utf8Args) utf8Argv.push_back(arg.data());
    utf8Argv.push_back(nullptr);
    argc = wideCount;
    argv = utf8Argv.data();
  }
#endif
  InstallSignalHandlers();
  int status = 1;
  try {
    status = Run(argc, argv);
  } catch (const std::bad_alloc&) {
    SayFailure("out of memory; nothing was written");
    status = 1;
  }
  if (std::fflush(stdout) != 0 && status == 0) {
    SayFailure(std::string("writing standard output failed: ") + std::strerror(errno));
    status = 1;
  }
  return status;
}
