// The PNG Paeth predictor, shared by the writer's filters and the reader's unfilter.
#pragma once

#include <cstdlib>

inline int PaethPredict(int a, int b, int c) {
  const int pa = std::abs(b - c);
  const int pb = std::abs(a - c);
  const int pc = std::abs(a + b - 2 * c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}
