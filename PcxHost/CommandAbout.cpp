// pcxhost about: the About request.
#include <cstdio>

#include "Commands.h"
#include "HostSession.h"
#include "SupportTesting.h"
#include "about/AboutTexts.h"

int CommandAbout(const CommandContext& context) {
  HostSession session(context.entry);
  const int16_t preset = session.resultPreset;
  const int16_t result = session.CallAbout();
  if (result != preset) {
    std::fprintf(stderr, "pcxhost: About request failed (%d)\n", result);
    return 1;
  }
#if !defined(_WIN32)
  // No window system here: the box's texts, as its resources word them.
  WriteAboutTexts(stdout);
#endif
  return 0;
}
