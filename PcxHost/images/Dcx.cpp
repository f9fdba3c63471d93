/*
 * Reads and writes the page table at the front of a DCX file, working only on bytes in memory.
 * Parse collects the offsets up to the ending 0, checks them all, and only then turns them into
 * pages. A table it turns down goes through Refuse, which leaves the entry and offset that
 * StatusWords later puts into a message. WriteHeader goes the other way, from page sizes to
 * offsets.
 */
#include "images/Dcx.h"

namespace dcx {

namespace {

uint32_t Le32(const uint8_t* p) {
  // Each byte is widened before its shift: as a plain int, a top byte of 128 or more would run
  // into the sign bit at << 24.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

void PutLe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

Status Refuse(Table& table, Status status, size_t entry, uint64_t offset) {
  table.pages.clear();
  table.badEntry = entry;
  table.badOffset = offset;
  return status;
}

}  // namespace

bool HasMagic(const uint8_t* data, size_t size) { return size >= 4 && Le32(data) == kMagic; }

Status Parse(const uint8_t* data, size_t size, Table& table) {
  table = Table{};
  if (!HasMagic(data, size)) return Status::NotDcx;
  std::vector<uint64_t> offsets;
  size_t at = 4;
  for (;;) {
    // Tested before the next read, so the 0 may be the 1024th entry at the latest, after 1023
    // pages.
    if (offsets.size() == kTableEntries) return Refuse(table, Status::NoEnd, kTableEntries, 0);
    // The subtraction cannot wrap: HasMagic saw at least 4 bytes, and at moves on only after this
    // test.
    if (size - at < 4) return Refuse(table, Status::TableCut, offsets.size() + 1, 0);
    const uint32_t offset = Le32(data + at);
    at += 4;
    if (offset == 0) break;
    offsets.push_back(offset);
  }
  if (offsets.empty()) return Refuse(table, Status::NoPages, 1, 0);
  // Pages may start anywhere after the 0 that ends the table.
  const uint64_t tableEnd = at;
  // Offsets must rise strictly, so the subtraction below never wraps and no page comes out empty.
  for (size_t i = 0; i < offsets.size(); ++i) {
    if (offsets[i] < tableEnd) return Refuse(table, Status::IntoTable, i + 1, offsets[i]);
    if (offsets[i] >= size) return Refuse(table, Status::OutsideFile, i + 1, offsets[i]);
    if (i > 0 && offsets[i] <= offsets[i - 1]) return Refuse(table, Status::Backwards, i + 1, offsets[i]);
  }
  for (size_t i = 0; i < offsets.size(); ++i) {
    // For example, offsets 16 and 100 in a 250-byte file give pages of 84 and 150 bytes.
    const uint64_t end = i + 1 < offsets.size() ? offsets[i + 1] : size;
    table.pages.push_back({offsets[i], end - offsets[i]});
  }
  return Status::Ok;
}

std::string StatusWords(Status status, const Table& table, size_t fileSize) {
  const std::string page = "page " + std::to_string(table.badEntry) + "'s offset " + std::to_string(table.badOffset);
  switch (status) {
    case Status::Ok:
      return "a DCX file";
    case Status::NotDcx:
      return "not a DCX file";
    case Status::TableCut:
      return "DCX page table cut short: the file ends in entry " + std::to_string(table.badEntry);
    case Status::NoEnd:
      return "DCX page table without its ending 0 in " + std::to_string(kTableEntries) + " entries";
    case Status::NoPages:
      return "DCX file without pages: its page table is empty";
    case Status::IntoTable:
      return "DCX " + page + " points into the page table";
    case Status::OutsideFile:
      return "DCX " + page + " is past the end of the file (" + std::to_string(fileSize) + " bytes)";
    case Status::Backwards:
      return "DCX " + page + " goes back, to or before the page before it";
  }
  return "a damaged DCX file";
}

bool WriteHeader(const std::vector<uint64_t>& pageSizes, std::vector<uint8_t>& header, std::string& error) {
  if (pageSizes.empty()) {
    error = "a DCX file needs at least one page";
    return false;
  }
  if (pageSizes.size() > kMaxPages) {
    error = "a DCX file holds at most " + std::to_string(kMaxPages) + " pages, not " + std::to_string(pageSizes.size());
    return false;
  }
  // The zeros matter: whichever entries the loop leaves unfilled end the table, and at 1023 pages
  // one still remains.
  header.assign(kWrittenHeaderSize, 0);
  PutLe32(header.data(), kMagic);
  uint64_t offset = kWrittenHeaderSize;
  for (size_t i = 0; i < pageSizes.size(); ++i) {
    // The last page may end at 4 GiB; only offsets must fit 32 bits.
    if (offset > UINT32_MAX || pageSizes[i] > UINT64_C(1) << 32) {
      error = "the pages add up to more than a DCX file's offsets reach (4 GiB)";
      return false;
    }
    // Pages of 1000 and 500 bytes get offsets 4100 and 5100, as the header takes 4 + 4 * 1024
    // bytes.
    PutLe32(header.data() + 4 + 4 * i, static_cast<uint32_t>(offset));
    offset += pageSizes[i];
  }
  return true;
}

}  // namespace dcx
