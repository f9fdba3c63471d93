// The save-option, estimate and write requests, run by the host library.
#include <functional>

#include "SaveSupport.h"
#include "codec/Encode.h"
#include "codec/PcxLayout.h"
#include "write/Save.h"

namespace {

// Drives the PCX save requests and checks what comes out: result codes, exact bytes, header
// fields, the layout chosen and the colours that decode. A Saved joins the session's report, a
// copy of the file and its decoded form, so one save can be checked from all three sides. Whole
// saves go through SaveImage; the later tests call single requests so that they can disturb the
// order, or the kept record, in between. The rule behind those is that a write is accepted after a
// finished estimate of the same image.
struct Saved {
  SequenceReport report;
  Bytes file;
  PcxFile decoded;
};

// Saves image into a new memory file and copies the bytes out before closing it. They are decoded
// even when the save failed, so look at report.result first; an empty file just gives a nonempty
// fault.
Saved SaveImage(TestSession& session, const HostImage& image) {
  FileRef file = SupportOpenMemoryFile(nullptr, 0);
  Saved saved;
  saved.report = session.Save(file, image);
  saved.file = FileBytes(file);
  SupportCloseFile(file);
  saved.decoded = DecodePcx(saved.file);
  return saved;
}

// The session is built before SetUp and destroyed after TearDown, so the leak checks see what the
// requests released, not what a destructor would. They cover this session's buffers; a test with a
// session of its own has to check LiveBuffers there.
class SaveRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override { SupportReset(); }
  void TearDown() override {
    EXPECT_EQ(session.LiveBuffers(), 0);
    EXPECT_EQ(SupportLivePointers(), 0);
    EXPECT_EQ(SupportOpenFiles(), 0);
  }
  TestSession session{PluginMain};
};

// Size by hand: 128 header bytes, two rows of 2 encoded bytes and a 769-byte trailing block make
// 901. The tables start as i, i + 1 and i + 2 so that the header colormap, taken from them, can be
// told from the grey ramp in the trailing block.
TEST_F(SaveRequestsTest, GrayscaleThreeByTwoIsNineHundredAndOneBytes) {
  HostImage image;
  image.mode = HostMode::Grayscale;
  image.width = 3;
  image.height = 2;
  image.Allocate();
  for (int i = 0; i < 256; ++i) {
    image.red[i] = static_cast<uint8_t>(i);
    image.green[i] = static_cast<uint8_t>(i + 1);
    image.blue[i] = static_cast<uint8_t>(i + 2);
  }
  const Saved saved = SaveImage(session, image);
  ASSERT_EQ(saved.report.result, 0);
  EXPECT_EQ(saved.report.estimate, 901);
  EXPECT_EQ(saved.report.estimateMax, 901);
  ASSERT_EQ(saved.file.size(), 901u);

  Bytes header = {0x0A, 0x05, 0x01, 0x08, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00, 0x48, 0x00, 0x48, 0x00};
  for (int k = 0; k < 16; ++k) {
    // Colormap colour k is host entry 15 - k, as the tables stood at WriteStart.
    header.insert(header.end(),
                  {static_cast<uint8_t>(15 - k), static_cast<uint8_t>(16 - k), static_cast<uint8_t>(17 - k)});
  }
  // Bytes 64 to 73: a zero, 1 plane, 4 bytes per line (3 pixels rounded up to even), palette info
  // 2 and two zero words. The resize fills the rest up to 128 with zeros.
  header.insert(header.end(), {0x00, 0x01, 0x04, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00});
  header.resize(128, 0);
  EXPECT_EQ(Bytes(saved.file.begin(), saved.file.begin() + 128), header);
  // 0xC4 is 0xC0 plus a count of 4, so a row is one run of four zeros: three pixels and the
  // filler.
  EXPECT_EQ(Bytes(saved.file.begin() + 128, saved.file.begin() + 132), (Bytes{0xC4, 0x00, 0xC4, 0x00}));
  ASSERT_EQ(saved.file[132], 12);
  // Entry k starts at 133 + 3 * k, behind the marker byte 12 at 132. It holds host entry 255 - k,
  // which is k because the host's tables end as 255 - i.
  for (int k = 0; k < 256; ++k) {
    for (int c = 0; c < 3; ++c) ASSERT_EQ(saved.file[133 + 3 * k + c], k) << "trailing colour " << k;
  }
  const KeptInfo* kept = SessionKeptInfo(session);
  EXPECT_EQ(kept->paletteOffset, 132);
  EXPECT_EQ(kept->fileSize, 901u);
  // The ramp stays in the host's tables.
  for (int i = 0; i < 256; ++i) {
    ASSERT_EQ(session.params().paletteRed[i], 255 - i);
    ASSERT_EQ(session.params().paletteGreen[i], 255 - i);
    ASSERT_EQ(session.params().paletteBlue[i], 255 - i);
  }
}

