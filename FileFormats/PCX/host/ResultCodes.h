#pragma once

#include <cstdint>

constexpr int16_t kNoError = 0;
constexpr int16_t kErrBadRequest = -30500;  // selector, mode, layout or image kind not served
constexpr int16_t kErrBadFile = -30501;     // not a readable PCX file
constexpr int16_t kErrNoMemory = -108;
constexpr int16_t kErrEndOfFile = -39;
constexpr int16_t kErrCanceled = -128;
constexpr int16_t kErrDialogInit = -30900;
