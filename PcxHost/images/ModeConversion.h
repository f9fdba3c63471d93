// An image carried over to another host mode for a save: RGB to gray and
// to bitmap by luminance, any mode to indexed by the exact colours it holds
// (at most 256), and the others through RGB.
#pragma once

#include <string>

#include "HostImage.h"
#include "images/ImageSource.h"

namespace images {

// source's image in mode, held whole in out, a band of source rows at a
// time; how says what was done. False with error (its text the reason in
// words) when the image cannot be carried over without loss it was not
// asked for, or when the source fails. Throws std::bad_alloc.
bool ConvertImage(ImageSource& source, HostMode mode, HostImage& out, std::string& how, SourceError& error);

}  // namespace images