// Palettes for indexed images, by the entries that differ from entry 255.
void PaletteLastDiffering(HostImage* image, int last) {
  for (int i = 0; i < 256; ++i) image->red[i] = image->green[i] = image->blue[i] = 255;
  // Red alone sets these entries apart from white. For last = 15, entry 14 becomes (14, 255, 255)
  // and entry 15 (7, 255, 255), while 16 to 255 stay white.
  for (int i = 0; i <= last; ++i) image->red[i] = static_cast<uint8_t>(i);
  image->red[last] = 7;  // entry 0..3 may match 255 or not: they are never compared
}
// Leaves one entry at (255, 255, 1) in a white palette, so entries on both sides of it match entry
// 255. With entry 7, the equal entries at the end start at 8.
void PaletteOnlyEntryDiffers(HostImage* image, int entry) {
  for (int i = 0; i < 256; ++i) image->red[i] = image->green[i] = image->blue[i] = 255;
  image->blue[entry] = 1;
}

// Checks the layout in three places: the plug-in's globals, the parameters the host sees and the
// decoded header. One session serves the whole table, so a layout left over from the previous case
// would show.
TEST_F(SaveRequestsTest, LayoutByModeAndPalette) {
  struct Case {
    const char* what;
    HostMode mode;
    int32_t width;
    std::function<void(HostImage*)> palette;
    int16_t layout;
    uint8_t bitsPerPixel;
    int16_t planes;
    // Bytes from one row to the next in the host's window, filler included: 3 RGB pixels take 3
    // planes of 4 bytes, 12.
    int32_t lineBytes;
    // Length of the four planes together, 0 in the other layouts: 17 pixels need 3 bytes a plane,
    // so 12.
    uint32_t planeLineLength;
    // Bytes per plane as the header states them. Four-plane rows are not rounded up to even: 17
    // pixels give 3 there, but 4 in a bitmap.
    int32_t bytesPerLine;
    int32_t paletteInfo;
    bool trailer;
  };
  auto none = [](HostImage*) {};
  // The palette cases probe the choice between four planes and a byte a pixel. Four planes are
  // expected when the last entry that differs from entry 255 is 0, 3, 7 or 15. At 4, 11, 12, 16
  // and 254 the image stays at 8 bits, although 4, 11 and 12 lie within the first sixteen.
  const Case cases[] = {
      {"bitmap 17 wide", HostMode::Bitmap, 17, none, LayoutBitmap, 1, 1, 4, 0, 4, 1, false},
      {"bitmap 16 wide", HostMode::Bitmap, 16, none, LayoutBitmap, 1, 1, 2, 0, 2, 1, false},
      {"grayscale 5 wide", HostMode::Grayscale, 5, none, LayoutIndexed8, 8, 1, 6, 0, 6, 2, true},
      {"RGB 3 wide", HostMode::Rgb, 3, none, LayoutRgb24, 8, 3, 12, 0, 4, 1, false},
      {"entries 16 to 255 white, 15 not", HostMode::Indexed, 10, [](HostImage* i) { PaletteLastDiffering(i, 15); },
       LayoutPlanar4, 1, 4, 10, 8, 2, 1, false},
      {"entries 17 to 255 white, 16 not", HostMode::Indexed, 10, [](HostImage* i) { PaletteLastDiffering(i, 16); },
       LayoutIndexed8, 8, 1, 10, 0, 10, 1, true},
      {"entries 4 to 255 equal", HostMode::Indexed, 10, [](HostImage* i) { PaletteLastDiffering(i, 3); }, LayoutPlanar4,
       1, 4, 10, 8, 2, 1, false},
      {"all entries equal", HostMode::Indexed, 7, [](HostImage* i) { PaletteLastDiffering(i, 0); }, LayoutPlanar4, 1, 4,
       8, 4, 1, 1, false},
      {"entry 4 differs, 5 to 255 equal", HostMode::Indexed, 10, [](HostImage* i) { PaletteOnlyEntryDiffers(i, 4); },
       LayoutIndexed8, 8, 1, 10, 0, 10, 1, true},
      {"last differing entry 7", HostMode::Indexed, 10, [](HostImage* i) { PaletteOnlyEntryDiffers(i, 7); },
       LayoutPlanar4, 1, 4, 10, 8, 2, 1, false},
      {"last differing entry 11", HostMode::Indexed, 10, [](HostImage* i) { PaletteOnlyEntryDiffers(i, 11); },
       LayoutIndexed8, 8, 1, 10, 0, 10, 1, true},
      {"last differing entry 12", HostMode::Indexed, 10, [](HostImage* i) { PaletteOnlyEntryDiffers(i, 12); },
       LayoutIndexed8, 8, 1, 10, 0, 10, 1, true},
      {"only entry 254 differs", HostMode::Indexed, 10, [](HostImage* i) { PaletteOnlyEntryDiffers(i, 254); },
       LayoutIndexed8, 8, 1, 10, 0, 10, 1, true},
      {"16 colours, 5 wide: planes of one byte", HostMode::Indexed, 5,
       [](HostImage* i) { PaletteLastDiffering(i, 15); }, LayoutPlanar4, 1, 4, 6, 4, 1, 1, false},
      {"16 colours, 16 wide: planes of 2 bytes", HostMode::Indexed, 16,
       [](HostImage* i) { PaletteLastDiffering(i, 15); }, LayoutPlanar4, 1, 4, 16, 8, 2, 1, false},
      {"16 colours, 17 wide: planes of 3 bytes", HostMode::Indexed, 17,
       [](HostImage* i) { PaletteLastDiffering(i, 15); }, LayoutPlanar4, 1, 4, 18, 12, 3, 1, false},
      {"16 colours, 3 wide", HostMode::Indexed, 3, [](HostImage* i) { PaletteLastDiffering(i, 15); }, LayoutPlanar4, 1,
       4, 4, 4, 1, 1, false},
      // Images 1 or 2 pixels wide keep a byte a pixel.
      {"16 colours, 2 wide", HostMode::Indexed, 2, [](HostImage* i) { PaletteLastDiffering(i, 15); }, LayoutIndexed8, 8,
       1, 2, 0, 2, 1, true},
      {"4 colours, 1 wide", HostMode::Indexed, 1, [](HostImage* i) { PaletteLastDiffering(i, 3); }, LayoutIndexed8, 8,
       1, 2, 0, 2, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HostImage image = MakeImage(c.mode, c.width, 3, 7);
    c.palette(&image);
    // Pixels within the palette's significant entries.
    if (c.mode == HostMode::Indexed) {
      // MakeImage draws values up to 255 here, and a pixel past entry 15 could change the layout
      // chosen. The mask 3 turns 0x47 into 3; 255 leaves a pixel as it is.
      for (uint8_t& v : image.pixels) v &= c.layout == LayoutPlanar4 ? 3 : 255;
    }
    const Saved saved = SaveImage(session, image);
    ASSERT_EQ(saved.report.result, 0);
    const PluginGlobals* g = SessionGlobals(session);
    EXPECT_EQ(g->layout, c.layout);
    EXPECT_EQ(g->bitsPerPixel, c.bitsPerPixel);
    EXPECT_EQ(g->planes, c.planes);
    EXPECT_EQ(g->lineBytes, c.lineBytes);
    EXPECT_EQ(g->planeLineLength, c.planeLineLength);
    EXPECT_EQ(session.params().rowStride, c.lineBytes);
    if (c.mode == HostMode::Rgb) {
      // The channels lie one after another within a row, so a line of 12 bytes puts the next
      // channel 4 bytes on.
      EXPECT_EQ(session.params().channelStride, c.lineBytes / 3);
    }
    // 769 is the marker byte plus 256 colours of 3 bytes, so the kept offset points at the marker.
    // -1 means no trailing block.
    EXPECT_EQ(SessionKeptInfo(session)->paletteOffset, c.trailer ? static_cast<int32_t>(saved.file.size()) - 769 : -1);

    EXPECT_EQ(saved.report.estimate, static_cast<int32_t>(saved.file.size()));
    ASSERT_EQ(saved.decoded.fault, "");
    EXPECT_EQ(saved.decoded.version, 5);
    EXPECT_EQ(saved.decoded.encoding, 1);
    EXPECT_EQ(saved.decoded.bitsPerPixel, c.bitsPerPixel);
    EXPECT_EQ(saved.decoded.planes, c.planes);
    EXPECT_EQ(saved.decoded.bytesPerLine, c.bytesPerLine);
    EXPECT_EQ(saved.decoded.paletteInfo, c.paletteInfo);
    EXPECT_EQ(saved.decoded.hasTrailer, c.trailer);
    EXPECT_EQ(saved.decoded.width, c.width);
    EXPECT_EQ(saved.decoded.height, 3);
    EXPECT_TRUE(saved.decoded.pixels == ImageColours(image));
  }
}

TEST_F(SaveRequestsTest, IndexedPixelsAreStoredComplementedWithAReversedTrailer) {
  HostImage image = MakeImage(HostMode::Indexed, 3, 1, 3);
  // Chosen to fall on both sides of 0xC0 once complemented. 0x00 and 0x01 become 0xFF and 0xFE,
  // which would read as run counts and so need a run of one behind 0xC1; 0x40 becomes 0xBF and
  // stands alone.
  image.pixels = {0x00, 0x01, 0x40};
  const Saved saved = SaveImage(session, image);
  ASSERT_EQ(saved.report.result, 0);
  // 255 - v for each pixel, then the row's filler 0 complemented too.
  EXPECT_EQ(Bytes(saved.file.begin() + 128, saved.file.end() - 769), (Bytes{0xC1, 0xFF, 0xC1, 0xFE, 0xBF, 0xC1, 0xFF}));
  // The reversal undoes the complement: host value 0x40 is stored as 0xBF, and trailer entry 191
  // holds host entry 64.
  for (int k = 0; k < 256; ++k) {
    const Rgb host = {image.red[255 - k], image.green[255 - k], image.blue[255 - k]};
    ASSERT_EQ(saved.decoded.trailer[k], host) << k;
  }
}

TEST_F(SaveRequestsTest, HeaderGeometryAndResolution) {
  struct Case {
    int32_t width, height;
    // 16.16 fixed point, with whole dots per inch in the upper half.
    int32_t resolutionX, resolutionY;
    int32_t hdpi, vdpi;
  };
  // Resolutions are rounded to the nearest whole number and held to 9999: 0x488000 is 72.5 and
  // gives 73, 300.4 gives 300, and 10000 gives 9999.
  const Case cases[] = {
      {1, 1, 72 << 16, 72 << 16, 72, 72},
      {300, 2, 0x488000, static_cast<int32_t>(300.4 * 65536), 73, 300},
      {2, 5, 10000 << 16, 9999 << 16, 9999, 9999},
  };
  for (const Case& c : cases) {
    HostImage image = MakeImage(HostMode::Rgb, c.width, c.height, 1);
    image.resolutionX = c.resolutionX;
    image.resolutionY = c.resolutionY;
    const Saved saved = SaveImage(session, image);
    ASSERT_EQ(saved.report.result, 0);
    // Little-endian word; the shift binds tighter than the or. For a 300-wide image bytes 8 and 9
    // are 0x2B and 0x01, which give 299, the last column.
    auto word = [&](size_t at) { return saved.file[at] | saved.file[at + 1] << 8; };
    EXPECT_EQ(word(4), 0);
    EXPECT_EQ(word(6), 0);
    EXPECT_EQ(word(8), c.width - 1);
    EXPECT_EQ(word(10), c.height - 1);
    EXPECT_EQ(word(12), c.hdpi);
    EXPECT_EQ(word(14), c.vdpi);
    EXPECT_EQ(saved.file[64], 0);
    EXPECT_EQ(word(70), 0);
    EXPECT_EQ(word(72), 0);
    EXPECT_TRUE(std::all_of(saved.file.begin() + 74, saved.file.begin() + 128, [](uint8_t b) { return b == 0; }));
  }
}

// The estimate is expected to take one EstimateContinue per chunk. The write asks the host to
// advance between chunks instead, one time fewer than there are chunks, because the first is
// handed over beforehand.
TEST_F(SaveRequestsTest, ChunksOfRows) {
  struct Case {
    int32_t width, height;
    // 524 rows are 1,048,000 bytes, within 1,048,576, and 525 would pass it. So 1200 rows split
    // into 524, 524 and 152.
    int32_t chunks;
  };
  // Grayscale rows of 2000 bytes: 524 rows to a chunk of at most 1 MiB.
  const Case cases[] = {{2000, 524, 1}, {2000, 1200, 3}, {1, 1, 1}};
  for (const Case& c : cases) {
    TestSession s(PluginMain);
    std::vector<int32_t> progress;
    s.onProgress = [&](int32_t done, int32_t total) {
      EXPECT_EQ(total, c.height);
      progress.push_back(done);
    };
    const Saved saved = SaveImage(s, MakeImage(HostMode::Grayscale, c.width, c.height, 2));
    ASSERT_EQ(saved.report.result, 0);
    ASSERT_EQ(saved.decoded.fault, "");
    EXPECT_EQ(std::count(saved.report.selectors.begin(), saved.report.selectors.end(), kSelectorEstimateContinue),
              c.chunks);
    EXPECT_EQ(s.stats.advanceCalls, c.chunks - 1);
    // Once from 1 to rowCount for the estimate, once for the write.
    ASSERT_EQ(progress.size(), 2u * c.height);
    for (int32_t i = 0; i < c.height; ++i) {
      ASSERT_EQ(progress[i], i + 1);
      ASSERT_EQ(progress[c.height + i], i + 1);
    }
  }
}

// Injects one fault per case, then checks the code, the request that failed, the file left behind,
// that no buffer stays and that the matching finish request still came last.
TEST_F(SaveRequestsTest, FailuresLeaveAClearResult) {
  const HostImage image = MakeImage(HostMode::Grayscale, 2000, 1200, 5);
  struct Case {
    const char* what;
    HostFaults faults;
    int16_t result;
    int16_t selector;
    size_t fileSize;  // SIZE_MAX: not checked
  };
  // Fault numbers count calls from the start of the session, across estimate and write. Cancelling
  // is polled once a row, so with 1200 rows call 1 is the estimate's first row and call 1201 the
  // write's.
  HostFaults cancelEstimate, cancelWrite, advance, allocate;
  cancelEstimate.cancelAtCall = 1;
  cancelWrite.cancelAtCall = 1201;
  // 1200 rows make three chunks and so two advances; the second one fails, after rows have already
  // been handed over.
  advance.advanceFailAt = 2;
  advance.advanceCode = -77;
  allocate.allocateFailAt = 3;  // the write's I/O chunk
  const Case cases[] = {
      {"cancel at the estimate's first row", cancelEstimate, kErrCanceled, kSelectorEstimateContinue, 0},
      {"cancel at the write's first row", cancelWrite, kErrCanceled, kSelectorWriteContinue, 128},
      {"advance fails", advance, -77, kSelectorWriteContinue, SIZE_MAX},
      {"no I/O chunk for the write", allocate, kErrNoMemory, kSelectorWriteStart, 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestSession s(PluginMain);
    s.faults = c.faults;
    const Saved saved = SaveImage(s, image);
    EXPECT_EQ(saved.report.result, c.result);
    EXPECT_EQ(saved.report.failedSelector, c.selector);
    if (c.fileSize != SIZE_MAX) {
      EXPECT_EQ(saved.file.size(), c.fileSize);
    }
    EXPECT_EQ(s.LiveBuffers(), 0);
    // Selectors below kSelectorWritePrepare belong to the estimate here, so its finish has to come
    // last; from there on it is the write's. The check relies on that numeric order of the
    // constants.
    EXPECT_EQ(saved.report.selectors.back(),
              c.selector < kSelectorWritePrepare ? kSelectorEstimateFinish : kSelectorWriteFinish);
  }
}

// One good save counts the file writes; the save is then repeated with the first write failing,
// then the second, up to the last, so that an error ignored at a single place is found.
TEST_F(SaveRequestsTest, AFailingFileWriteIsNeverASuccess) {
  HostImage image = MakeImage(HostMode::Indexed, 300, 200, 9);
  std::mt19937 random(9);
  // Random bytes seldom form runs, so the file stays long enough to need the 4 writes asserted
  // below.
  for (uint8_t& v : image.pixels) v = static_cast<uint8_t>(random());
  const Saved good = SaveImage(session, image);
  ASSERT_EQ(good.report.result, 0);
  const int32_t writes = SupportCallCount(kCallFSWrite);
  ASSERT_GE(writes, 4) << good.file.size();
  for (int32_t n = 1; n <= writes; ++n) {
    // Restarts the call count, so that n means the nth write of this save. The total had to be
    // read before this.
    SupportReset();
    SupportFailCall(kCallFSWrite, n, kErrIo);
    TestSession s(PluginMain);
    const Saved saved = SaveImage(s, image);
    EXPECT_EQ(saved.report.result, kErrIo) << "write " << n << " of " << writes;
    EXPECT_EQ(s.LiveBuffers(), 0);
  }
}

// Indexed images in the four-plane layout whose pixels reach past entry 15.
TEST_F(SaveRequestsTest, PixelsPastTheSixteenColoursKeepTheirColour) {
  struct Case {
    const char* what;
    int significant;     // entries 0 .. significant-1 distinct, the rest grey
    int blackAt;         // an entry below 16 also grey, or -1
    uint32_t pixelSpan;  // pixels are 0 .. pixelSpan-1
    int16_t layout;
  };
  // A pixel past 15 can go into four planes if one of the first sixteen entries shows its colour.
  // With entries 4 to 15 grey, or entry 9 alone, pixel 19 finds a grey to stand for it. With
  // sixteen distinct colours it finds none, and the image needs a byte a pixel.
  const Case cases[] = {
      {"4 significant, pixels everywhere", 4, -1, 256, LayoutPlanar4},
      {"8 significant, pixels everywhere", 8, -1, 256, LayoutPlanar4},
      {"16 significant, one of them grey", 16, 9, 20, LayoutPlanar4},
      {"16 significant, none grey, pixels past them", 16, -1, 20, LayoutIndexed8},
      {"16 significant, none grey, pixels within", 16, -1, 16, LayoutPlanar4},
  };
  for (const Case& c : cases) {
    for (int32_t width : {3, 10, 33}) {
      SCOPED_TRACE(std::string(c.what) + ", width " + std::to_string(width));
      HostImage image = MakeImage(HostMode::Indexed, width, 9, 11);
      const uint8_t grey = 0x80;
      for (int i = 0; i < 256; ++i) {
        // A distinct entry cannot come out grey by chance: its blue is i, below 16, while grey has
        // 0x80.
        const bool distinct = i < c.significant && i != c.blackAt;
        image.red[i] = distinct ? static_cast<uint8_t>(i * 13) : grey;
        image.green[i] = distinct ? static_cast<uint8_t>(250 - i) : grey;
        image.blue[i] = distinct ? static_cast<uint8_t>(i) : grey;
      }
      std::mt19937 random(width);
      for (uint8_t& v : image.pixels) v = static_cast<uint8_t>(random() % c.pixelSpan);
      // Makes sure the highest value occurs in a small image too: for a span of 20 the random draw
      // might leave out 16 to 19, and the fourth case could then fit four planes.
      image.pixels[0] = static_cast<uint8_t>(c.pixelSpan - 1);

      const Saved saved = SaveImage(session, image);
      ASSERT_EQ(saved.report.result, 0);
      EXPECT_EQ(SessionGlobals(session)->layout, c.layout);
      EXPECT_EQ(saved.report.estimate, static_cast<int32_t>(saved.file.size()));
      ASSERT_EQ(saved.decoded.fault, "");
      EXPECT_TRUE(saved.decoded.pixels == ImageColours(image));
    }
  }
}

// Calls the plug-in's functions directly, so that a huge count can be planted between two requests
// instead of encoding 2 GiB of rows. The largest size accepted is 0x7FFFFFFF.
TEST_F(SaveRequestsTest, EncodedSizesFrom2GiBAreRefusedAtTheEstimate) {
  struct Case {
    HostMode mode;
    uint64_t countedBefore;  // fileSize as if earlier rows had been counted
    int16_t result;
  };
  // One row of two zero pixels encodes as 2 bytes; grayscale adds 769.
  const Case cases[] = {
      {HostMode::Grayscale, 0x7FFFFFFFu - 771, 0},  {HostMode::Grayscale, 0x7FFFFFFFu - 770, kErrBadRequest},
      {HostMode::Rgb, 0x7FFFFFFFu - 2, 0},          {HostMode::Rgb, 0x7FFFFFFFu - 1, kErrBadRequest},
      {HostMode::Rgb, 0xFFFFFFFFu, kErrBadRequest},
  };
  // Grayscale: 0x7FFFFFFF - 771 plus 2 plus 769 lands on 0x7FFFFFFF and passes; one more is
  // refused. The RGB row is six zero bytes in one run, so 2 bytes and no trailer. 0xFFFFFFFF plus
  // 2 would be 1 if cut to 32 bits, and has to be refused all the same.
  for (const Case& c : cases) {
    DirectHarness h;
    HostImage image = MakeImage(c.mode, 2, 1, 1);
    std::fill(image.pixels.begin(), image.pixels.end(), 0);
    FileRef file = SupportOpenMemoryFile(nullptr, 0);
    LoadImageParams(h.session, image, file);
    // A mark that a refused estimate has to leave alone; an accepted one replaces it with the
    // size.
    h.session.params().estimateMin = -5;
    OptionsStart(&h.globals);
    EstimateStart(&h.globals);
    ASSERT_EQ(h.globals.result, 0);
    // Has to stand between EstimateStart and EstimateContinue, so that the row is added to the
    // planted count.
    GetKeptInfo(&h.globals)->fileSize = c.countedBefore;
    ASSERT_EQ(h.session.FillWindow(image), 0);
    EstimateContinue(&h.globals);
    EstimateFinish(&h.globals);
    EXPECT_EQ(h.globals.result, c.result) << c.countedBefore;
    EXPECT_EQ(h.session.params().estimateMin, c.result == 0 ? 0x7FFFFFFF : -5);
    // A refused estimate stands behind no write.
    h.globals.result = 0;
    // The result was cleared just above, so a refusal here is WriteStart's own and not the
    // estimate's error carried over.
    WriteStart(&h.globals);
    EXPECT_EQ(h.globals.result, c.result == 0 ? 0 : kErrBadRequest);
    WriteFinish(&h.globals);
    EXPECT_EQ(h.session.LiveBuffers(), 0);
    // No row is written in this test: an accepted write leaves the 128-byte header, a refused one
    // an empty file.
    EXPECT_EQ(SupportFileSize(file), c.result == 0 ? 128u : 0u);
    SupportCloseFile(file);
  }
}

// Answers the first nonzero result; OptionsStart is not called when OptionsPrepare failed.
int16_t Options(TestSession& session) {
  const int16_t prepared = session.Call(kSelectorOptionsPrepare);
  return prepared != 0 ? prepared : session.Call(kSelectorOptionsStart);
}

// Requests out of the usual order: no crash, no misplaced trailing palette,
// and a write is refused unless it follows a finished estimate of the same image.
TEST_F(SaveRequestsTest, WritesNeedAFinishedEstimateOfTheSameImage) {
  const HostImage image = MakeImage(HostMode::Indexed, 20, 6, 4);
  HostImage wider = MakeImage(HostMode::Indexed, 21, 6, 4);
  // Same size, pixels and palette as image, so the mode is the one difference.
  HostImage gray = image;
  gray.mode = HostMode::Grayscale;
  HostImage otherPixels = MakeImage(HostMode::Indexed, 20, 6, 5);

  struct Case {
    const char* what;
    std::function<int16_t(TestSession&)> before;  // runs up to the write, answers the first failure
    const HostImage* written;
    int16_t result;
  };
  const Case cases[] = {
      {"the usual order",
       [&](TestSession& s) {
         const int16_t r = Options(s);
         return r != 0 ? r : RunEstimate(s, image);
       },
       &image, 0},
      {"no options request, so no record before the estimate", [&](TestSession& s) { return RunEstimate(s, image); },
       &image, 0},
      {"no estimate", [](TestSession& s) { return Options(s); }, &image, kErrBadRequest},
      {"no record at all", [](TestSession&) { return int16_t{0}; }, &image, kErrBadRequest},
      {"record dropped after the estimate",
       [&](TestSession& s) {
         const int16_t r = RunEstimate(s, image);
         s.params().keptInfo = nullptr;
         return r;
       },
       &image, kErrBadRequest},
      {"record changed after the estimate",
       [&](TestSession& s) {
         const int16_t r = RunEstimate(s, image);
         // The write has to notice that the record is no longer as the estimate left it, even by
         // one byte of offset.
         SessionKeptInfo(s)->paletteOffset += 1;
         return r;
       },
       &image, kErrBadRequest},
      {"estimate of a wider image",
       [&](TestSession& s) {
         LoadImageParams(s, wider, s.params().fileRef);
         return RunEstimate(s, wider);
       },
       &image, kErrBadRequest},
      {"estimate in another mode",
       [&](TestSession& s) {
         LoadImageParams(s, gray, s.params().fileRef);
         return RunEstimate(s, gray);
       },
       &image, kErrBadRequest},
      {"estimate cancelled after a row",
       [&](TestSession& s) {
         // The first row is counted and the second cancels. The fault is switched off afterwards,
         // so that the write is refused for the unfinished estimate and not cancelled itself.
         s.faults.cancelAtCall = 2;
         const int16_t r = RunEstimate(s, image);
         s.faults.cancelAtCall = 0;
         return r == kErrCanceled ? int16_t{0} : r;
       },
       &image, kErrBadRequest},
      {"new options request after the estimate",
       [&](TestSession& s) { return RunEstimate(s, image) != 0 ? int16_t{-1} : Options(s); }, &image, kErrBadRequest},
      // Same size and mode, other rows: the count no longer fits.
      {"other rows than the estimate saw", [&](TestSession& s) { return RunEstimate(s, image); }, &otherPixels,
       kErrBadRequest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SupportReset();
    TestSession s(PluginMain);
    FileRef file = SupportOpenMemoryFile(nullptr, 0);
    LoadImageParams(s, image, file);
    ASSERT_EQ(c.before(s), 0);
    // The step before may have loaded another image's size or mode, so the written image's
    // parameters are set again.
    LoadImageParams(s, *c.written, file);
    const int32_t writesBefore = SupportCallCount(kCallFSWrite);
    EXPECT_EQ(RunWrite(s, *c.written), c.result);
    const Bytes written = FileBytes(file);
    SupportCloseFile(file);
    EXPECT_EQ(s.LiveBuffers(), 0);
    EXPECT_EQ(SupportLivePointers(), 0);
    // Three outcomes: a good file; a refusal before the file is touched; and the other-pixels
    // case, which passes the start because size and mode match and fails once its rows are being
    // written.
    if (c.result == 0) {
      const PcxFile decoded = DecodePcx(written);
      ASSERT_EQ(decoded.fault, "");
      EXPECT_EQ(static_cast<int32_t>(written.size()), s.params().estimateMin);
      EXPECT_TRUE(decoded.pixels == ImageColours(image));
    } else if (c.written == &image) {
      // Refused before the file was touched.
      EXPECT_EQ(SupportCallCount(kCallFSWrite), writesBefore);
      EXPECT_TRUE(written.empty());
    } else {
      // The trailing palette is left out rather than written in the wrong place.
      EXPECT_TRUE(DecodePcx(written).fault != "");
    }
  }
}

// Without a start these requests have to answer kErrBadRequest, leave the host's pixelData pointer
// as it was and allocate nothing.
TEST_F(SaveRequestsTest, ContinueAndFinishWithoutAStartAreRefusedQuietly) {
  uint8_t stray[16] = {};
  for (int16_t selector :
       {kSelectorEstimateContinue, kSelectorEstimateFinish, kSelectorWriteContinue, kSelectorWriteFinish}) {
    TestSession s(PluginMain);
    ASSERT_EQ(s.Call(kSelectorOptionsPrepare), 0);
    s.params().colorMode = kModeGrayscale;
    s.params().rowCount = 2;
    s.params().columnCount = 2;
    // A non-null pointer to real memory, so pixelData by itself cannot be taken as the sign that a
    // start has run.
    s.params().pixelData = stray;
    EXPECT_EQ(s.Call(selector), kErrBadRequest) << selector;
    EXPECT_EQ(static_cast<uint8_t*>(s.params().pixelData), stray) << selector;
    EXPECT_EQ(s.stats.allocateCalls, 0) << selector;
  }
  // A start that was refused counts as none: zero columns make EstimateStart fail, and the finish
  // after it is refused too.
  TestSession s(PluginMain);
  s.params().columnCount = 0;
  s.params().rowCount = 4;
  EXPECT_EQ(s.Call(kSelectorEstimateStart), kErrBadRequest);  // no columns to lay out
  EXPECT_EQ(s.Call(kSelectorEstimateFinish), kErrBadRequest);
}

}  // namespace
