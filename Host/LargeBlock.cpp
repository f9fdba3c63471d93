// Whole images in memory mapped for them, with huge pages on Linux.
#include "LargeBlock.h"

#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace {

#if defined(__linux__)
// Smaller blocks come from the allocator, whose pages may be warm already.
constexpr size_t kMappedFrom = size_t{4} << 20;

// bytes of fresh memory on a 2 MiB boundary and in whole 2 MiB pages, asked
// for huge pages; nullptr where the system has no such mapping.
uint8_t* MapLarge(size_t bytes) {
  constexpr size_t kStep = LargeBlock::kStep;
  if (bytes == 0 || bytes > SIZE_MAX / 2) return nullptr;
  // Mapped a huge page larger and trimmed to start on one, and to end on
  // one, so that the last pages are not faulted in 4 KiB at a time.
  const size_t kept = (bytes + kStep - 1) & ~size_t{kStep - 1};
  const size_t whole = kept + kStep;
  void* at = mmap(nullptr, whole, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(at);
  const uintptr_t aligned = (start + kStep - 1) & ~uintptr_t{kStep - 1};
  const size_t head = aligned - start;
  if (head > 0) munmap(at, head);
  if (whole - head > kept) munmap(reinterpret_cast<void*>(aligned + kept), whole - head - kept);
  // Only a wish: without huge pages the memory works as well, 4 KiB a fault.
  static_cast<void>(madvise(reinterpret_cast<void*>(aligned), kept, MADV_HUGEPAGE));
  return reinterpret_cast<uint8_t*>(aligned);
}

void UnmapLarge(uint8_t* data, size_t bytes) {
  constexpr size_t kStep = LargeBlock::kStep;
  munmap(data, (bytes + kStep - 1) & ~size_t{kStep - 1});
}
#endif

}  // namespace

bool LargeBlock::Allocate(size_t size) {
  Release();
  if (size == 0) size = 1;
#if defined(__linux__)
  if (size >= kMappedFrom) {
    if (uint8_t* mapped = MapLarge(size)) {
      mapped_ = mapped;
      mappedSize_ = size;
      data_ = mapped;
      size_ = size;
      return true;
    }
  }
#endif
  data_ = new (std::nothrow) uint8_t[size];
  size_ = data_ != nullptr ? size : 0;
  return data_ != nullptr;
}

void LargeBlock::Release() {
#if defined(__linux__)
  if (mapped_ != nullptr) {
    UnmapLarge(static_cast<uint8_t*>(mapped_), mappedSize_);
    mapped_ = nullptr;
    data_ = nullptr;
  }
#endif
  delete[] data_;
  data_ = nullptr;
  size_ = 0;
}
