// Memory for a whole image: where the system allows, mapped afresh and
// asked for huge pages, so that it faults in 2 MiB at a time instead of
// 4 KiB and never twice.
#pragma once

#include <cstddef>
#include <cstdint>

class LargeBlock {
 public:
  // What is worth faulting in ahead at a time.
  static constexpr size_t kStep = size_t{2} << 20;

  LargeBlock() = default;
  ~LargeBlock() { Release(); }
  LargeBlock(const LargeBlock&) = delete;
  LargeBlock& operator=(const LargeBlock&) = delete;

  // size bytes, uncleared; false when there is no such memory.
  bool Allocate(size_t size);
  void Release();
  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  // The pages came from the system untouched, and so hold zeros: a byte
  // written in each faults it in without clearing it again.
  bool zeroed() const { return mapped_ != nullptr; }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  void* mapped_ = nullptr;
  size_t mappedSize_ = 0;
};
