// What open and info do with an input before the plug-in sees it: a DCX
// file's pages are each handed over as a PCX file of its own, and another
// kind of image is refused with a line that says what it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "HostRecords.h"
#include "SupportLibrary.h"
#include "images/Dcx.h"

enum class InputSort { Pcx, Dcx, Refused };

struct DcxInput {
  std::vector<uint8_t> bytes;  // the whole file
  dcx::Table table;
};

// Sorts an input opened by OpenPcxInput by its first bytes. Pcx: file is
// left for the plug-in (a file nothing recognises is too, for the plug-in's
// own verdict). Dcx: file is closed and null, and dcx holds the file and its
// pages. Refused: error is the one line (not naming the file), file closed.
InputSort SortInput(FileRef& file, DcxInput& dcx, std::string& error);
// Whether a stream that starts with this byte may be a PCX or a DCX file.
bool MayStartInput(uint8_t first);
// Why open and info refuse a file that starts with these bytes: what kind of
// image it is, or the plug-in's bad-file result for anything else.
std::string RefusalWords(const uint8_t* head, size_t size);
// Page i (from 0) as a support-library file in memory.
FileRef OpenDcxPage(const DcxInput& dcx, size_t i);
// How page n (from 1) is named in messages: "NAME page n".
std::string PageName(const std::string& inName, size_t n);
// Page n's output: OUT with "-n" before its extension.
std::string PageOutputName(const std::string& out, size_t n);
