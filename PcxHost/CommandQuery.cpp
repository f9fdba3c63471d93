// pcxhost query: the module's property query.
#include <cstdio>

#include "Commands.h"
#include "HostSession.h"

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
