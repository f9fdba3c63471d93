// Arbitrary bytes as a DCX file: a table is either refused with its cause or
// gives pages that lie, in order and without overlap, behind the table and
// inside the file; the pages written again under a new header read back
// the same.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "images/Dcx.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  dcx::Table table;
  const dcx::Status status = dcx::Parse(data, size, table);
  if (dcx::StatusWords(status, table, size).empty()) std::abort();
  if (status != dcx::Status::Ok) {
    if (!table.pages.empty()) std::abort();
    return 0;
  }
  const size_t count = table.pages.size();
  if (count == 0 || count > dcx::kMaxPages) std::abort();
  uint64_t at = 4 + 4 * (count + 1);
  std::vector<uint64_t> sizes;
  for (const dcx::Page& page : table.pages) {
    if (page.offset < at || page.size == 0 || page.offset + page.size > size) std::abort();
    if (page.offset != at && &page != &table.pages[0]) std::abort();
    at = page.offset + page.size;
    sizes.push_back(page.size);
  }
  if (at != size) std::abort();

  std::vector<uint8_t> copy;
  std::string error;
  if (!dcx::WriteHeader(sizes, copy, error)) std::abort();
  copy.insert(copy.end(), data + table.pages[0].offset, data + size);
  dcx::Table again;
  if (dcx::Parse(copy.data(), copy.size(), again) != dcx::Status::Ok || again.pages.size() != count) std::abort();
  for (size_t i = 0; i < count; ++i) {
    if (again.pages[i].size != sizes[i]) std::abort();
  }
  return 0;
}
