// The PNG stream a save reads: the image data inflated and unfiltered on
// threads of its own, rows handed out as they are ready.
#include "images/PngStream.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>

#include "images/Cores.h"
#include "images/DeflateBackend.h"
#include "FileNames.h"
#include "images/ImageChecks.h"
#include "images/PngUnfilter.h"

namespace images {
namespace {

using deflate_backend::InflateResult;

// Input read a mebibyte at a time, and the image inflated into slots of
// about a quarter mebibyte: large enough that calls and wake-ups cost
// nothing, small enough that a slot is still in the caches when unfiltered.
constexpr size_t kInputBytes = size_t{1} << 20;
constexpr size_t kSlotBytes = size_t{256} << 10;
constexpr size_t kSlots = 8;
// A chunk before the image data larger than this is not looked at here.
constexpr uint32_t kLargestHeaderChunk = uint32_t{1} << 24;
// The largest piece inflated side by side, rows and filter bytes.
constexpr size_t kLargestSlice = size_t{4} << 20;

}  // namespace

void Prefault::Start(uint8_t* data, size_t size, bool zeroed, int threads) {
  data_ = data;
  size_ = size;
  zeroed_ = zeroed;
  chunks_ = (size + kChunk - 1) / kChunk;
  if (threads < 1 || chunks_ < 4) return;
  done_.reset(new (std::nothrow) std::atomic<bool>[chunks_]);
  if (!done_) return;
  for (size_t i = 0; i < chunks_; ++i) done_[i].store(false, std::memory_order_relaxed);
  try {
    for (int i = 0; i < threads; ++i) workers_.emplace_back([this] { Run(); });
  } catch (const std::system_error&) {
    if (workers_.empty()) done_.reset();
  }
}

void Prefault::Run() {
  for (;;) {
    const size_t i = next_.fetch_add(1);
    if (i >= chunks_ || stop_.load(std::memory_order_relaxed)) return;
    uint8_t* chunk = data_ + i * kChunk;
    const size_t n = std::min(kChunk, size_ - i * kChunk);
    if (zeroed_) {
      for (size_t at = 0; at < n; at += 4096) chunk[at] = 0;
    } else {
      std::memset(chunk, 0, n);
    }
    done_[i].store(true, std::memory_order_release);
    done_[i].notify_all();
  }
}

void Prefault::AwaitBytes(const uint8_t* end) {
  if (!done_) return;
  const size_t last = (static_cast<size_t>(end - data_) - 1) / kChunk;
  while (awaited_ <= last) {
    done_[awaited_].wait(false, std::memory_order_acquire);
    ++awaited_;
  }
}

void Prefault::Stop() {
  stop_.store(true);
  for (std::thread& t : workers_) t.join();
  workers_.clear();
}

PngRowStream::~PngRowStream() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  if (inflating_.joinable()) inflating_.join();
  for (std::thread& t : pieceInflaters_) t.join();
  if (unfiltering_.joinable()) unfiltering_.join();
  prefault_.Stop();
  if (inflater_) deflate_backend::FreeInflater(inflater_);
  if (file_) std::fclose(file_);
}

bool PngRowStream::ReadExactly(uint8_t* to, size_t n) { return std::fread(to, 1, n, file_) == n; }

