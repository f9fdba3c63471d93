// Double-buffered file stream over the support library's file calls.
#pragma once

#include <cstdint>

#include "../host/HostRecords.h"

struct PluginGlobals;

constexpr int32_t kStreamBlockSize = 512;
// Each of the two buffers: the most whole blocks below 16 KiB.
constexpr int32_t kStreamBufferSize = 31 * kStreamBlockSize;
static_assert(kStreamBufferSize < 16384 && kStreamBufferSize + kStreamBlockSize >= 16384);

struct StreamBuffer {
  uint8_t* data;
};

// While a buffer is in use without error, position equals bufferStart + (cursor -
// currentBuffer->data), and available is what remains of bufferSize behind cursor. Code that moves
// one of them has to move the others.
struct FileStream {
  int16_t error;
  FileRef fileRef;
  int16_t writing;
  // Zero after a buffer switch, until PrepareStreamBuffer has set up the new buffer.
  uint8_t prepared;
  int32_t writeStart;
  int32_t available;
  int32_t position;
  int32_t bufferSize;
  int16_t current;
  StreamBuffer* currentBuffer;
  int32_t bufferStart;
  uint8_t* cursor;
  StreamBuffer buffers[2];
};

// Null when memory runs out; a stream opened for reading may already carry a read error.
FileStream* OpenFileStream(FileRef fileRef, int16_t writing);
// Frees the stream, so the pointer is dead afterwards, whatever is returned.
int16_t CloseFileStream(FileStream* stream);
int16_t ReadFileStream(FileStream* stream, int32_t* count, void* destination);
int16_t WriteFileStream(FileStream* stream, int32_t count, const void* source);
// Mode 1 takes offset from the current position, any other value from the start of the file.
int16_t SeekFileStream(FileStream* stream, int16_t mode, int32_t offset);
void FlushFileStream(FileStream* stream);
void PrepareStreamBuffer(FileStream* stream);
void CycleStreamBuffer(FileStream* stream);

// Typed access through PluginGlobals.stream; failures latch into globals->result.
uint8_t ReadByte(PluginGlobals* globals);
uint16_t ReadWord16(PluginGlobals* globals);
int16_t ReadBlock(PluginGlobals* globals, void* destination, int32_t count);
int16_t WriteByte(PluginGlobals* globals, uint8_t value);
int16_t WriteWord16(PluginGlobals* globals, uint16_t value);
int16_t WriteBlock(PluginGlobals* globals, const void* source, int32_t count);
