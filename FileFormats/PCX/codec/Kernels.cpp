// The portable kernels, the table of each level, and the choice among them.
#include "Kernels.h"

#include "Decode.h"
#include "RunLoops.h"

#if defined(__GNUC__) && defined(__x86_64__)
#include "x86/Bytes.h"
#include "x86/X86Kernels.h"
#define PCX_X86_KERNELS 1
// glibc's header uses C's _Bool, which clang++ refuses: clang builds (the
// fuzzers) keep the compiler's check.
#if defined(__linux__) && !defined(__clang__) && __has_include(<sys/platform/x86.h>)
#include <sys/platform/x86.h>
#define PCX_CPU_FROM_LIBC 1
#endif
#endif

namespace {

KernelResult DecodeRunsPortable(const uint8_t* in, uint32_t inCount, uint8_t* line, int32_t at, int32_t lineBytes,
                                uint8_t flip) {
  return run_loops::DecodeRuns<run_loops::NoWindows>(in, inCount, line, at, lineBytes, flip);
}

KernelResult EncodeRunsPortable(const uint8_t* line, int32_t at, int32_t lineLength, uint8_t* out,
                                uint32_t outCount, uint8_t flip) {
  return run_loops::EncodeRuns<run_loops::NoBlocks>(line, at, lineLength, out, outCount, flip);
}

uint32_t CountRunsPortable(const uint8_t* line, int32_t length, uint8_t flip) {
  if (length <= 0) return 0;
  int32_t phase = 0;
  uint32_t count = run_loops::CountBytes(line, 0, 1, length, flip, &phase);
  int32_t x = 1;
#if defined(PCX_X86_KERNELS)
  x = run_loops::CountBlocks<x86::Bytes16>(line, x, length, flip, &phase, &count);
#endif
  return count + run_loops::CountBytes(line, x, length, length, flip, &phase);
}

template <int Planes>
void MergePlanesPortable(const uint8_t* const (&planes)[4], uint8_t* row, int32_t width) {
  run_loops::MergePlanesFrom<Planes>(planes, row, width, 0);
}

void SplitFourPlanesPortable(const uint8_t* row, int32_t width, uint8_t* const (&planes)[4], bool toEntry,
                             uint8_t entry) {
  run_loops::SplitFourPlanesFrom(row, width, planes, toEntry, entry, 0);
}

int32_t ProcessorVectorLevel() {
#if defined(PCX_X86_KERNELS) && defined(PCX_CPU_FROM_LIBC)
  // The C library's record of the processor, made by the loader anyway:
  // the compiler's own check runs a constructor of cpuid calls at every load.
  static const int32_t level = !(CPU_FEATURE_ACTIVE(SSSE3) && CPU_FEATURE_ACTIVE(POPCNT)) ? 0
                               : CPU_FEATURE_ACTIVE(AVX2) && CPU_FEATURE_ACTIVE(BMI1)     ? 2
                                                                                          : 1;
  return level;
#elif defined(PCX_X86_KERNELS)
  static const int32_t level = !(__builtin_cpu_supports("ssse3") && __builtin_cpu_supports("popcnt")) ? 0
                               : __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi")    ? 2
                                                                                                      : 1;
  return level;
#else
  return 0;
#endif
}

int32_t gVectorLimit = 2;
const CodecKernels* gChosen = nullptr;

const CodecKernels* Choose() {
  const int32_t level = ProcessorVectorLevel() < gVectorLimit ? ProcessorVectorLevel() : gVectorLimit;
#if defined(PCX_X86_KERNELS)
  if (level >= 2) return &kAvx2Kernels;
  if (level == 1) return &kSsse3Kernels;
#endif
  (void)level;
  return &kPortableKernels;
}

}  // namespace

const CodecKernels kPortableKernels = {
    0,
    DecodeRunsPortable,
    EncodeRunsPortable,
    CountRunsPortable,
    MergePlanesPortable<2>,
    MergePlanesPortable<3>,
    MergePlanesPortable<4>,
    SplitFourPlanesPortable,
};

#if defined(PCX_X86_KERNELS)
// Only the decoder and the encoder have 16-byte shuffles; the rest is the
// portable code, whose 16-byte loops need no more than SSE2.
const CodecKernels kSsse3Kernels = {
    1,
    DecodeRunsSsse3,
    EncodeRunsSsse3,
    CountRunsPortable,
    MergePlanesPortable<2>,
    MergePlanesPortable<3>,
    MergePlanesPortable<4>,
    SplitFourPlanesPortable,
};

const CodecKernels kAvx2Kernels = {
    2,
    DecodeRunsAvx2,
    EncodeRunsAvx2,
    CountRunsAvx2,
    MergeTwoPlanesAvx2,
    MergeThreePlanesAvx2,
    MergeFourPlanesAvx2,
    SplitFourPlanesAvx2,
};
#endif

const CodecKernels& Kernels() {
  if (gChosen == nullptr) gChosen = Choose();
  return *gChosen;
}

int32_t CodecVectorLevel() { return Kernels().level; }

void LimitCodecVectorLevel(int32_t level) {
  gVectorLimit = level;
  gChosen = Choose();
}
