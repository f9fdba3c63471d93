// The codec's kernels driven directly, at every level the processor has,
// against the plain loops of the fast-path guard: the first byte picks a
// kernel, the next few its sizes, the rest is its input.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "PlainCodec.h"
#include "codec/Kernels.h"

namespace {

void Check(bool ok, const char* what, int32_t level) {
  if (!ok) {
    std::fprintf(stderr, "kernel of level %d differs from the plain loop: %s\n", static_cast<int>(level), what);
    std::abort();
  }
}

// Bytes of the output nobody writes are told apart from written ones.
Bytes Pattern(size_t n) {
  Bytes bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 29 + 7);
  return bytes;
}

void Decode(const CodecKernels& k, FuzzedDataProvider& data) {
  const int32_t lineBytes = data.ConsumeIntegralInRange<int32_t>(1, 3000);
  const int32_t at = data.ConsumeIntegralInRange<int32_t>(0, lineBytes - 1);
  const uint8_t flip = data.ConsumeBool() ? 0xFF : 0x00;
  const Bytes in = data.ConsumeRemainingBytes<uint8_t>();
  // The whole input as one chunk: the plain loop stops where the kernel
  // must, at the input's end or before a run code that is its last byte.
  Bytes want = Pattern(static_cast<size_t>(lineBytes) + 80);
  Bytes got = want;
  PlainDecoder plain(in, static_cast<uint32_t>(in.size()));
  const int32_t wantStored = plain.Line(want.data() + at, lineBytes - at, flip, false);
  const KernelResult r = k.decodeRuns(in.data(), static_cast<uint32_t>(in.size()), got.data(), at, lineBytes, flip);
  Check(r.produced == wantStored, "bytes stored", k.level);
  Check(got == want, "the line", k.level);
  Check(r.consumed <= in.size(), "bytes consumed", k.level);
  if (r.produced == lineBytes - at) {
    Check(r.consumed == plain.used, "bytes consumed for a full line", k.level);
    Check(r.overran == plain.damaged, "a cut run", k.level);
  } else {
    Check(!r.overran, "a cut run in a line not full", k.level);
    const bool loneCode = r.consumed + 1 == in.size() && in.back() >= 0xC0;
    Check(r.consumed == in.size() || loneCode, "where an unfinished line stops", k.level);
  }
}

void Encode(const CodecKernels& k, FuzzedDataProvider& data) {
  const uint32_t room = data.ConsumeIntegralInRange<uint32_t>(0, 5000);
  const uint8_t flip = data.ConsumeBool() ? 0xFF : 0x00;
  const int32_t from = data.ConsumeIntegralInRange<int32_t>(0, 200);
  const Bytes line = data.ConsumeRemainingBytes<uint8_t>();
  const auto length = static_cast<int32_t>(line.size());
  // The walk begins at a stretch: from moved back to where its stretch begins.
  int32_t at = from < length ? from : 0;
  while (at > 0 && line[static_cast<size_t>(at)] == line[static_cast<size_t>(at - 1)]) --at;
  if (length == 0) return;
  const Bytes whole = PlainEncode(line.data() + at, length - at, flip != 0);
  Check(k.countRuns(line.data(), length, flip) == PlainEncode(line.data(), length, flip != 0).size(), "the count",
        k.level);
  Bytes out = Pattern(room + 80);
  const KernelResult r = k.encodeRuns(line.data(), at, length, out.data(), room, flip);
  Check(r.consumed <= static_cast<uint32_t>(length - at), "bytes consumed", k.level);
  Check(static_cast<uint32_t>(r.produced) < room || (room == 0 && r.produced == 0), "the output never fills", k.level);
  const int32_t end = at + static_cast<int32_t>(r.consumed);
  Check(r.overran == (end < length), "stopping before a stretch that does not fit", k.level);
  if (end < length && end > 0) {
    Check(line[static_cast<size_t>(end)] != line[static_cast<size_t>(end - 1)], "stopping at a stretch", k.level);
  }
  const Bytes part = PlainEncode(line.data() + at, end - at, flip != 0);
  Check(Bytes(out.begin(), out.begin() + r.produced) == part, "the encoded bytes", k.level);
  Check(std::equal(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(part.size()), part.begin()),
        "a prefix of the whole line's", k.level);
}

void Planes(const CodecKernels& k, FuzzedDataProvider& data) {
  const int32_t width = data.ConsumeIntegralInRange<int32_t>(1, 600);
  const int32_t planes = data.ConsumeIntegralInRange<int32_t>(2, 4);
  // Room for the bytes of each plane that hold pixels, which the split writes.
  const int32_t planeBytes = (width + 7) / 8 + data.ConsumeIntegralInRange<int32_t>(0, 3);
  const bool toEntry = data.ConsumeBool();
  const auto entry = static_cast<uint8_t>(data.ConsumeIntegralInRange<int32_t>(0, 15));
  Bytes line = data.ConsumeBytes<uint8_t>(static_cast<size_t>(planes * planeBytes) + 32);
  line.resize(static_cast<size_t>(planes * planeBytes) + 32, 0);
  // Merging the planes.
  const uint8_t* const planePointers[4] = {line.data(), line.data() + planeBytes,
                                           line.data() + (planes > 2 ? 2 * planeBytes : 0),
                                           line.data() + (planes > 3 ? 3 * planeBytes : 0)};
  Bytes row = Pattern(static_cast<size_t>(width) + 32);
  const Bytes want = PlainMerge(line, width, planes, planeBytes, row);
  const MergePlanesKernel merge = planes == 2 ? k.mergeTwoPlanes : planes == 3 ? k.mergeThreePlanes : k.mergeFourPlanes;
  merge(planePointers, row.data(), width);
  Check(row == want, "merged planes", k.level);
  // Splitting the line's bytes, over and over, as a row of indices into four planes.
  Bytes indices(static_cast<size_t>(width) + 32);
  for (size_t i = 0; i < indices.size(); ++i) indices[i] = line[i % line.size()];
  Bytes split = Pattern(static_cast<size_t>(4 * planeBytes) + 32);
  Bytes splitWant = split;
  PlainSplitFourPlanes(indices.data(), width, planeBytes, toEntry, entry, splitWant.data());
  uint8_t* const out[4] = {split.data(), split.data() + planeBytes, split.data() + 2 * planeBytes,
                           split.data() + 3 * planeBytes};
  k.splitFourPlanes(indices.data(), width, out, toEntry, entry);
  Check(split == splitWant, "split planes", k.level);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size < 1) return 0;
  const auto run = [&](const CodecKernels& k) {
    FuzzedDataProvider data(bytes + 1, size - 1);
    switch (bytes[0] % 3) {
      case 0:
        Decode(k, data);
        break;
      case 1:
        Encode(k, data);
        break;
      default:
        Planes(k, data);
        break;
    }
  };
  // The word-step table too, which x86-64 builds never choose.
  run(kPortableKernels);
  for (int32_t level = 0; level <= 2; ++level) {
    LimitCodecVectorLevel(level);
    const CodecKernels& k = Kernels();
    if (k.level != level) break;
    run(k);
  }
  LimitCodecVectorLevel(2);
  return 0;
}
