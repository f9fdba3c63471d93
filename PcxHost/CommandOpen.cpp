#include <cstdio>

#include "Commands.h"

// Reading lands with its own change.
int CommandOpen(const CommandContext&) {
  std::fputs("pcxhost: open is not built yet\n", stderr);
  return 1;
}

int CommandInfo(const CommandContext&) {
  std::fputs("pcxhost: info is not built yet\n", stderr);
  return 1;
}
