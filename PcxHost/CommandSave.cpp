#include <cstdio>

#include "Commands.h"

// Saving lands with its own change.
int CommandSave(const CommandContext&) {
  std::fputs("pcxhost: save is not built yet\n", stderr);
  return 1;
}
