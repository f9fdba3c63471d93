// Saving through the loaded module: every mode, every small width and a few
// large images come out at the estimated size and decode to their own colours.
#include <string>

#include "SaveSupport.h"

namespace {

// Sends generated images through the loaded module and back, once for each shape and seed. Check
// carries the whole path: one session saves to a memory file, a second reads it back, and
// DecodePcx then decodes the same bytes without the module. Both results must show the source
// image's colours, so a mistake shared by the module's writer and reader is still caught.
struct Shape {
  HostMode mode;
  bool sixteenColours;
  int32_t width;
  int32_t height;
};

// The names are indexed by the mode's number, so they must follow the order of HostMode. A result
// reads like "indexed (16 colours) 7x4".
std::string Describe(const Shape& s) {
  static const char* const names[] = {"bitmap", "grayscale", "indexed", "RGB"};
  return std::string(names[static_cast<int>(s.mode)]) + (s.sixteenColours ? " (16 colours) " : " ") +
         std::to_string(s.width) + "x" + std::to_string(s.height);
}

class SaveRoundTripTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SupportReset();
    std::string error;
    ASSERT_TRUE(LoadPluginModule(PCX_TEST_MODULE, &module, &error)) << error;
  }
  // Sessions live inside Check, so they are gone before the module's code is unloaded.
  void TearDown() override { UnloadPluginModule(&module); }

  void Check(const Shape& shape, uint32_t seed) {
    SCOPED_TRACE(Describe(shape));
    const HostImage image = MakeImage(shape.mode, shape.width, shape.height, seed, shape.sixteenColours);
    TestSession session(module.entry);
    FileRef file = SupportOpenMemoryFile(nullptr, 0);
    const SequenceReport report = session.Save(file, image);
    const Bytes bytes = FileBytes(file);
    // Read back through the module too: the same mode, size and colours.
    TestSession reader(module.entry);
    HostImage back;
    const SequenceReport read = reader.Read(file, &back);
    SupportCloseFile(file);
    ASSERT_EQ(report.result, 0) << "failed at selector " << report.failedSelector;
    ASSERT_EQ(read.result, 0) << "read back failed at selector " << read.failedSelector;
    EXPECT_EQ(back.mode, image.mode);
    EXPECT_EQ(SupportAlertCount(), 0u);
    EXPECT_TRUE(ImageColours(back) == ImageColours(image));
    EXPECT_EQ(report.estimate, static_cast<int32_t>(bytes.size()));
    EXPECT_EQ(session.LiveBuffers(), 0);
    const PcxFile decoded = DecodePcx(bytes);
    ASSERT_EQ(decoded.fault, "");
    ASSERT_EQ(decoded.width, shape.width);
    ASSERT_EQ(decoded.height, shape.height);
    const bool fourPlanes = shape.sixteenColours && shape.width > 2;
    EXPECT_EQ(decoded.planes, shape.mode == HostMode::Rgb ? 3 : fourPlanes ? 4 : 1);
    EXPECT_TRUE(decoded.pixels == ImageColours(image));
  }

  PluginModule module;
};

TEST_F(SaveRoundTripTest, EveryModeAndWidthUpTo40) {
  const Shape kinds[] = {{HostMode::Bitmap, false, 0, 0},
                         {HostMode::Grayscale, false, 0, 0},
                         {HostMode::Indexed, false, 0, 0},
                         {HostMode::Indexed, true, 0, 0},
                         {HostMode::Rgb, false, 0, 0}};
  for (Shape shape : kinds) {
    for (int32_t width = 1; width <= 40; ++width) {
      shape.width = width;
      // Heights cycle through 1 to 4, so width 3 gives 4 rows and width 4 gives 1.
      shape.height = 1 + width % 4;
      Check(shape, static_cast<uint32_t>(width));
    }
  }
}

TEST_F(SaveRoundTripTest, LargeImages) {
  // Several row chunks, I/O chunks and stream buffers; the widest rows.
  const Shape shapes[] = {
      {HostMode::Rgb, false, 3001, 260},     {HostMode::Indexed, true, 4999, 230},
      {HostMode::Indexed, false, 1, 20000},  {HostMode::Grayscale, false, 32767, 40},
      {HostMode::Bitmap, false, 32767, 300},
  };
  for (const Shape& shape : shapes) Check(shape, 99);
}

}  // namespace

// Rows handed over band by band, from memory the session does not know,
// save the same bytes as the whole image; a band refused stops the save
// and nothing after it is asked for.
TEST_F(SaveRoundTripTest, BandsSaveWhatTheWholeImageSaves) {
  for (const HostMode mode : {HostMode::Bitmap, HostMode::Indexed, HostMode::Rgb}) {
    SCOPED_TRACE(static_cast<int>(mode));
    const HostImage image = MakeImage(mode, 3001, 700, 7, false);
    FileRef whole = SupportOpenMemoryFile(nullptr, 0);
    ASSERT_EQ(TestSession(module.entry).Save(whole, image).result, 0);
    const Bytes expected = FileBytes(whole);
    SupportCloseFile(whole);

    HostImage shape = image;
    shape.pixels.clear();
    for (const int32_t refuseAt : {-1, 1}) {
      std::vector<uint8_t> copy = image.pixels;  // not the image the session is given
      int32_t asked = 0, nextTop = 0;
      TestSession session(module.entry);
      session.onBand = [&](HostBand& band) -> int16_t {
        EXPECT_EQ(band.image, nullptr);
        const int32_t at = asked++;
        // The estimate walks the image once, then the write does.
        if (band.top == 0) nextTop = 0;
        EXPECT_EQ(band.top, nextTop);
        nextTop = band.top + band.rows;
        if (at == refuseAt + 1 && refuseAt >= 0) ADD_FAILURE() << "asked again after a refusal";
        if (at == refuseAt) return kErrCanceled;
        band.data = copy.data() + image.RowBytes() * static_cast<size_t>(band.top);
        return 0;
      };
      FileRef file = SupportOpenMemoryFile(nullptr, 0);
      const SequenceReport report = session.Save(file, shape);
      const Bytes bytes = FileBytes(file);
      SupportCloseFile(file);
      EXPECT_EQ(session.LiveBuffers(), 0);
      if (refuseAt < 0) {
        ASSERT_EQ(report.result, 0);
        EXPECT_GE(asked, 2);
        EXPECT_TRUE(bytes == expected);
      } else {
        EXPECT_NE(report.result, 0);
        EXPECT_EQ(asked, refuseAt + 1);
      }
    }
  }
}
