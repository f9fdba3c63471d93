// pcxhost: a command-line host that loads the PCX plug-in module and drives it.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Commands.h"
#include "PcxVersion.h"
#include "PluginModule.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

namespace {

const char kUsage[] = "usage: pcxhost [--module PATH] open|info|save|about|query|version ARGS (pcxhost --help)\n";

#if PCX_HAVE_PNG
#define PCX_HELP_OPEN_FORMATS \
  "  open IN.pcx OUT   read a PCX file and write OUT by its extension: .png, or the\n" \
  "                    binary netpbm forms .pam, .ppm, .pgm and .pbm; '-' writes PAM\n" \
  "                    to standard output.\n"
#define PCX_HELP_SAVE_FORMATS "                    save a PNG or netpbm (.pam .ppm .pgm .pbm) image as a PCX file.\n"
#define PCX_HELP_PNG_NOTE ""
#else
#define PCX_HELP_OPEN_FORMATS \
  "  open IN.pcx OUT   read a PCX file and write it by OUT's extension as .pam, .ppm,\n" \
  "                    .pgm or .pbm; '-' writes PAM to standard output\n"
#define PCX_HELP_SAVE_FORMATS "                    save a netpbm (.pam .ppm .pgm .pbm) image as a PCX file.\n"
#define PCX_HELP_PNG_NOTE "This build has no PNG support: it reads and writes netpbm images only.\n\n"
#endif

#if defined(_WIN32)
#define PCX_HELP_ABOUT "  about             run the About request, which shows the About box\n"
#else
#define PCX_HELP_ABOUT "  about             run the About request and print the About box's texts\n"
#endif

const char kHelp[] =
    "pcxhost loads the PCX plug-in module and runs its requests, as a host would.\n"
    "\n"
    PCX_HELP_PNG_NOTE
    "Commands:\n"
    PCX_HELP_OPEN_FORMATS
    "                    A damaged file still opens with what could be read, and the\n"
    "                    plug-in's warning appears on standard error. On a terminal,\n"
    "                    large images show a progress bar there. Rows are written as\n"
    "                    they are read, beside OUT, which takes the file's name only\n"
    "                    once it is whole: a failed open leaves OUT as it was.\n"
    "  info IN.pcx       print the header's fields and what the plug-in made of them\n"
    "                    (colour mode, layout, size, resolution, palette source), one\n"
    "                    'key: value' per line\n"
    "  save IN OUT.pcx [--mode auto|bitmap|grayscale|indexed|rgb]\n"
    PCX_HELP_SAVE_FORMATS
    "                    auto: 1-bit gray or PBM -> bitmap, other gray -> grayscale,\n"
    "                    palette -> indexed, RGB -> rgb (alpha dropped with a warning).\n"
    "                    --mode converts: grayscale by luminance, bitmap by a 50%\n"
    "                    threshold, indexed from RGB only with at most 256 colours.\n"
    "                    The file is written beside OUT and moved into place only once\n"
    "                    its size matches the plug-in's estimate.\n"
    PCX_HELP_ABOUT
    "  query             ask the module's property query ('frot') and print the answer\n"
    "  version           print pcxhost's version\n"
    "\n"
    "Options:\n"
    "  --module PATH     load this plug-in module instead of the one beside pcxhost\n"
    "  --help            show this text\n"
    "  --version         print pcxhost's version\n"
    "\n"
    "Exit status: 0 success, 1 failure (one line on standard error names the file and\n"
    "the plug-in's result, e.g. 'not a readable PCX file (-30501)'), 2 usage.\n";

struct CommandEntry {
  const char* name;
  int (*run)(const CommandContext&);
};

const CommandEntry kCommands[] = {
    {"open", CommandOpen}, {"info", CommandInfo}, {"save", CommandSave},
    {"about", CommandAbout}, {"query", CommandQuery},
};

}  // namespace

int main(int argc, char** argv) {
#if defined(_WIN32)
  // Images pass through standard input and output byte for byte, and text
  // ends its lines as on every other platform.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  std::vector<std::string> args(argv + 1, argv + argc);
  CommandContext context;
  context.modulePath = DefaultModulePath();
  const CommandEntry* command = nullptr;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--help" || args[i] == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (args[i] == "--version" || (command == nullptr && args[i] == "version")) {
      std::fputs("pcxhost " PCX_PROJECT_VERSION "\n", stdout);
      return 0;
    }
    if (command == nullptr && args[i] == "--module") {
      if (i + 1 >= args.size()) break;
      context.modulePath = args[++i];
      continue;
    }
    if (command == nullptr) {
      for (const CommandEntry& entry : kCommands) {
        if (args[i] == entry.name) command = &entry;
      }
      if (command == nullptr) break;
      continue;
    }
    context.args.push_back(args[i]);
  }
  if (command == nullptr) {
    std::fputs(kUsage, stderr);
    return 2;
  }

  PluginModule module;
  std::string error;
  if (!LoadPluginModule(context.modulePath, &module, &error)) {
    std::fprintf(stderr, "pcxhost: %s\n", error.c_str());
    return 1;
  }
  context.entry = module.entry;
  const int status = command->run(context);
  UnloadPluginModule(&module);
  return status;
}