bool PngRowStream::Open(const std::string& path, int threads, HostImage& image, std::vector<std::string>& warnings) {
  file_ = OpenNamedFile(path, "rb");
  if (file_ == nullptr) return false;
  // Reads of a mebibyte go straight to the file. Set before the first read,
  // as C requires: Windows' C library drops what it had buffered.
  static_cast<void>(std::setvbuf(file_, nullptr, _IONBF, 0));
  struct stat st {};
  uint8_t head[8 + 25];
  bool taken = fstat(fileno(file_), &st) == 0 && S_ISREG(st.st_mode) && ReadExactly(head, sizeof head) &&
               std::memcmp(head, kPngSignature, 8) == 0 && TakePngIhdr(head + 8, header_);
  // The chunks before the image data, each read whole and judged as the
  // whole-file reader judges them.
  std::vector<uint8_t> chunk;
  while (taken) {
    uint8_t lengthType[8];
    if (!ReadExactly(lengthType, 8)) {
      taken = false;
      break;
    }
    const uint32_t length = PngBe32(lengthType);
    if (length > kLargestHeaderChunk || !IsPngChunkName(lengthType + 4)) {
      taken = false;
      break;
    }
    if (IsPngChunk(lengthType + 4, "IDAT")) {
      taken = PngReadyForImageData(header_);
      chunkLeft_ = length;
      chunkCrc_ = deflate_backend::Crc32(0, lengthType + 4, 4);
      break;
    }
    chunk.resize(size_t{4} + length + 4);
    std::memcpy(chunk.data(), lengthType + 4, 4);
    taken = ReadExactly(chunk.data() + 4, size_t{length} + 4) &&
            deflate_backend::Crc32(0, chunk.data(), size_t{length} + 4) == PngBe32(chunk.data() + 4 + length) &&
            TakePngChunk(chunk.data(), chunk.data() + 4, length, header_);
    if (taken && length == 4 && IsPngChunk(chunk.data(), kPngSliceChunk)) sliceRows_ = PngBe32(chunk.data() + 4);
  }
  if (taken) {
    ApplyPngHeader(header_, image);
    image.pixels.clear();
    rowBytes_ = image.RowBytes();
    filteredRow_ = PngFilteredRowBytes(header_);
    height_ = image.height;
    // As the whole-file reader: the compressed data must be able to hold
    // the image (deflate grows at most about 1032 times), and the image
    // must be one that may be taken in at all.
    const long at = std::ftell(file_);
    const uint64_t fileLeft = at >= 0 && st.st_size >= at ? static_cast<uint64_t>(st.st_size - at) : 0;
    std::string tooLarge;
    taken = (filteredRow_ * static_cast<uint64_t>(height_)) / 1032 <= fileLeft + 64 &&
            CheckImageSize(image.width, image.height, image.mode, tooLarge);
  }
  // Any number of threads is as many as there are cores; an image this
  // small is decoded sooner than threads are made for it.
  const int cores = threads == 0 ? UsableCores() : threads;
  if (cores == 1 || (taken && filteredRow_ * static_cast<uint64_t>(height_) <= kInlineBytes)) threads = 1;
  // Pieces that start afresh are inflated side by side, when they are of a
  // size that a few in flight keep within the memory bound.
  const bool sliced = taken && threads != 1 && sliceRows_ > 0 && sliceRows_ < static_cast<uint32_t>(height_) &&
                      sliceRows_ * filteredRow_ <= kLargestSlice;
  if (taken) {
    if (!sliced) inflater_ = deflate_backend::NewInflater();
    taken = (sliced || inflater_ != nullptr) && pixels_.Allocate(rowBytes_ * static_cast<size_t>(height_));
  }
  if (taken) {
    slotRows_ = sliced ? static_cast<int32_t>(sliceRows_)
                       : static_cast<int32_t>(std::max<size_t>(1, kSlotBytes / filteredRow_));
    const size_t pieces = static_cast<size_t>((height_ + slotRows_ - 1) / slotRows_);
    // No more inflaters than pieces.
    inflaters_ =
        sliced ? static_cast<int>(std::min<size_t>(static_cast<size_t>(std::clamp(cores - 2, 1, 8)), pieces)) : 0;
    independentRows_ = sliced;
    inSlot_ = header_.mode == HostMode::Bitmap || PngRowsPacked(header_);
    try {
      // Uncleared: a slot's pages fault in as the inflate first fills it,
      // and a slot never used never costs a page.
      slots_.resize(threads == 1 ? 1 : std::min(pieces, sliced ? static_cast<size_t>(inflaters_) + 2 : kSlots));
      for (Slot& slot : slots_) slot.bytes.reset(new uint8_t[static_cast<size_t>(slotRows_) * filteredRow_]);
      if (!sliced) input_.reset(new uint8_t[kInputBytes]);
      rawAbove_.assign(std::max(rowBytes_, filteredRow_), 0);
      zeros_.assign(rawAbove_.size(), 0);
      if (PngRowsPacked(header_)) widener_ = std::make_unique<PackedRowWidener>(header_);
    } catch (const std::bad_alloc&) {
      taken = false;
    }
  }
  if (!taken) {
    if (inflater_) deflate_backend::FreeInflater(inflater_);
    inflater_ = nullptr;
    pixels_.Release();
    std::fclose(file_);
    file_ = nullptr;
    return false;
  }
  warnings.insert(warnings.end(), header_.warnings.begin(), header_.warnings.end());
  sourceHeader_ = image;
  sourceWarnings_ = header_.warnings;
  if (threads != 1) {
    try {
      // The thread that waits first is made first: a process's first new
      // thread that faults memory in at once holds up the thread making it.
      unfiltering_ = std::thread([this] { RunUnfilter(); });
      if (inflaters_ == 0) {
        inflating_ = std::thread([this] { RunInflate(); });
      } else {
        inflating_ = std::thread([this] { RunSliceReads(); });
        for (int w = 0; w < inflaters_; ++w) pieceInflaters_.emplace_back([this, w] { RunSliceInflates(w); });
      }
      threaded_ = true;
      // What cores are left, up to three, fault the image in ahead, made
      // last for the same reason. Pieces undone side by side write rows out
      // of turn, and fault their own pages side by side.
      if (!independentRows_) prefault_.Start(pixels_.data(), pixels_.size(), pixels_.zeroed(), std::min(3, cores - 3));
    } catch (const std::system_error&) {
      // No threads to be had: the file is read the usual way.
      {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
      }
      changed_.notify_all();
      if (unfiltering_.joinable()) unfiltering_.join();
      if (inflating_.joinable()) inflating_.join();
      for (std::thread& t : pieceInflaters_) t.join();
      return false;
    }
  }
  return true;
}

