// pcxhost numbers an indexed image's colours as its files do: colour i of
// a PNG's palette and pixel number i are colour i of the PCX file, both
// ways, in every indexed layout. The plug-in keeps its own convention with
// the host (of n colours, host entry j holds file colour n - 1 - j and the
// pixel bytes are complemented); these plans translate between the two
// where rows and palettes cross into and out of the host session.
#pragma once

#include <cstdint>

#include "HostImage.h"
#include "HostPixels.h"
#include "HostSession.h"

// The XOR that turns the plug-in's indexed pixel bytes and palette entries
// into the file's numbers, from the file's first 128 bytes and what the read
// start told the host: n - 1 for a layout of n colours; 0 for an image that
// is not indexed.
uint8_t ReadNumberFlip(const uint8_t* header, const FormatParams& params);

// Makes a read give the file's numbers: the header's first 128 bytes (the
// plug-in reads them again) decide, once the read has started, the order of
// the palette and the table the rows go through.
void ReadInFileNumbers(HostSession& session, const uint8_t* header);

// The first 128 bytes of file, zero past its end; the position is left at 0.
void ReadPcxHeaderBytes(FileRef file, uint8_t* header);

// How an indexed image in the file's numbers is handed to the plug-in so
// that its numbers and palette order are the file's: the host palette, the
// table its pixels go through, and the layout the plug-in will choose from
// that palette (the 16-colour planes, or 8 bits with the trailing block),
// the one its own choice would be for the palette in the file's order, or
// 8 bits when asked for.
struct SaveNumbers {
  uint8_t red[256], green[256], blue[256];
  NumberTable table;
  bool sixteen;
};
SaveNumbers PlanSaveNumbers(const HostImage& image, bool eightBits = false);

// Hands image to the plug-in in the file's numbers: the session's palette
// comes from the plan, so image's own is replaced by it. Says which layout
// the numbers were planned for.
enum class PlannedLayout { NotIndexed, SixteenColours, EightBits };
PlannedLayout SaveInFileNumbers(HostSession& session, HostImage& image, bool eightBits = false);

// Whether a saved file's header (its first 128 bytes) has the
// layout its numbers were planned for: any other would hold other numbers.
bool HasPlannedLayout(const uint8_t* header, size_t size, PlannedLayout planned);
