// The pure core's line decoder and encoder driven directly at every vector
// level the processor has, the input and the output cut into pieces of
// sizes the fuzzer picks, against the plain loops of the fast-path guard.
// No host, stream or state block.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "PlainCodec.h"
#include "codec/Kernels.h"
#include "codec/LineCodec.h"

namespace {

void Check(bool ok, const char* what, int32_t level) {
  if (!ok) {
    std::fprintf(stderr, "line codec at level %d differs from the plain loop: %s\n", static_cast<int>(level), what);
    std::abort();
  }
}

// The sizes of the pieces, from the fuzzer's bytes: each 1 to 64.
std::vector<uint32_t> Pieces(FuzzedDataProvider& data) {
  // With at least one size and no size of zero, the callers can take k % sizes.size() and move on
  // by at least a byte each round.
  std::vector<uint32_t> sizes;
  const size_t n = data.ConsumeIntegralInRange<size_t>(1, 8);
  for (size_t i = 0; i < n; ++i) sizes.push_back(data.ConsumeIntegralInRange<uint32_t>(1, 64));
  return sizes;
}

void Decode(int32_t level, FuzzedDataProvider& data) {
  const int32_t lineBytes = data.ConsumeIntegralInRange<int32_t>(0, 2000);
  const uint8_t flip = data.ConsumeBool() ? 0xFF : 0x00;
  const bool plain = data.ConsumeIntegralInRange<int>(0, 7) == 0;
  // The sizes are drawn before the rest of the input is taken, since that call empties the
  // provider.
  const std::vector<uint32_t> sizes = Pieces(data);
  const Bytes in = data.ConsumeRemainingBytes<uint8_t>();
  PlainDecoder whole(in, static_cast<uint32_t>(in.size()));
  // The eight bytes before the line, and those the plain loop leaves unwritten, stay 0xEE in both
  // buffers, so comparing whole buffers also catches a stray write there.
  Bytes want(static_cast<size_t>(lineBytes) + 8, 0xEE);
  const int32_t wantStored = lineBytes > 0 ? whole.Line(want.data() + 8, lineBytes, flip, plain) : 0;

  Bytes got(static_cast<size_t>(lineBytes) + 8, 0xEE);
  LineDecoder decoder = StartLineDecoder(lineBytes, flip, plain);
  uint32_t used = 0;
  CodecStatus status = kCodecNeedsInput;
  // The sizes are used in turn: with sizes 3 and 5, ten bytes of input arrive as 3, 5 and 2. The
  // decoder carries its state from piece to piece.
  for (size_t k = 0; status == kCodecNeedsInput && used < in.size(); ++k) {
    const uint32_t n = std::min<uint32_t>(sizes[k % sizes.size()], static_cast<uint32_t>(in.size()) - used);
    uint32_t consumed = 0;
    status = DecodeLine(&decoder, in.data() + used, n, &consumed, got.data() + 8);
    Check(consumed <= n, "bytes consumed", level);
    Check(status != kCodecNeedsInput || consumed == n, "input left with more needed", level);
    used += consumed;
    // A line of no bytes gets a single call, which must store nothing.
    if (lineBytes <= 0) break;
  }
  Check(got == want, "the line", level);
  Check(decoder.stored == wantStored, "bytes stored", level);
  // Only a line that ended has an end to compare. If the input ran out first, the check in the
  // loop has already held the decoder to taking every byte.
  if (lineBytes > 0 && status != kCodecNeedsInput) {
    Check(used == whole.used, "where the line ends", level);
    Check((status == kCodecDamaged) == whole.damaged, "a cut run", level);
  }
}

void Encode(int32_t level, FuzzedDataProvider& data) {
  const bool complement = data.ConsumeBool();
  const std::vector<uint32_t> sizes = Pieces(data);
  const Bytes line = data.ConsumeRemainingBytes<uint8_t>();
  const auto length = static_cast<int32_t>(line.size());
  const Bytes want = PlainEncode(line.data(), length, complement);
  Check(CountLine(line.data(), length, complement) == want.size(), "the count", level);

  LineEncoder encoder = StartLineEncoder(length, complement ? 0xFF : 0x00);
  Bytes got;
  // The loop has no bound of its own: each round that is not the last adds a full piece, and the
  // check against the wanted size aborts once there is too much. An empty line must therefore be
  // done at the first call.
  for (size_t k = 0;; ++k) {
    const uint32_t size = sizes[k % sizes.size()];
    // Eight guard bytes follow the piece, and the encoder is told only of size.
    Bytes out(size + 8, 0xEE);
    uint32_t produced = 0;
    const CodecStatus status = EncodeLine(&encoder, line.data(), out.data(), size, &produced);
    Check(produced <= size, "bytes produced", level);
    Check(std::all_of(out.begin() + size, out.end(), [](uint8_t b) { return b == 0xEE; }), "past the piece", level);
    got.insert(got.end(), out.begin(), out.begin() + produced);
    if (status == kCodecDone) break;
    Check(status == kCodecOutputFull && produced == size, "output full before it is", level);
    Check(got.size() <= want.size(), "more than the line encodes to", level);
  }
  Check(got == want, "the encoded line", level);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size < 1) return 0;
  for (int32_t level = 0; level <= 2; ++level) {
    LimitCodecVectorLevel(level);
    if (CodecVectorLevel() != level) break;
    // A fresh provider for each level, so that all levels decode or encode the same input.
    FuzzedDataProvider data(bytes + 1, size - 1);
    if (bytes[0] % 2 == 0) {
      Decode(level, data);
    } else {
      Encode(level, data);
    }
  }
  // Leaving the loop early keeps a lower limit set, so it is raised again for the next input.
  LimitCodecVectorLevel(2);
  return 0;
}