// The image data of the current IDAT chunk, and of those after it.
bool PngRowStream::NextImageBytes() {
  while (chunkLeft_ == 0) {
    uint8_t crcLengthType[12];
    if (!ReadExactly(crcLengthType, 12) || PngBe32(crcLengthType) != chunkCrc_ ||
        !IsPngChunk(crcLengthType + 8, "IDAT")) {
      return false;
    }
    chunkLeft_ = PngBe32(crcLengthType + 4);
    if (chunkLeft_ > 0x7FFFFFFFu) return false;
    chunkCrc_ = deflate_backend::Crc32(0, crcLengthType + 8, 4);
  }
  const size_t n = std::min<size_t>(chunkLeft_, kInputBytes);
  if (!ReadExactly(input_.get(), n)) return false;
  chunkCrc_ = deflate_backend::Crc32(chunkCrc_, input_.get(), n);
  chunkLeft_ -= static_cast<uint32_t>(n);
  in_ = input_.get();
  inLeft_ = n;
  return true;
}

// Every row is in: the stream must end with no more data, and the image data
// with it, as the whole-file reader and libpng expect.
bool PngRowStream::EndOfImageData() {
  while (!streamEnded_) {
    if (inLeft_ == 0 && !held_ && !NextImageBytes()) return false;
    uint8_t spare;
    uint8_t* out = &spare;
    size_t outLeft = 1;
    const size_t inBefore = inLeft_;
    const InflateResult result = deflate_backend::InflateSome(inflater_, &in_, &inLeft_, &out, &outLeft);
    if (result == InflateResult::kBad || outLeft == 0) return false;
    if (result == InflateResult::kEnd) {
      streamEnded_ = true;
    } else if (inLeft_ == inBefore) {
      if (inLeft_ != 0 || !held_) return false;
      held_ = false;
    } else {
      held_ = true;
    }
  }
  if (inLeft_ != 0 || chunkLeft_ != 0) return false;
  uint8_t crc[4];
  if (!ReadExactly(crc, 4) || PngBe32(crc) != chunkCrc_) return false;
  // A file that ends here is one the whole-file reader takes too.
  uint8_t lengthType[8];
  return !(ReadExactly(lengthType, 8) && IsPngChunk(lengthType + 4, "IDAT"));
}

