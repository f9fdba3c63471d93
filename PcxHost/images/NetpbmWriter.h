// netpbm out: the binary forms P4 to P7 from host rows, with vector paths
// where the processor has them.
#pragma once

#include <string>

#include "HostImage.h"
#include "images/ByteSink.h"
#include "images/ImageFormat.h"

namespace images {

// The header, from the image's size and mode; whether the raster is RGB.
bool WritePnmHeader(Sink& sink, const HostImage& image, ImageFormat format);
// band.height rows of the raster, converted as the header said.
void WritePnmRows(Sink& sink, const HostImage& image, ImageFormat format, bool rgbOut);
// The last bytes out; false with a one-line error once a write failed.
bool SinkFinish(Sink& sink, ImageFormat format, std::string& error);

}  // namespace images
