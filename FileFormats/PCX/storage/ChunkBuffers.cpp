/*
 * Obtains and releases the working buffers of an estimate or a write: a chunk of rows, an I/O
 * chunk when bytesLeft is not zero, and a plane line when planeLineLength is not zero. The ids in
 * the globals mark what is owned, while the pointers are just the locked addresses. A failed
 * allocation releases nothing itself; the caller must then call the freeing function, which copes
 * with a partial set.
 */
#include "ChunkBuffers.h"

#include <cstring>

#include "../host/PluginGlobals.h"

int16_t AllocateChunkBuffers(PluginGlobals* globals, uint32_t lineLength) {
  FormatParams* params = globals->params;
  BufferServices* services = params->bufferServices;
  globals->bufferServices = services;

  // A 32-bit product, as the host sizes things; unsigned so that it wraps.
  uint32_t total = static_cast<uint32_t>(static_cast<int32_t>(params->rowCount)) * lineLength;
  if (total > kMaxChunkBytes) total = kMaxChunkBytes;
  // lineLength must not be zero. With 1000 rows of 3000 bytes the total is capped at 1048576,
  // which gives 349 rows; a line longer than the cap gives 0 and is raised to one row.
  int32_t rows = static_cast<int16_t>(total / lineLength);
  if (rows < 1) rows = 1;
  globals->chunkRows = rows;

  const uint32_t rowChunkBytes = static_cast<uint32_t>(rows) * lineLength;
  globals->result = services->allocateBuffer(static_cast<int32_t>(rowChunkBytes), &globals->rowChunkId);

  if (globals->bytesLeft == 0) {
    globals->ioLength = 0;
    globals->ioChunk = nullptr;
  } else if (globals->result == 0) {
    const uint32_t left = static_cast<uint32_t>(globals->bytesLeft);
    globals->ioLength = left < kMaxIoChunkBytes ? left : kMaxIoChunkBytes;
    globals->result = services->allocateBuffer(static_cast<int32_t>(globals->ioLength), &globals->ioChunkId);
  }
  if (globals->result != 0) return globals->result;

  if (globals->planeLineLength != 0) {
    globals->result = services->allocateBuffer(static_cast<int32_t>(globals->planeLineLength), &globals->planeLineId);
    if (globals->result != 0) return globals->result;
  }

  globals->rowChunk = services->lockBuffer(globals->rowChunkId, 1);
  params->pixelData = globals->rowChunk;
  // A row can be longer than its pixels; bytes the host leaves alone must be the same in estimate
  // and write, or the encoded sizes would differ.
  std::memset(globals->rowChunk, 0, rowChunkBytes);

  if (globals->ioChunkId != nullptr) globals->ioChunk = services->lockBuffer(globals->ioChunkId, 1);

  if (globals->planeLineId != nullptr) {
    globals->planeLine = services->lockBuffer(globals->planeLineId, 1);
    std::memset(globals->planeLine, 0, globals->planeLineLength);
  }
  return globals->result;
}

void FreeChunkBuffers(PluginGlobals* globals) {
  // Back to the table that lent them, whatever the host's block names now.
  BufferServices* services = globals->bufferServices;
  if (globals->ioChunkId != nullptr) {
    services->freeBuffer(globals->ioChunkId);
    globals->ioChunkId = nullptr;
  }
  if (globals->rowChunkId != nullptr) {
    services->freeBuffer(globals->rowChunkId);
    globals->rowChunkId = nullptr;
  }
  if (globals->planeLineId != nullptr) {
    services->freeBuffer(globals->planeLineId);
    globals->planeLineId = nullptr;
  }
  // The request handlers take a null rowChunk as the sign that no rows are laid out.
  globals->ioChunk = nullptr;
  globals->rowChunk = nullptr;
  globals->planeLine = nullptr;
  globals->params->pixelData = nullptr;
}