bool PngRowStream::InflateSlot(Slot& slot, int32_t first) {
  slot.first = first;
  slot.rows = std::min(slotRows_, height_ - first);
  const size_t need = static_cast<size_t>(slot.rows) * filteredRow_;
  size_t have = 0;
  while (have < need) {
    if (streamEnded_) return false;
    // More input only once the inflater has given out all it can of what it
    // took: it may keep input back, and give it out when called with none.
    if (inLeft_ == 0 && !held_ && !NextImageBytes()) return false;
    uint8_t* out = slot.bytes.get() + have;
    size_t outLeft = need - have;
    const size_t inBefore = inLeft_;
    const InflateResult result = deflate_backend::InflateSome(inflater_, &in_, &inLeft_, &out, &outLeft);
    if (result == InflateResult::kBad) return false;
    if (result == InflateResult::kMore && inLeft_ == inBefore && outLeft == need - have) {
      // Given input, a call that takes nothing and gives nothing would come
      // back forever; given none, the inflater has nothing more to give.
      if (inLeft_ != 0) return false;
      held_ = false;
    } else {
      held_ = true;
    }
    have = need - outLeft;
    if (result == InflateResult::kEnd) streamEnded_ = true;
  }
  return first + slot.rows < height_ || EndOfImageData();
}

// Rows whose host layout differs from PNG's (packed, or a bitmap's bits
// inverted) are unfiltered in the slot, against the row above as PNG has
// it, then written out; the others in the image, against its row above.
bool PngRowStream::UnfilterSlot(Slot& slot) {
  const size_t bpp = PngFilterBpp(header_);
  const size_t n = filteredRow_ - 1;
  for (int32_t r = 0; r < slot.rows; ++r) {
    const int32_t y = slot.first + r;
    uint8_t* filtered = slot.bytes.get() + static_cast<size_t>(r) * filteredRow_;
    uint8_t* row = pixels_.data() + rowBytes_ * static_cast<size_t>(y);
    prefault_.AwaitBytes(row + rowBytes_);
    if (inSlot_) {
      const uint8_t* above = r == 0 ? rawAbove_.data() : filtered + 1 - filteredRow_;
      if (!UnfilterRow(filtered[0], filtered + 1, above, n, 1)) return false;
      WriteRow(filtered + 1, row);
      continue;
    }
    std::memcpy(row, filtered + 1, rowBytes_);
    if (!UnfilterRow(filtered[0], row, y == 0 ? rawAbove_.data() : row - rowBytes_, rowBytes_, bpp)) return false;
  }
  if (inSlot_ && slot.rows > 0) KeepLastRow(slot);
  return true;
}

void PngRowStream::WriteRow(const uint8_t* raw, uint8_t* row) const {
  if (header_.mode == HostMode::Bitmap) {
    InvertBitmapRow(raw, row, rowBytes_, header_.width);
  } else {
    widener_->Widen(raw, row);
  }
}

void PngRowStream::KeepLastRow(const Slot& slot) {
  std::memcpy(rawAbove_.data(), slot.bytes.get() + static_cast<size_t>(slot.rows - 1) * filteredRow_ + 1,
              filteredRow_ - 1);
}

// A piece whose first row looks at no row above, undone on its own.
bool PngRowStream::UnfilterPiece(Slot& slot) {
  const size_t bpp = PngFilterBpp(header_);
  const size_t n = filteredRow_ - 1;
  for (int32_t r = 0; r < slot.rows; ++r) {
    uint8_t* filtered = slot.bytes.get() + static_cast<size_t>(r) * filteredRow_;
    uint8_t* row = pixels_.data() + rowBytes_ * static_cast<size_t>(slot.first + r);
    if (inSlot_) {
      const uint8_t* above = r == 0 ? zeros_.data() : filtered + 1 - filteredRow_;
      if (!UnfilterRow(filtered[0], filtered + 1, above, n, 1)) return false;
      WriteRow(filtered + 1, row);
      continue;
    }
    std::memcpy(row, filtered + 1, rowBytes_);
    if (!UnfilterRow(filtered[0], row, r == 0 ? zeros_.data() : row - rowBytes_, rowBytes_, bpp)) return false;
  }
  return true;
}

