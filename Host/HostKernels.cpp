// The host's table of vector steps: the processor's level, checked once,
// and the table of each level.
#include "HostKernels.h"

#if defined(PCX_HOST_X86_KERNELS)
// glibc's header uses C's _Bool, which clang++ refuses: clang builds (the
// fuzzers) keep the compiler's check.
#if defined(__linux__) && !defined(__clang__) && __has_include(<sys/platform/x86.h>)
#include <sys/platform/x86.h>
// Selects the CPU_FEATURE_ACTIVE branch of ProcessorLevel. Where the C library has no such header
// this stays undefined, and the compiler's check is used instead.
#define PCX_CPU_FROM_LIBC 1
#endif
#endif

namespace {

int32_t NoRgbSteps(uint8_t*, const uint8_t*, const uint8_t*, const uint8_t*, int32_t) { return 0; }
int32_t NoSplitSteps(uint8_t*, uint8_t*, uint8_t*, const uint8_t*, int32_t) { return 0; }
size_t NoIndexedSteps(uint8_t*, const uint8_t*, size_t, const uint32_t*) { return 0; }
// Returns a place and not a count: x itself means that the stretch is empty.
int32_t NoStretchSteps(const uint8_t*, int32_t x, int32_t, uint8_t*, uint8_t) { return x; }
int32_t NoXorSteps(uint8_t*, const uint8_t*, int32_t, uint8_t) { return 0; }
int32_t NoXorBelow16Steps(uint8_t*, const uint8_t*, int32_t, uint8_t, uint8_t) { return 0; }
#if !defined(PCX_HOST_X86_KERNELS)
// These two also return a place. The answer is from and not 0, because the bytes before from are
// not theirs to handle.
size_t NoFilterSums(const uint8_t*, const uint8_t*, size_t from, size_t, size_t, uint64_t*) { return from; }
size_t NoFilterResiduals(int, const uint8_t*, const uint8_t*, size_t from, size_t, size_t, uint8_t*) { return from; }
size_t NoUnfilterUp(uint8_t*, const uint8_t*, size_t) { return 0; }
// False says that the row is untouched and the caller has to undo all of it.
bool NoUnfilterPaethRgb(uint8_t*, const uint8_t*, size_t) { return false; }
size_t NoUnfilterSub1(uint8_t*, size_t) { return 0; }

// The entries are matched to the fields of HostKernels by position. A field added at the end must
// be added to each table too, or its pointer is null there.
const HostKernels kPortable = {0,
                               NoRgbSteps,
                               NoSplitSteps,
                               NoIndexedSteps,
                               NoStretchSteps,
                               NoXorSteps,
                               NoXorBelow16Steps,
                               NoFilterSums,
                               NoFilterResiduals,
                               NoUnfilterUp,
                               NoUnfilterPaethRgb,
                               NoUnfilterSub1};
#endif

#if defined(PCX_HOST_X86_KERNELS)
// 32 pixels a step, then 16 for what is left.
int32_t InterleaveRgbWide(uint8_t* out, const uint8_t* r, const uint8_t* g, const uint8_t* b, int32_t n) {
  // The second step goes on where the first stopped, with out moved by three bytes a pixel. For n
  // = 50 the steps can do 32 and then 16; the result is 48, and the caller's loop does the last
  // two.
  const int32_t x = InterleaveRgbAvx2(out, r, g, b, n);
  return x + InterleaveRgbSsse3(out + 3 * x, r + x, g + x, b + x, n - x);
}
int32_t SplitRgbWide(uint8_t* r, uint8_t* g, uint8_t* b, const uint8_t* in, int32_t n) {
  // The same hand-over in the other direction: the planes advance by x, the triples by 3 * x.
  const int32_t x = SplitRgbAvx2(r, g, b, in, n);
  return x + SplitRgbSsse3(r + x, g + x, b + x, in + 3 * x, n - x);
}

// Level 0 of x86-64: SSE2, which every such processor has, for PNG's rows.
const HostKernels kSse2 = {0,
                           NoRgbSteps,
                           NoSplitSteps,
                           NoIndexedSteps,
                           NoStretchSteps,
                           NoXorSteps,
                           NoXorBelow16Steps,
                           PngFilterSumsSse2,
                           PngFilterResidualsSse2,
                           PngUnfilterUpSse2,
                           PngUnfilterPaethRgbSse2,
                           PngUnfilterSub1Sse2};
// Level 1 adds the RGB shuffles and the XOR steps. Indexed pixels and equal stretches stay with
// the plain loops, and the PNG steps are those of level 0.
const HostKernels kSsse3 = {1,
                            InterleaveRgbSsse3,
                            SplitRgbSsse3,
                            NoIndexedSteps,
                            NoStretchSteps,
                            XorNumbersSsse3,
                            XorNumbersBelow16Ssse3,
                            PngFilterSumsSse2,
                            PngFilterResidualsSse2,
                            PngUnfilterUpSse2,
                            PngUnfilterPaethRgbSse2,
                            PngUnfilterSub1Sse2};
// Level 2 widens the RGB steps and adds the indexed and stretch steps; the XOR and PNG entries are
// shared with the lower levels.
const HostKernels kAvx2 = {2,
                           InterleaveRgbWide,
                           SplitRgbWide,
                           IndexedToRgbAvx2,
                           EqualStretchAvx2,
                           XorNumbersSsse3,
                           XorNumbersBelow16Ssse3,
                           PngFilterSumsSse2,
                           PngFilterResidualsSse2,
                           PngUnfilterUpSse2,
                           PngUnfilterPaethRgbSse2,
                           PngUnfilterSub1Sse2};
#endif

// The level is worked out on the first call and kept in a static. AVX2 without BMI1 counts as
// level 1, since the steps of level 2 are chosen only where both are present.
int32_t ProcessorLevel() {
#if defined(PCX_HOST_X86_KERNELS) && defined(PCX_CPU_FROM_LIBC)
  // The C library's record, not the compiler's check and its load-time cpuid calls.
  static const int32_t level = !CPU_FEATURE_ACTIVE(SSSE3)                             ? 0
                               : CPU_FEATURE_ACTIVE(AVX2) && CPU_FEATURE_ACTIVE(BMI1) ? 2
                                                                                      : 1;
  return level;
#elif defined(PCX_HOST_X86_KERNELS)
  static const int32_t level = !__builtin_cpu_supports("ssse3")                                  ? 0
                               : __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") ? 2
                                                                                                 : 1;
  return level;
#else
  return 0;
#endif
}

// The highest level there is, so nothing is held back until a test lowers it.
int32_t gLimit = 2;
const HostKernels* gChosen = nullptr;

// Takes the lower of the processor's level and the limit, so a limit above what the processor has
// changes nothing. On x86 a limit of 0 still gives the SSE2 steps for PNG rows.
const HostKernels* Choose() {
  const int32_t level = ProcessorLevel() < gLimit ? ProcessorLevel() : gLimit;
#if defined(PCX_HOST_X86_KERNELS)
  if (level >= 2) return &kAvx2;
  if (level == 1) return &kSsse3;
  return &kSse2;
#else
  (void)level;
  return &kPortable;
#endif
}

}  // namespace

// The table is chosen on first use. The reference is to a constant table, so one kept across
// LimitHostVectorLevel stays valid but still names the old level.
const HostKernels& HostKernelTable() {
  if (gChosen == nullptr) gChosen = Choose();
  return *gChosen;
}

// The level in use, after the limit, which may be lower than the processor's own.
int32_t HostVectorLevel() { return HostKernelTable().level; }

void LimitHostVectorLevel(int32_t level) {
  gLimit = level;
  gChosen = Choose();
}
