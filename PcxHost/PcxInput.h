// What pcxhost open and info share: the PCX input opened through the
// support library, and the plug-in's alerts and results reported.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "HostRecords.h"
#include "SupportLibrary.h"

// How an input is named in messages: "standard input" for "-".
std::string InputName(const std::string& path);

// The input as a support-library file, or nullptr with a one-line error
// (not naming the file). A regular file is read from disk; standard input
// ("-") and anything else that cannot seek, a pipe for one, are read into
// memory first, for the plug-in seeks: refused as soon as the first byte is
// not a PCX file's, and never read past the largest file the plug-in reads.
FileRef OpenPcxInput(const std::string& path, std::string& error);
// The palette entries an indexed image's numbers come from: 256 where the
// plug-in took the palette from the trailing block (kept: what it keeps of
// the file, or nullptr), else by the file's layout (bits a pixel and
// planes): 2, 4, 8 or 16, or 256.
int PaletteColours(FileRef file, const std::string& path, const KeptInfo* kept);
// Every byte of a descriptor that may be a pipe, on those terms.
bool ReadStream(int fd, std::vector<uint8_t>& bytes, std::string& error);
// The plug-in's alerts as one text each, without their localisation keys.
std::vector<std::string> PluginAlerts();
// The plug-in's result in words with its number, e.g.
// "not a readable PCX file (-30501)".
std::string ResultText(int16_t code);
