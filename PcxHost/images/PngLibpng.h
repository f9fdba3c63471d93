// PNG of every kind through libpng, in builds that have it.
#pragma once

#include <string>
#include <vector>

#include "HostImage.h"
#include "images/ByteSource.h"

namespace images {

// source from where it stands, which is at the signature; on failure the
// error is what libpng found, or why the image is too large to take in.
bool ReadPngThroughLibpng(ByteSource& source, HostImage& image, std::vector<std::string>& warnings, std::string& error);

}  // namespace images
