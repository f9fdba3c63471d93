// pcxhost about: the About request.
#include <cstdio>
#include <string>

#include "Commands.h"
#include "Help.h"
#include "Messages.h"
#include "Options.h"
#include "HostSession.h"
#include "about/AboutTexts.h"

// Success is judged by the result staying as the session preset it, so the preset is copied before
// the call and compared afterwards. Any other value is reported with its number and gives exit
// status 1. Options and stray files are refused before a session exists.
int CommandAbout(const CommandContext& context) {
  CommandOptions options;
  std::string error;
  if (!ParseOptions(context.args, 0, options, error)) return UsageError("about", error);
  if (options.help) {
    std::fputs(CommandHelp("about"), stdout);
    return 0;
  }
  if (!options.files.empty()) return UsageError("about", "about takes no files");
  HostSession session(context.entry);
  const int16_t preset = session.resultPreset;
  const int16_t result = session.CallAbout();
  if (result != preset) {
    SayFailure("About request failed (" + std::to_string(result) + ")");
    return 1;
  }
#if !defined(_WIN32)
  // No window system here: the box's texts, as its resources word them.
  WriteAboutTexts(stdout);
#endif
  return 0;
}
