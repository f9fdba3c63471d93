// DCX, the multi-page container of PCX pages: the magic number 987654321
// (a little-endian uint32), a table of page offsets (uint32) ended by 0,
// then the pages. Parsing is over bytes already in memory and says why a
// table cannot be used; writing gives the table for pages of known sizes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dcx {

constexpr uint32_t kMagic = 987654321;
constexpr size_t kMaxPages = 1023;
// The table writers leave: room for every page and the 0 that ends it.
constexpr size_t kTableEntries = kMaxPages + 1;
constexpr size_t kWrittenHeaderSize = 4 + 4 * kTableEntries;

enum class Status {
  Ok,
  NotDcx,       // no magic number
  TableCut,     // the file ends inside the table
  NoEnd,        // no 0 among the first 1024 entries
  NoPages,      // the first entry is 0
  IntoTable,    // a page starts inside the table
  OutsideFile,  // a page starts at or past the end of the file
  Backwards,    // a page starts at or before the page before it
};

struct Page {
  uint64_t offset = 0;
  uint64_t size = 0;  // up to the next page, or to the end of the file
};

struct Table {
  std::vector<Page> pages;
  size_t badEntry = 0;     // for a refused table: the 1-based entry at fault
  uint64_t badOffset = 0;  // and the offset it holds
};

// Whether the bytes start with the magic number.
bool HasMagic(const uint8_t* data, size_t size);
// The table of a whole file's bytes; table.pages is empty unless Ok.
Status Parse(const uint8_t* data, size_t size, Table& table);
// Why a table was refused, in words, e.g. "page 3's offset 9000 is past the
// end of the file (8000 bytes)".
std::string StatusWords(Status status, const Table& table, size_t fileSize);

// The magic number and a full table for pages of these sizes, laid one
// after another behind it; false when there are no pages, more than
// kMaxPages, or the file would pass 4 GiB.
bool WriteHeader(const std::vector<uint64_t>& pageSizes, std::vector<uint8_t>& header, std::string& error);

}  // namespace dcx
