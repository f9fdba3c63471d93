#include <cstdio>

#include "Commands.h"
#include "HostSession.h"
#include "SupportTesting.h"
#include "about/AboutTexts.h"

int CommandQuery(const CommandContext& context) {
  HostSession session(context.entry);
  session.params().queryKey = 0x66726F74;  // 'frot'
  const int16_t result = session.Call(18);
  if (result != 0) {
    std::fprintf(stderr, "pcxhost: property query failed (%d)\n", result);
    return 1;
  }
  std::printf("property query 'frot': %d\n", session.params().queryAnswer);
  return 0;
}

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