void PngRowStream::Fail() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    failed_ = true;
  }
  changed_.notify_all();
}

void PngRowStream::RunInflate() {
  int64_t k = 0;
  for (int32_t first = 0; first < height_; first += slotRows_, ++k) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return stop_ || failed_ || k - unfiltered_ < static_cast<int64_t>(slots_.size()); });
      if (stop_ || failed_) return;
    }
    Slot& slot = slots_[static_cast<size_t>(k) % slots_.size()];
    if (!InflateSlot(slot, first)) return Fail();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      slot.inflated = k;
      if (first + slot.rows == height_) dataChecked_ = true;
    }
    changed_.notify_all();
  }
}

// The IDAT chunks of a file cut in pieces that start afresh, read in turn,
// each into a slot of its own, for the inflaters.
void PngRowStream::RunSliceReads() {
  const int64_t pieces = (height_ + slotRows_ - 1) / slotRows_;
  for (int64_t k = 0; k < pieces; ++k) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return stop_ || failed_ || k - unfiltered_ < static_cast<int64_t>(slots_.size()); });
      if (stop_ || failed_) return;
    }
    Slot& slot = slots_[static_cast<size_t>(k) % slots_.size()];
    slot.first = static_cast<int32_t>(k) * slotRows_;
    slot.rows = std::min(slotRows_, height_ - slot.first);
    if (!ReadPiece(slot, k == 0, k + 1 == pieces)) return Fail();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      slot.read = k;
    }
    changed_.notify_all();
  }
  // The image data ends with the last piece, as the whole-file reader and
  // libpng expect.
  uint8_t lengthType[8];
  const bool more = ReadExactly(lengthType, 8) && IsPngChunk(lengthType + 4, "IDAT");
  if (more) return Fail();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    dataChecked_ = true;
  }
  changed_.notify_all();
}

// One IDAT chunk whole: the zlib header off the first, the checksum off the
// last, and a final empty block after any other, which ends on a byte.
bool PngRowStream::ReadPiece(Slot& slot, bool first, bool last) {
  if (!first) {
    uint8_t lengthType[8];
    if (!ReadExactly(lengthType, 8) || !IsPngChunk(lengthType + 4, "IDAT")) return false;
    chunkLeft_ = PngBe32(lengthType);
    if (chunkLeft_ > kLargestSlice + 64) return false;
    chunkCrc_ = deflate_backend::Crc32(0, lengthType + 4, 4);
  }
  if (chunkLeft_ > kLargestSlice + 64) return false;
  slot.deflated.resize(size_t{chunkLeft_} + 4);
  if (!ReadExactly(slot.deflated.data(), slot.deflated.size())) return false;
  const size_t n = chunkLeft_;
  if (deflate_backend::Crc32(chunkCrc_, slot.deflated.data(), n) != PngBe32(slot.deflated.data() + n)) return false;
  slot.deflated.resize(n);
  chunkLeft_ = 0;
  if (first) {
    const uint8_t* z = slot.deflated.data();
    // Deflate, with no preset dictionary.
    if (n < 2 || (z[0] & 0x0F) != 8 || (z[0] >> 4) > 7 || (z[1] & 0x20) || (z[0] * 256 + z[1]) % 31) return false;
    slot.deflated.erase(slot.deflated.begin(), slot.deflated.begin() + 2);
  }
  if (last) {
    if (slot.deflated.size() < 4) return false;
    trailer_ = PngBe32(slot.deflated.data() + slot.deflated.size() - 4);
    slot.deflated.resize(slot.deflated.size() - 4);
  } else {
    slot.deflated.push_back(0x03);
    slot.deflated.push_back(0x00);
  }
  return true;
}

