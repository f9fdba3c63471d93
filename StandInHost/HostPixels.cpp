#include "HostPixels.h"

#if defined(__GNUC__) && defined(__x86_64__)
#define PCX_HOST_X86 1
// glibc's header uses C's _Bool, which clang++ refuses: clang builds (the
// fuzzers) keep the compiler's check.
#if defined(__linux__) && !defined(__clang__) && __has_include(<sys/platform/x86.h>)
#include <sys/platform/x86.h>
#define PCX_CPU_FROM_LIBC 1
#endif
#endif

namespace {

int32_t ProcessorLevel() {
#if defined(PCX_HOST_X86) && defined(PCX_CPU_FROM_LIBC)
  // The C library's record, not the compiler's check and its load-time cpuid calls.
  static const int32_t level = !CPU_FEATURE_ACTIVE(SSSE3) ? 0 : CPU_FEATURE_ACTIVE(AVX2) ? 2 : 1;
  return level;
#elif defined(PCX_HOST_X86)
  static const int32_t level = !__builtin_cpu_supports("ssse3") ? 0 : __builtin_cpu_supports("avx2") ? 2 : 1;
  return level;
#else
  return 0;
#endif
}

int32_t gLimit = 2;
int32_t gLevel = -1;  // chosen at first use and at every new limit

int32_t Level() {
  if (gLevel < 0) gLevel = ProcessorLevel() < gLimit ? ProcessorLevel() : gLimit;
  return gLevel;
}

}  // namespace

int32_t HostVectorLevel() { return Level(); }

void LimitHostVectorLevel(int32_t level) {
  gLimit = level;
  gLevel = -1;
}

void InterleaveRgb(uint8_t* __restrict out, const uint8_t* __restrict r, const uint8_t* __restrict g,
                   const uint8_t* __restrict b, int32_t n) {
  int32_t x = 0;
#if defined(PCX_HOST_X86)
  const int32_t level = Level();
  if (level >= 2) x = InterleaveRgbAvx2(out, r, g, b, n);
  if (level >= 1) x += InterleaveRgbSsse3(out + 3 * x, r + x, g + x, b + x, n - x);
#endif
  for (; x < n; ++x) {
    out[3 * x] = r[x];
    out[3 * x + 1] = g[x];
    out[3 * x + 2] = b[x];
  }
}

void SplitRgb(uint8_t* __restrict r, uint8_t* __restrict g, uint8_t* __restrict b, const uint8_t* __restrict in,
              int32_t n) {
  int32_t x = 0;
#if defined(PCX_HOST_X86)
  const int32_t level = Level();
  if (level >= 2) x = SplitRgbAvx2(r, g, b, in, n);
  if (level >= 1) x += SplitRgbSsse3(r + x, g + x, b + x, in + 3 * x, n - x);
#endif
  for (; x < n; ++x) {
    r[x] = in[3 * x];
    g[x] = in[3 * x + 1];
    b[x] = in[3 * x + 2];
  }
}
