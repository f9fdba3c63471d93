/*
 * Passes file bytes through two equal buffers that take turns. When reading, one buffer is
 * consumed while the other already holds the next block; once the first is used up,
 * CycleStreamBuffer refills it with the block after that and switches. When writing, the current
 * buffer collects bytes until it is full and is then written out. PrepareStreamBuffer must run
 * before available is used, because a switch leaves the new buffer unprepared. The typed helpers
 * at the end copy failures into globals->result.
 */
#include "FileStream.h"

#include "../host/PluginGlobals.h"
#include "../host/PluginSupport.h"

namespace {

// Short copies stay out of the library call; they are the header fields.
void CopyBytes(const uint8_t* source, uint8_t* destination, int32_t count) {
  if (count <= 8) {
    for (int32_t i = 0; i < count; ++i) destination[i] = source[i];
  } else {
    BlockMoveData(source, destination, count);
  }
}

void SwitchBuffers(FileStream* stream) {
  stream->current = stream->current == 0 ? 1 : 0;
  stream->currentBuffer = &stream->buffers[stream->current];
  stream->cursor = stream->currentBuffer->data;
  // Right as it stands when position has just reached the edge of a buffer; FlushFileStream and
  // the write branch of SeekFileStream switch in mid-buffer and correct bufferStart afterwards.
  stream->bufferStart = stream->position;
  stream->prepared = 0;
}

}  // namespace

FileStream* OpenFileStream(FileRef fileRef, int16_t writing) {
  auto* stream = static_cast<FileStream*>(NewPtrClear(sizeof(FileStream)));
  if (stream == nullptr) return nullptr;
  stream->writing = writing;
  stream->bufferSize = kStreamBufferSize;

  // One block serves both buffers, so CloseFileStream frees buffers[0].data and nothing for
  // buffers[1].
  auto* block = static_cast<uint8_t*>(NewPtr(2 * stream->bufferSize));
  if (block == nullptr) {
    DisposePtr(stream);
    return nullptr;
  }
  stream->buffers[0].data = block;
  stream->buffers[1].data = block + stream->bufferSize;
  stream->currentBuffer = &stream->buffers[0];
  stream->fileRef = fileRef;

  FSSetForkPosition(fileRef, 0, 0);
  stream->prepared = 1;

  if (writing != 0) {
    stream->available = stream->bufferSize;
    stream->cursor = stream->buffers[0].data;
    return stream;
  }

  // Two cycles fill buffer 0 with the first block and buffer 1 with the second, and end with
  // buffer 0 current again. position is still 0, and so is bufferStart.
  CycleStreamBuffer(stream);
  stream->prepared = 1;
  CycleStreamBuffer(stream);
  return stream;
}

void PrepareStreamBuffer(FileStream* stream) {
  if (stream->prepared != 0) return;
  stream->prepared = 1;
  if (stream->writing != 0) {
    stream->available = stream->bufferSize;
    stream->writeStart = 0;
  }
}

void CycleStreamBuffer(FileStream* stream) {
  // Once an error is set, no further block is transferred and the buffers are not switched.
  if (stream->error != 0) return;

  if (stream->writing == 0) {
    int32_t count = stream->bufferSize;
    const int16_t readResult = FSRead(stream->fileRef, &count, stream->currentBuffer->data);
    // A short read at the end of the file is expected; anything else is an I/O
    // failure, and no byte of the stream may pass as data after it.
    if (readResult != 0 && readResult != kSupportEndOfFile) stream->error = readResult;
    stream->available = stream->error != 0 ? 0 : stream->bufferSize;
  } else {
    // Bytes below writeStart do not belong to this write. With 11000 available and writeStart at
    // 4128, 15872 - 11000 - 4128 = 744 bytes go out.
    int32_t count = stream->bufferSize - stream->available - stream->writeStart;
    stream->error = FSWrite(stream->fileRef, &count, stream->currentBuffer->data + stream->writeStart);
  }

  SwitchBuffers(stream);
}

int16_t ReadFileStream(FileStream* stream, int32_t* count, void* destination) {
  int32_t left = *count;
  int32_t copied = 0;
  auto* out = static_cast<uint8_t*>(destination);
  if (left <= 0) {
    *count = 0;
    return 0;
  }
  while (left > 0) {
    PrepareStreamBuffer(stream);
    if (stream->available == 0) {
      *count = copied;
      return stream->error;
    }
    const int32_t n = left < stream->available ? left : stream->available;
    CopyBytes(stream->cursor, out, n);
    stream->available -= n;
    left -= n;
    stream->position += n;
    copied += n;
    stream->cursor += n;
    out += n;
    // A failed refill does not spoil the bytes already copied: a request that is complete returns
    // 0, and the next one reports the error.
    if (stream->available == 0) CycleStreamBuffer(stream);
  }
  *count = copied;
  return 0;
}

int16_t WriteFileStream(FileStream* stream, int32_t count, const void* source) {
  int32_t left = count;
  const auto* in = static_cast<const uint8_t*>(source);
  while (left > 0) {
    PrepareStreamBuffer(stream);
    if (stream->available == 0) return stream->error;
    const int32_t n = left < stream->available ? left : stream->available;
    CopyBytes(in, stream->cursor, n);
    stream->available -= n;
    left -= n;
    stream->position += n;
    stream->cursor += n;
    in += n;
    // A failed write stays in stream->error, which CloseFileStream hands back, so its result has
    // to be checked as well.
    if (stream->available == 0) CycleStreamBuffer(stream);
  }
  return 0;
}

