// A PNG file of the kinds read without libpng (see PngChunks.h) decoded on
// threads of its own, into memory of its own, while the rows already
// decoded are in use: a save waits only for the rows it asks for, and the
// inflate, the unfilter and the plug-in's encode run side by side.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HostImage.h"
#include "LargeBlock.h"
#include "images/DeflateBackend.h"
#include "images/ImageSource.h"
#include "images/PngChunks.h"
#include "images/PngUnfilter.h"

namespace images {

// Fresh memory costs a page fault a page, which the unfilter would pay on
// its own; threads fault it in ahead, a chunk at a time in order (a byte a
// page where the block is known to hold zeros, else clearing it), and the
// unfilter writes a chunk only once it is in.
class Prefault {
 public:
  ~Prefault() { Stop(); }
  void Start(uint8_t* data, size_t size, bool zeroed, int threads);
  // Waits until every byte before end is cleared (at once without threads).
  void AwaitBytes(const uint8_t* end);
  void Stop();

 private:
  static constexpr size_t kChunk = LargeBlock::kStep;
  void Run();
  uint8_t* data_ = nullptr;
  bool zeroed_ = false;
  size_t size_ = 0;
  size_t chunks_ = 0;
  size_t awaited_ = 0;
  std::unique_ptr<std::atomic<bool>[]> done_;
  std::atomic<size_t> next_{0};
  std::atomic<bool> stop_{false};
  std::vector<std::thread> workers_;
};

class PngRowStream : public ImageSource {
 public:
  PngRowStream() = default;
  ~PngRowStream() override;
  PngRowStream(const PngRowStream&) = delete;
  PngRowStream& operator=(const PngRowStream&) = delete;

  // Filtered image data of at most this many bytes is decoded within
  // ReadRows, whatever the threads.
  static constexpr size_t kInlineBytes = size_t{512} << 10;

  // Reads path's chunks up to the image data. True, with image's mode,
  // size, resolution and palette set and no pixels, when the rest is
  // decoded here; false, with nothing left open, for a file to read the
  // usual way. threads 1 decodes within ReadRows; 0 (as many as the cores
  // this process may use) or more, on threads of its own.
  bool Open(const std::string& path, int threads, HostImage& image, std::vector<std::string>& warnings);

  // rows rows from top into band, once decoded. False when the file turned
  // out damaged or unusual (Declined() then holds: read it the usual way,
  // which says what is wrong).
  bool ReadRows(int32_t top, int32_t rows, HostImage& band);
  // As ReadRows, without the copy: row top's address, the rows after it
  // held until the stream goes; nullptr where ReadRows is false.
  const uint8_t* RowsAt(int32_t top, int32_t rows);
  bool Declined() const;
  // As RowsAt; the last rows only once the image data has been found whole.
  // Nothing is said of a decline: read the file the usual way.
  const uint8_t* Rows(int32_t top, int32_t rows, SourceError& error) override;

 private:
  // Rows of the filtered image, as inflated, waiting for the unfilter.
  struct Slot {
    std::unique_ptr<uint8_t[]> bytes;
    int32_t first = 0;
    int32_t rows = 0;
    int64_t inflated = -1;  // the piece whose rows bytes holds
    // Pieces inflated side by side: the piece read in, and its checksum.
    std::vector<uint8_t> deflated;
    int64_t read = -1;
    uint32_t adler = 1;
    bool unfiltered = false;  // undone by its inflater already
  };
  bool InflateSlot(Slot& slot, int32_t first);
  bool UnfilterSlot(Slot& slot);
  void WriteRow(const uint8_t* raw, uint8_t* row) const;
  void KeepLastRow(const Slot& slot);
  bool NextImageBytes();
  bool EndOfImageData();
  bool ReadExactly(uint8_t* to, size_t n);
  void RunInflate();
  void RunSliceReads();
  bool ReadPiece(Slot& slot, bool first, bool last);
  void RunSliceInflates(int w);
  bool UnfilterPiece(Slot& slot);
  void RunUnfilter();
  void Fail();

  std::FILE* file_ = nullptr;
  PngHeader header_;
  deflate_backend::Inflater* inflater_ = nullptr;
  size_t rowBytes_ = 0;
  size_t filteredRow_ = 0;
  int32_t height_ = 0;
  int32_t slotRows_ = 0;
  uint32_t sliceRows_ = 0;  // rows a piece, from the writer's chunk
  int inflaters_ = 0;       // pieces inflated side by side, or 0
  bool independentRows_ = false;
  bool inSlot_ = false;  // rows unfiltered in their slot, then written out
  uint32_t trailer_ = 0;
  uint32_t adler_ = 1;
  LargeBlock pixels_;
  std::vector<uint8_t> rawAbove_;  // the row above as unfiltered, for rows unfiltered in their slot
  std::vector<uint8_t> zeros_;     // the row above the first of a piece
  std::unique_ptr<PackedRowWidener> widener_;
  std::unique_ptr<uint8_t[]> input_;
  const uint8_t* in_ = nullptr;
  size_t inLeft_ = 0;
  uint32_t chunkLeft_ = 0;
  uint32_t chunkCrc_ = 0;
  bool streamEnded_ = false;
  bool held_ = false;  // the inflater may still give out input it took

  // Between the threads, under mutex_.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Slot> slots_;
  int64_t unfiltered_ = 0;    // slots emptied
  bool dataChecked_ = false;  // the image data's end found as it should be
  int32_t ready_ = 0;         // rows the readers may use
  bool failed_ = false;
  bool stop_ = false;

  bool threaded_ = false;
  std::thread inflating_;
  std::thread unfiltering_;
  std::vector<std::thread> pieceInflaters_;
  Prefault prefault_;
};

}  // namespace images
