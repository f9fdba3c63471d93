// The image types pcxhost writes, chosen by the output's name, and which
// images each can hold.
#pragma once

#include <string>

#include "HostImage.h"

enum class ImageFormat { Png, Pam, Ppm, Pgm, Pbm };

// The format's name, for messages.
const char* FormatName(ImageFormat format);

// The colour mode in words, for messages.
const char* ModeName(HostMode mode);

// The format written for an output path: by extension (any case), PAM for "-".
bool ImageFormatForPath(const std::string& path, ImageFormat& format, std::string& error);

// Whether an image of this mode can be written in this format, and if not why.
bool CanWriteImage(const HostImage& image, ImageFormat format, std::string& error);