// On a reading stream this loads nothing and merely switches buffers and sets bufferStart to
// position: SeekFileStream refills both afterwards, and CloseFileStream discards them.
void FlushFileStream(FileStream* stream) {
  if (stream->writing != 0 && stream->prepared != 0) CycleStreamBuffer(stream);
  PrepareStreamBuffer(stream);
  if (stream->error != 0) return;
  SwitchBuffers(stream);
  PrepareStreamBuffer(stream);
  if (stream->error != 0 || stream->writing == 0) return;

  // Keeps the buffers aligned to multiples of bufferSize in the file. At position 20000, r is
  // 4128: bufferStart becomes 15872, 11744 bytes are free, and writeStart keeps the next write-out
  // from including the 4128 bytes before it.
  const int32_t r = stream->position % stream->bufferSize;
  stream->bufferStart = stream->position - r;
  stream->available = stream->bufferSize - r;
  stream->cursor += r;
  stream->writeStart = r;
}

int16_t SeekFileStream(FileStream* stream, int16_t mode, int32_t offset) {
  int64_t target = offset;
  if (mode == 1) target += stream->position;

  if (target < 0) {
    stream->available = 0;
    stream->error = kErrEndOfFile;
    return kErrEndOfFile;
  }
  if (target == stream->position) return 0;

  if (stream->writing == 0) {
    const int64_t start = stream->bufferStart;
    const int64_t size = stream->bufferSize;
    // The two buffers cover 2 * bufferSize bytes from bufferStart. A target outside them is
    // reached by loading the block it lies in and the one after: 40000 loads from 31744 and gives
    // d = 8256.
    if (target < start || target >= start + 2 * size) {
      FlushFileStream(stream);
      stream->position = static_cast<int32_t>(target - target % size);
      stream->error = FSSetForkPosition(stream->fileRef, 0, stream->position);
      if (stream->error != 0) return stream->error;
      CycleStreamBuffer(stream);
      stream->prepared = 1;
      CycleStreamBuffer(stream);
    } else if (target >= start + size) {
      PrepareStreamBuffer(stream);
      // Moves position to the end of the current buffer, since the switch inside CycleStreamBuffer
      // takes it as the start of the next one.
      stream->position += stream->available;
      CycleStreamBuffer(stream);
    }
    PrepareStreamBuffer(stream);
    const int32_t d = static_cast<int32_t>(target - stream->bufferStart);
    stream->position = static_cast<int32_t>(target);
    stream->cursor = stream->currentBuffer->data + d;
    stream->available = stream->bufferSize - d;
    if (stream->error != 0) {
      stream->available = 0;
      return stream->error;
    }
    return 0;
  }

  // Pending bytes go out before the fork position moves; afterwards they would land at the target.
  if (stream->prepared != 0) CycleStreamBuffer(stream);
  PrepareStreamBuffer(stream);
  if (stream->error != 0) return 0;
  SwitchBuffers(stream);
  PrepareStreamBuffer(stream);
  if (stream->error != 0) return 0;

  const int32_t r = static_cast<int32_t>(target % stream->bufferSize);
  stream->position = static_cast<int32_t>(target);
  stream->bufferStart = stream->position - r;
  stream->available = stream->bufferSize - r;
  stream->cursor += r;
  stream->writeStart = r;
  stream->error = FSSetForkPosition(stream->fileRef, 0, target);
  return stream->error;
}

int16_t CloseFileStream(FileStream* stream) {
  FlushFileStream(stream);
  // Read before the stream that holds it is freed. The FileRef is left open.
  const int16_t error = stream->error;
  DisposePtr(stream->buffers[0].data);
  DisposePtr(stream);
  return error;
}

// Gives 0 when the read fails before a byte arrives, so a caller has to check globals->result; a
// success leaves an earlier failure there untouched.
uint8_t ReadByte(PluginGlobals* globals) {
  uint8_t value = 0;
  int32_t count = 1;
  const int16_t status = ReadFileStream(globals->stream, &count, &value);
  if (status != 0) globals->result = status;
  return value;
}

uint16_t ReadWord16(PluginGlobals* globals) {
  uint8_t bytes[2] = {0, 0};
  int32_t count = 2;
  const int16_t status = ReadFileStream(globals->stream, &count, bytes);
  if (status != 0) globals->result = status;
  // The low byte comes first in the file, whatever the processor: 34 12 reads as 0x1234.
  return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

int16_t ReadBlock(PluginGlobals* globals, void* destination, int32_t count) {
  const int16_t status = ReadFileStream(globals->stream, &count, destination);
  if (status != 0) globals->result = status;
  return status;
}

int16_t WriteByte(PluginGlobals* globals, uint8_t value) {
  const int16_t status = WriteFileStream(globals->stream, 1, &value);
  if (status != 0) globals->result = status;
  return status;
}

int16_t WriteWord16(PluginGlobals* globals, uint16_t value) {
  const uint8_t bytes[2] = {static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>(value >> 8)};
  const int16_t status = WriteFileStream(globals->stream, 2, bytes);
  if (status != 0) globals->result = status;
  return status;
}

int16_t WriteBlock(PluginGlobals* globals, const void* source, int32_t count) {
  const int16_t status = WriteFileStream(globals->stream, count, source);
  if (status != 0) globals->result = status;
  return status;
}
