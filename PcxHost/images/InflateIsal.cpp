// Streaming inflate through the system's ISA-L, loaded at first use, so that
// a call that never inflates a foreign PNG does not pay for loading it, and a
// machine without it still reads every PNG through the whole-file path.
#include "images/DeflateBackend.h"

#include <dlfcn.h>
#include <isa-l/igzip_lib.h>

#include <mutex>
#include <new>

namespace deflate_backend {

struct Inflater {
  inflate_state state;
};

namespace {

struct Isal {
  void (*init)(inflate_state*) = nullptr;
  int (*inflate)(inflate_state*) = nullptr;
};

const Isal& LoadIsal() {
  static Isal isal;
  static std::once_flag once;
  std::call_once(once, [] {
    void* lib = dlopen("libisal.so.2", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return;
    auto init = reinterpret_cast<void (*)(inflate_state*)>(dlsym(lib, "isal_inflate_init"));
    auto run = reinterpret_cast<int (*)(inflate_state*)>(dlsym(lib, "isal_inflate"));
    if (init == nullptr || run == nullptr) return;
    isal.init = init;
    isal.inflate = run;
  });
  return isal;
}

}  // namespace

Inflater* NewInflater() {
  const Isal& isal = LoadIsal();
  if (isal.init == nullptr) return nullptr;
  auto* inflater = new (std::nothrow) Inflater;
  if (inflater == nullptr) return nullptr;
  isal.init(&inflater->state);
  inflater->state.crc_flag = ISAL_ZLIB;
  return inflater;
}

void FreeInflater(Inflater* inflater) { delete inflater; }

InflateResult InflateSome(Inflater* inflater, const uint8_t** in, size_t* inLeft, uint8_t** out, size_t* outLeft) {
  inflate_state& s = inflater->state;
  if (s.block_state == ISAL_BLOCK_FINISH) return InflateResult::kEnd;
  // The library counts in 32 bits: a piece at a time.
  constexpr size_t kPiece = size_t{1} << 30;
  s.next_in = const_cast<uint8_t*>(*in);
  s.avail_in = static_cast<uint32_t>(*inLeft < kPiece ? *inLeft : kPiece);
  s.next_out = *out;
  s.avail_out = static_cast<uint32_t>(*outLeft < kPiece ? *outLeft : kPiece);
  const uint32_t inGiven = s.avail_in, outGiven = s.avail_out;
  const int rc = LoadIsal().inflate(&s);
  *in += inGiven - s.avail_in;
  *inLeft -= inGiven - s.avail_in;
  *out += outGiven - s.avail_out;
  *outLeft -= outGiven - s.avail_out;
  if (rc < 0 || rc == ISAL_NEED_DICT) return InflateResult::kBad;
  return s.block_state == ISAL_BLOCK_FINISH ? InflateResult::kEnd : InflateResult::kMore;
}

}  // namespace deflate_backend
