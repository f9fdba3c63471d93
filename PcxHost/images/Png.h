// PNG read whole where the file allows, else through libpng where the build
// has it (the writer is PngDeflate).
#pragma once

#include <string>
#include <vector>

#include "HostImage.h"
#include "images/ByteSource.h"

namespace images {

// A build without PNG knows PNG files by their signature and says so; one
// without libpng reads the kinds the whole-buffer reader takes and names
// the kind of any other.
bool ReadPng(ByteSource& source, HostImage& image, std::vector<std::string>& warnings, std::string& error);

}  // namespace images
