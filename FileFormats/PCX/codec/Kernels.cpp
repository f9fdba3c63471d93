// The portable kernels, the table of each level, and the choice among them.
#include "Kernels.h"

#include "RunLoops.h"

#if defined(__GNUC__) && defined(__x86_64__)
#include "x86/X86Kernels.h"
// Guards every use of the x86 tables, so builds for other machines never refer to them.
#define PCX_X86_KERNELS 1
// glibc's header uses C's _Bool, which clang++ refuses: clang builds (the
// fuzzers) keep the compiler's check.
#if defined(__linux__) && !defined(__clang__) && __has_include(<sys/platform/x86.h>)
#include <sys/platform/x86.h>
// Selects glibc's feature record over the compiler's check in ProcessorVectorLevel.
#define PCX_CPU_FROM_LIBC 1
#endif
#endif

namespace {

KernelResult DecodeRunsPortable(const uint8_t* in, uint32_t inCount, uint8_t* line, int32_t at, int32_t lineBytes,
                                uint8_t flip) {
  return run_loops::DecodeRuns<run_loops::NoWindows, run_loops::WordSteps>(in, inCount, line, at, lineBytes, flip);
}

KernelResult EncodeRunsPortable(const uint8_t* line, int32_t at, int32_t lineLength, uint8_t* out, uint32_t outCount,
                                uint8_t flip) {
  return run_loops::EncodeRuns<run_loops::NoBlocks, run_loops::WordSteps>(line, at, lineLength, out, outCount, flip);
}

// phase carries the state of the first call into the second, so their order matters. The length
// check keeps byte 0 of an empty line from being counted.
uint32_t CountRunsPortable(const uint8_t* line, int32_t length, uint8_t flip) {
  if (length <= 0) return 0;
  int32_t phase = 0;
  const uint32_t count = run_loops::CountBytes(line, 0, 1, length, flip, &phase);
  return count + run_loops::CountBytes(line, 1, length, length, flip, &phase);
}

template <int Planes>
void MergePlanesPortable(const uint8_t* const (&planes)[4], uint8_t* row, int32_t width) {
  run_loops::MergePlanesFrom<Planes>(planes, row, width, 0);
}

void SplitFourPlanesPortable(const uint8_t* row, int32_t width, uint8_t* const (&planes)[4], bool toEntry,
                             uint8_t entry) {
  run_loops::SplitFourPlanesFrom<run_loops::WordSteps>(row, width, planes, toEntry, entry, 0);
}

// Swaps the two bits of each pair. Byte 0x60 starts with the pairs 01 and 10: pixel 0 (shift 6)
// becomes 2 and pixel 1 (shift 4) becomes 1. base is ignored and exists only to fit the shared
// kernel type.
void UnpackTwoBitsPortable(const uint8_t* line, uint8_t* row, int32_t width, uint8_t /*base*/) {
  for (int32_t x = 0; x < width; ++x) {
    const int shift = 6 - 2 * (x & 3);
    const unsigned pair = (line[x >> 2] >> shift) & 3u;  // upper bit in bit 1
    row[x] = static_cast<uint8_t>((pair >> 1) | ((pair & 1u) << 1));
  }
}

// With base 0x10, byte 0xA3 gives 0x1A and then 0x13. Or'ing equals adding only while the low four
// bits of base are clear. An odd width leaves the last low nibble unused.
void UnpackFourBitsPortable(const uint8_t* line, uint8_t* row, int32_t width, uint8_t base) {
  for (int32_t x = 0; x < width; ++x) {
    const uint8_t byte = line[x >> 1];
    row[x] = static_cast<uint8_t>(base | ((x & 1) != 0 ? byte & 0x0F : byte >> 4));
  }
}

// Each level needs the features of the one below as well: AVX2 without BMI1 stays at 1, and SSSE3
// without POPCNT falls to 0. The static keeps the answer, so the processor is asked once.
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
                               : __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi")      ? 2
                                                                                                      : 1;
  return level;
#else
  return 0;
#endif
}

// 2 is the highest level there is, so at first nothing is held back.
int32_t gVectorLimit = 2;
// Null until the first call that needs a table.
const CodecKernels* gChosen = nullptr;

// Takes the lower of processor level and limit: level 2 with limit 1 gives the SSSE3 table. On
// x86-64 level 0 means the SSE2 table, so kPortableKernels is reached here only in other builds.
const CodecKernels* Choose() {
  const int32_t level = ProcessorVectorLevel() < gVectorLimit ? ProcessorVectorLevel() : gVectorLimit;
#if defined(PCX_X86_KERNELS)
  if (level >= 2) return &kAvx2Kernels;
  if (level == 1) return &kSsse3Kernels;
  return &kSse2Kernels;
#endif
  (void)level;
  return &kPortableKernels;
}

}  // namespace

// The entries are matched to CodecKernels by position. Several neighbours share a type, such as
// the three merges and the two unpackers, so swapping them would compile and decode wrongly.
const CodecKernels kPortableKernels = {
    0,
    DecodeRunsPortable,
    EncodeRunsPortable,
    CountRunsPortable,
    MergePlanesPortable<2>,
    MergePlanesPortable<3>,
    MergePlanesPortable<4>,
    SplitFourPlanesPortable,
    UnpackTwoBitsPortable,
    UnpackFourBitsPortable,
};

#if defined(PCX_X86_KERNELS)
// The portable loops with SSE2's 16-byte steps.
const CodecKernels kSse2Kernels = {
    0,
    DecodeRunsSse2,
    EncodeRunsSse2,
    CountRunsSse2,
    MergePlanesPortable<2>,
    MergePlanesPortable<3>,
    MergePlanesPortable<4>,
    SplitFourPlanesSse2,
    UnpackTwoBitsSse2,
    UnpackFourBitsSse2,
};

// Only the decoder and the encoder have 16-byte shuffles; the rest is SSE2's.
const CodecKernels kSsse3Kernels = {
    1,
    DecodeRunsSsse3,
    EncodeRunsSsse3,
    CountRunsSse2,
    MergePlanesPortable<2>,
    MergePlanesPortable<3>,
    MergePlanesPortable<4>,
    SplitFourPlanesSse2,
    UnpackTwoBitsSse2,
    UnpackFourBitsSse2,
};

// The unpackers remain the 16-byte SSE2 ones even at this level.
const CodecKernels kAvx2Kernels = {
    2,
    DecodeRunsAvx2,
    EncodeRunsAvx2,
    CountRunsAvx2,
    MergeTwoPlanesAvx2,
    MergeThreePlanesAvx2,
    MergeFourPlanesAvx2,
    SplitFourPlanesAvx2,
    UnpackTwoBitsSse2,
    UnpackFourBitsSse2,
};
#endif

// The tables are constants, so the reference stays valid, but one held across
// LimitCodecVectorLevel still names the earlier table.
const CodecKernels& Kernels() {
  if (gChosen == nullptr) gChosen = Choose();
  return *gChosen;
}

// Makes the choice if none was made yet. The portable and SSE2 tables both report 0.
int32_t CodecVectorLevel() { return Kernels().level; }

// Chooses at once, because Kernels would otherwise go on returning the cached table. A limit above
// 2 has no effect, and one below 0 acts like 0.
void LimitCodecVectorLevel(int32_t level) {
  gVectorLimit = level;
  gChosen = Choose();
}
