#include "ColourNumbers.h"

#include <cstring>

#include "PluginSupport.h"
#include "codec/Header.h"
#include "codec/PcxLayout.h"

namespace {

struct Colour {
  uint8_t r, g, b;
  bool operator==(const Colour& o) const { return r == o.r && g == o.g && b == o.b; }
};

Colour Entry(const HostImage& image, int i) { return {image.red[i], image.green[i], image.blue[i]}; }

void SetEntry(SaveNumbers& plan, int i, const Colour& c) {
  plan.red[i] = c.r;
  plan.green[i] = c.g;
  plan.blue[i] = c.b;
}

// The plug-in's palette scan, on a palette in the file's order: the
// entries up to the last one unlike entry 255, at least four.
int SignificantEntries(const HostImage& image) {
  const Colour last = Entry(image, 255);
  int i = 254;
  while (Entry(image, i) == last) {
    --i;
    if (i <= 3) break;
  }
  return i + 1;
}

}  // namespace

uint8_t ReadNumberFlip(const uint8_t* header, const FormatParams& params) {
  if (params.colorMode != kModeIndexed) return 0;
  HeaderFields fields{};
  ParseHeader(header, kHeaderSize, &fields);
  const int bpp = fields.bitsPerPixel, planes = fields.planes;
  if (bpp == 1 && planes >= 2 && planes <= 4) return static_cast<uint8_t>((1 << planes) - 1);
  if (bpp == 2) return 3;
  if (bpp == 4 && planes == 1) {
    // Sixteen header colours, or the trailing block's 256.
    const auto* kept = params.keptInfo != nullptr ? reinterpret_cast<const KeptInfo*>(*params.keptInfo) : nullptr;
    return kept != nullptr && kept->paletteOffset >= 0 ? 255 : 15;
  }
  // Whole complemented bytes: 8 bits, and 4 bits in three planes.
  return 255;
}

void ReadInFileNumbers(HostSession& session, const uint8_t* header) {
  uint8_t copy[kHeaderSize];
  std::memcpy(copy, header, sizeof copy);
  session.onReadStart = [&session, copy](HostImage& image) {
    const uint8_t flip = ReadNumberFlip(copy, session.params());
    if (flip == 0) return;
    uint8_t red[256], green[256], blue[256];
    std::memcpy(red, image.red, 256);
    std::memcpy(green, image.green, 256);
    std::memcpy(blue, image.blue, 256);
    for (int i = 0; i < 256; ++i) {
      image.red[i] = red[i ^ flip];
      image.green[i] = green[i ^ flip];
      image.blue[i] = blue[i ^ flip];
    }
    uint8_t to[256];
    for (int i = 0; i < 256; ++i) to[i] = static_cast<uint8_t>(i ^ flip);
    session.numbers = MakeNumberTable(to);
  };
}

void ReadPcxHeaderBytes(FileRef file, uint8_t* header) {
  std::memset(header, 0, kHeaderSize);
  int32_t count = kHeaderSize;
  if (FSSetForkPosition(file, 0, 0) == 0) static_cast<void>(FSRead(file, &count, header));
  static_cast<void>(FSSetForkPosition(file, 0, 0));
}

SaveNumbers PlanSaveNumbers(const HostImage& image, bool eightBits) {
  SaveNumbers plan{};
  uint8_t to[256];
  const int significant = SignificantEntries(image);
  // The plug-in leaves images 1 or 2 pixels wide in 8 bits.
  plan.sixteen = !eightBits && (significant == 4 || significant == 8 || significant == 16) && image.width >= 3;
  if (!plan.sixteen) {
    for (int i = 0; i < 256; ++i) {
      SetEntry(plan, 255 - i, Entry(image, i));
      to[i] = static_cast<uint8_t>(255 - i);
    }
    plan.table = MakeNumberTable(to);
    return plan;
  }
  // Sixteen colours at host entries 15 down to 0, and the rest of the host
  // palette one colour unlike entry 15, so that the plug-in's scan counts
  // exactly sixteen. Pixels past 15 all show entry 255's colour: the
  // plug-in gives them an entry of that colour among the sixteen (and keeps
  // 8 bits where there is none), except where colour 0 is that colour and
  // the rest of the host palette must differ from it: they are colour 0.
  const Colour first = Entry(image, 0), last = Entry(image, 255);
  for (int k = 0; k < 16; ++k) SetEntry(plan, 15 - k, Entry(image, k));
  Colour rest = last;
  if (first == last) {
    rest = Colour{static_cast<uint8_t>(~first.r), static_cast<uint8_t>(~first.g), static_cast<uint8_t>(~first.b)};
    // A colour of the sixteen, where one differs, spares the plug-in
    // counting the image a second way for pixels it will not meet.
    for (int k = 1; k < 16; ++k) {
      if (!(Entry(image, k) == first)) {
        rest = Entry(image, k);
        break;
      }
    }
  }
  for (int j = 16; j < 256; ++j) SetEntry(plan, j, rest);
  for (int i = 0; i < 256; ++i) to[i] = static_cast<uint8_t>(i < 16 || !(first == last) ? i ^ 15 : 15);
  plan.table = MakeNumberTable(to);
  return plan;
}

PlannedLayout SaveInFileNumbers(HostSession& session, HostImage& image, bool eightBits) {
  if (image.mode != HostMode::Indexed) return PlannedLayout::NotIndexed;
  const SaveNumbers plan = PlanSaveNumbers(image, eightBits);
  std::memcpy(image.red, plan.red, 256);
  std::memcpy(image.green, plan.green, 256);
  std::memcpy(image.blue, plan.blue, 256);
  session.numbers = plan.table;
  return plan.sixteen ? PlannedLayout::SixteenColours : PlannedLayout::EightBits;
}

bool HasPlannedLayout(const uint8_t* header, size_t size, PlannedLayout planned) {
  if (planned == PlannedLayout::NotIndexed) return true;
  if (size < static_cast<size_t>(kHeaderSize)) return false;
  HeaderFields fields{};
  ParseHeader(header, size, &fields);
  const int bpp = fields.bitsPerPixel, planes = fields.planes;
  return planned == PlannedLayout::SixteenColours ? bpp == 1 && planes == 4 : bpp == 8 && planes == 1;
}
