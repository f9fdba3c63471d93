// netpbm P1 to P7 in, strictly: the header on its own, and the whole image.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "HostImage.h"
#include "images/ByteSource.h"

namespace images {

inline bool IsPnmSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

struct PnmReader {
  ByteSource* source = nullptr;
  const char* name = "PNM";  // PBM, PGM, PPM or PAM, for messages
  std::string error;

  bool Fail(const std::string& what) {
    error = std::string(name) + ": " + what;
    return false;
  }

  // A header number of the P1 to P6 forms: whitespace and comments before it,
  // exactly one whitespace character after it.
  bool Number(const char* what, uint64_t& value) {
    int c = SourceGet(*source);
    for (;;) {
      if (c == '#') {
        while (c != EOF && c != '\n' && c != '\r') c = SourceGet(*source);
      } else if (IsPnmSpace(c)) {
        c = SourceGet(*source);
      } else {
        break;
      }
    }
    if (c == EOF) return Fail(std::string("header is truncated before the ") + what);
    if (c < '0' || c > '9') return Fail(std::string("header has no number for the ") + what);
    value = 0;
    while (c >= '0' && c <= '9') {
      value = std::min<uint64_t>(value * 10 + static_cast<uint64_t>(c - '0'), 1000000000000ull);
      c = SourceGet(*source);
    }
    if (c == EOF) return Fail(std::string("header is truncated after the ") + what);
    if (!IsPnmSpace(c)) return Fail(std::string("header has junk after the ") + what);
    return true;
  }
};

struct PnmLayout {
  int kind = 0;  // the digit after 'P'
  int32_t width = 0;
  int32_t height = 0;
  uint32_t maxval = 1;
  int depth = 1;
  HostMode mode = HostMode::Grayscale;
};

bool ReadPnmHeader(PnmReader& r, PnmLayout& layout, std::vector<std::string>& warnings);
bool ReadPnm(ByteSource& source, HostImage& image, std::vector<std::string>& warnings, std::string& error);

}  // namespace images
