// Row chunk, I/O chunk and plane line, obtained from the host's buffer services.
#pragma once

#include <cstdint>

struct PluginGlobals;

constexpr uint32_t kMaxChunkBytes = 1048576;
constexpr uint32_t kMaxIoChunkBytes = 262144;

int16_t AllocateChunkBuffers(PluginGlobals* globals, uint32_t lineLength);
void FreeChunkBuffers(PluginGlobals* globals);
