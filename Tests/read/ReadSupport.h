// Reading through the loaded module as a host does, and the colours a host
// shows for what it got.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "TestSession.h"
#include "images/ImageReader.h"
#include "images/RowWriter.h"
#include "PcxTestFiles.h"
#include "SupportTesting.h"
#include "TestModule.h"

using Bytes = std::vector<uint8_t>;

struct ReadOutcome {
  int16_t result = 0;
  size_t alerts = 0;
  std::string firstAlert;
  int32_t liveBuffers = 0;   // host buffers still held after the sequence
  int32_t livePointers = 0;  // support-library blocks still held
  int32_t openFilesAfter = 0;
};

// The whole read sequence on a memory file holding bytes.
inline ReadOutcome ReadPcx(const Bytes& bytes, HostImage* image, int16_t hostModes = kHostModesAll) {
  ReadOutcome outcome;
  PluginEntry entry = ModuleEntry();
  if (entry == nullptr) {
    outcome.result = -1;
    return outcome;
  }
  SupportReset();
  {
    TestSession session(entry);
    FileRef file = SupportOpenMemoryFile(bytes.data(), bytes.size());
    outcome.result = session.Read(file, image, hostModes).result;
    SupportCloseFile(file);
    outcome.liveBuffers = session.LiveBuffers();
  }
  outcome.alerts = SupportAlertCount();
  if (outcome.alerts != 0) outcome.firstAlert = SupportAlertMessage(0);
  outcome.livePointers = SupportLivePointers();
  return outcome;
}

// What the host shows at (x, y): bitmap 1 bits black, indexed through the
// lookup tables, gray as gray.
inline Rgb Shown(const HostImage& image, int32_t x, int32_t y) {
  const uint8_t* row = image.Row(y);
  switch (image.mode) {
    case HostMode::Bitmap: {
      const bool black = (row[x / 8] & (0x80 >> (x % 8))) != 0;
      return black ? Rgb{0, 0, 0} : Rgb{255, 255, 255};
    }
    case HostMode::Grayscale:
      return Rgb{row[x], row[x], row[x]};
    case HostMode::Indexed:
      return Rgb{image.red[row[x]], image.green[row[x]], image.blue[row[x]]};
    case HostMode::Rgb: {
      const int32_t ch = image.Channels();
      return Rgb{row[ch * x], row[ch * x + 1], row[ch * x + 2]};
    }
  }
  return Rgb{};
}

inline std::string Describe(const Rgb& c) {
  char text[16];
  std::snprintf(text, sizeof text, "%02x%02x%02x", c.r, c.g, c.b);
  return text;
}

inline void PrintTo(const Rgb& c, std::ostream* os) { *os << Describe(c); }

// Checks the size and compares every pixel of the first rows (all when
// rows is -1); reports the first few that differ.
template <typename Expected>
::testing::AssertionResult ShowsColours(const HostImage& image, int32_t width, int32_t height, Expected expected,
                                        int32_t rows = -1) {
  if (image.width != width || image.height != height) {
    return ::testing::AssertionFailure() << "size " << image.width << "x" << image.height << ", expected " << width
                                         << "x" << height;
  }
  int wrong = 0;
  std::string report;
  for (int32_t y = 0; y < (rows < 0 ? height : rows); ++y) {
    for (int32_t x = 0; x < width; ++x) {
      const Rgb got = Shown(image, x, y);
      const Rgb want = expected(x, y);
      if (got == want) continue;
      if (++wrong <= 5) {
        report +=
            " (" + std::to_string(x) + "," + std::to_string(y) + "): " + Describe(got) + " not " + Describe(want) + ";";
      }
    }
  }
  if (wrong == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << wrong << " pixels differ:" << report;
}

// The fixture tables: tab-separated, a header line naming the columns.
using Row = std::map<std::string, std::string>;

inline std::vector<Row> LoadTable(const std::string& path) {
  std::vector<Row> rows;
  std::ifstream in(path);
  std::string line;
  std::vector<std::string> columns;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::stringstream split(line);
    std::string field;
    while (std::getline(split, field, '\t')) fields.push_back(field);
    if (columns.empty()) {
      columns = fields;
      continue;
    }
    Row row;
    for (size_t i = 0; i < columns.size(); ++i) row[columns[i]] = i < fields.size() ? fields[i] : "";
    rows.push_back(row);
  }
  return rows;
}

inline Bytes LoadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool LoadReference(const std::string& path, HostImage* image, std::string* error) {
  std::vector<std::string> warnings;
  return ReadImageFile(path, *image, warnings, *error);
}

inline const std::string kInterop = std::string(PCX_FIXTURES) + "/interop/";
inline const std::string kDamaged = std::string(PCX_FIXTURES) + "/damaged/";

// The interop table's line for a file.
inline Row InteropRow(const std::string& file) {
  for (const Row& row : LoadTable(kInterop + "MANIFEST.tsv")) {
    if (row.at("file") == file) return row;
  }
  ADD_FAILURE() << file << " is not in the interop table";
  return Row{};
}
