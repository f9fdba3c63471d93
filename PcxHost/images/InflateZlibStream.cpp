// zlib's streaming inflate, for saves that read a PNG a piece at a time:
// the zlib backend's, and the Windows build's beside libdeflate, which has
// no streaming inflate (the Linux build loads ISA-L's instead).
#include <zlib.h>

#include <algorithm>
#include <new>

#include "images/DeflateBackend.h"

namespace deflate_backend {

namespace {

// zlib counts in uInt: longer buffers go through in steps.
constexpr size_t kStreamStep = size_t{1} << 30;

}  // namespace

struct Inflater {
  z_stream z{};
  bool ended = false;
};

Inflater* NewInflater() {
  auto* inflater = new (std::nothrow) Inflater;
  if (inflater == nullptr) return nullptr;
  if (inflateInit(&inflater->z) != Z_OK) {
    delete inflater;
    return nullptr;
  }
  return inflater;
}

void FreeInflater(Inflater* inflater) {
  if (inflater == nullptr) return;
  inflateEnd(&inflater->z);
  delete inflater;
}

InflateResult InflateSome(Inflater* inflater, const uint8_t** in, size_t* inLeft, uint8_t** out, size_t* outLeft) {
  if (inflater->ended) return InflateResult::kEnd;
  z_stream& z = inflater->z;
  const size_t inStep = std::min(*inLeft, kStreamStep);
  const size_t outStep = std::min(*outLeft, kStreamStep);
  z.next_in = const_cast<Bytef*>(*in);
  z.avail_in = static_cast<uInt>(inStep);
  z.next_out = *out;
  z.avail_out = static_cast<uInt>(outStep);
  const int r = inflate(&z, Z_NO_FLUSH);
  *in += inStep - z.avail_in;
  *inLeft -= inStep - z.avail_in;
  *out += outStep - z.avail_out;
  *outLeft -= outStep - z.avail_out;
  if (r == Z_STREAM_END) {
    inflater->ended = true;
    return InflateResult::kEnd;
  }
  // Z_BUF_ERROR is only "no progress possible", which the caller sees.
  return r == Z_OK || r == Z_BUF_ERROR ? InflateResult::kMore : InflateResult::kBad;
}

}  // namespace deflate_backend
