// What kind of image a file holds, by its first bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum class ImageKind { Unknown, Png, Pnm, Pcx, Dcx, Jpeg, Gif, Bmp, Tiff };

// What the first bytes of a file say it is.
ImageKind DetectImageKind(const uint8_t* data, size_t size);
// The kind in a few words, e.g. "a PNG image".
const char* ImageKindWords(ImageKind kind);
// False only when the file cannot be opened or read, or is "-" (a pipe
// cannot be looked into and then read again); an unrecognised file is
// ImageKind::Unknown.
bool DetectImageFileKind(const std::string& path, ImageKind& kind, std::string& error);