void PngRowStream::RunSliceInflates(int w) {
  for (int64_t k = w;; k += inflaters_) {
    Slot* slot = nullptr;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      const int64_t pieces = (height_ + slotRows_ - 1) / slotRows_;
      if (k >= pieces) return;
      slot = &slots_[static_cast<size_t>(k) % slots_.size()];
      changed_.wait(lock, [&] { return stop_ || failed_ || slot->read == k; });
      if (stop_ || failed_) return;
    }
    const size_t bytes = static_cast<size_t>(slot->rows) * filteredRow_;
    if (!deflate_backend::InflateRaw(slot->deflated.data(), slot->deflated.size(), slot->bytes.get(), bytes)) {
      return Fail();
    }
    slot->adler = deflate_backend::Adler32(1, slot->bytes.get(), bytes);
    // A piece whose first row looks at no row above (none or sub) is undone
    // here too, beside the others.
    slot->unfiltered = (k == 0 || slot->bytes[0] <= 1) && UnfilterPiece(*slot);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      slot->inflated = k;
    }
    changed_.notify_all();
  }
}

void PngRowStream::RunUnfilter() {
  for (int64_t k = 0;; ++k) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      const Slot& waited = slots_[static_cast<size_t>(k) % slots_.size()];
      changed_.wait(lock, [&] { return stop_ || failed_ || waited.inflated == k; });
      if (stop_ || failed_) return;
    }
    Slot& slot = slots_[static_cast<size_t>(k) % slots_.size()];
    if (!slot.unfiltered && !UnfilterSlot(slot)) return Fail();
    // The rows after it, if undone in order, look at its last as PNG has it.
    if (slot.unfiltered && inSlot_) KeepLastRow(slot);
    const int32_t end = slot.first + slot.rows;
    if (inflaters_ != 0) {
      // The pieces' checksums joined in order: the stream's own at the end.
      adler_ = k == 0 ? slot.adler
                      : static_cast<uint32_t>(adler32_combine(
                            adler_, slot.adler, static_cast<z_off_t>(slot.rows) * static_cast<z_off_t>(filteredRow_)));
      if (end == height_ && adler_ != trailer_) return Fail();
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++unfiltered_;
      ready_ = end;
    }
    changed_.notify_all();
    if (end == height_) return;
  }
}

const uint8_t* PngRowStream::RowsAt(int32_t top, int32_t rows) {
  const int32_t end = top + rows;
  if (top < 0 || rows < 0 || end > height_) return nullptr;
  if (threaded_) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return ready_ >= end || failed_; });
    // The file as a whole is read again: no row of it is handed out.
    if (failed_) return nullptr;
  } else {
    while (!failed_ && ready_ < end) {
      Slot& slot = slots_[0];
      if (!InflateSlot(slot, ready_) || !UnfilterSlot(slot)) {
        failed_ = true;
        break;
      }
      ready_ = slot.first + slot.rows;
    }
    if (failed_) return nullptr;
  }
  return pixels_.data() + rowBytes_ * static_cast<size_t>(top);
}

bool PngRowStream::ReadRows(int32_t top, int32_t rows, HostImage& band) {
  const uint8_t* held = RowsAt(top, rows);
  if (held == nullptr) return false;
  ApplyPngHeader(header_, band);  // the palette too, which conversions read
  band.height = rows;
  band.AllocateUncleared();
  std::memcpy(band.pixels.data(), held, rowBytes_ * static_cast<size_t>(rows));
  return true;
}

const uint8_t* PngRowStream::Rows(int32_t top, int32_t rows, SourceError&) {
  const uint8_t* held = RowsAt(top, rows);
  if (held != nullptr && top + rows == height_ && Declined()) return nullptr;
  return held;
}

bool PngRowStream::Declined() const {
  if (!threaded_) return failed_;
  // The verdict on the end of the image data comes with the last slot.
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return failed_ || (ready_ == height_ && dataChecked_); });
  return failed_;
}

}  // namespace images
