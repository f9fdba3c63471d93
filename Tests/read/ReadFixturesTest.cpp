// The committed files of independent writers (Tests/fixtures): each opens
// through the loaded module to the colours of its reference decode; each
// damaged file opens with exactly one alert or fails as its table says.
#include <set>

#include "ReadSupport.h"

namespace {

// Opens committed PCX files with ReadPcx and compares the result with tables that lie beside the
// files. Each table row becomes one test. Rows of the interop table must give the reference
// colours, mode, size and alpha without an alert, while rows of the damaged table state whether
// the file opens, with or without a warning, or which error it gives. Both groups also require
// that no buffer or pointer is still held after the read, and a separate test checks that the
// interop table itself is broad enough.
Rgb ReferenceColour(const HostImage& reference, int32_t x, int32_t y) { return Shown(reference, x, y); }

// GoogleTest accepts only letters, digits and underscores here: netpbm-mono-33x7.pcx becomes
// netpbm_mono_33x7. Two files that differ only in punctuation or ending would get the same name,
// which it refuses. The cast is needed because isalnum is undefined for negative values.
std::string TestName(const std::string& file) {
  std::string name;
  for (char c : file.substr(0, file.rfind('.'))) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

// All planar, packed and 8-bit palette kinds end up as Indexed, and so would a misspelt kind. A
// file with alpha is still Rgb; its fourth channel is checked apart from the mode.
HostMode ModeOfKind(const std::string& kind) {
  if (kind == "mono") return HostMode::Bitmap;
  if (kind == "gray8") return HostMode::Grayscale;
  if (kind == "rgb24" || kind == "rgba32") return HostMode::Rgb;
  return HostMode::Indexed;
}

class InteropFixtures : public ::testing::TestWithParam<Row> {};

TEST_P(InteropFixtures, OpensToTheReferenceColours) {
  const Row& row = GetParam();
  HostImage reference;
  std::string error;
  ASSERT_TRUE(LoadReference(kInterop + row.at("reference"), &reference, &error)) << error;
  HostImage image;
  const ReadOutcome outcome = ReadPcx(LoadFile(kInterop + row.at("file")), &image);
  ASSERT_EQ(outcome.result, 0);
  EXPECT_EQ(outcome.alerts, 0u);
  EXPECT_EQ(outcome.liveBuffers, 0);
  EXPECT_EQ(outcome.livePointers, 0);
  EXPECT_EQ(image.mode, ModeOfKind(row.at("kind")));
  // The table holds text, so the numbers are turned into text and not the other way round.
  EXPECT_EQ(std::to_string(image.width), row.at("width"));
  EXPECT_EQ(std::to_string(image.height), row.at("height"));
  EXPECT_TRUE(ShowsColours(image, reference.width, reference.height,
                           [&](int32_t x, int32_t y) { return ReferenceColour(reference, x, y); }));
  // Files with transparency: the fourth channel against its own reference.
  EXPECT_EQ(image.alpha, row.at("kind") == "rgba32");
  if (row.at("alpha_reference") == "-") return;
  HostImage alpha;
  ASSERT_TRUE(LoadReference(kInterop + row.at("alpha_reference"), &alpha, &error)) << error;
  // The loop below reads four bytes a pixel, which is right only when the image has its fourth
  // channel.
  ASSERT_TRUE(image.alpha);
  ASSERT_EQ(alpha.width, image.width);
  ASSERT_EQ(alpha.height, image.height);
  int wrong = 0;
  for (int32_t y = 0; y < image.height; ++y) {
    for (int32_t x = 0; x < image.width; ++x) {
      // Every wrong pixel is counted but only the first five are reported, so a shifted channel
      // does not flood the log.
      if (image.Row(y)[4 * x + 3] != Shown(alpha, x, y).r && ++wrong <= 5) {
        ADD_FAILURE() << "alpha at (" << x << "," << y << "): " << int(image.Row(y)[4 * x + 3]) << " not "
                      << int(Shown(alpha, x, y).r);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(, InteropFixtures, ::testing::ValuesIn(LoadTable(kInterop + "MANIFEST.tsv")),
                         [](const auto& param) { return TestName(param.param.at("file")); });

// The table must hold every kind the reader takes, from every writer, or the
// tests above would pass on too little.
TEST(InteropFixtureTable, CoversEveryKindAndWriter) {
  std::set<std::string> kinds, writers;
  for (const Row& row : LoadTable(kInterop + "MANIFEST.tsv")) {
    kinds.insert(row.at("kind"));
    writers.insert(row.at("file").substr(0, row.at("file").find('-')));
  }
  // The kinds must match exactly, so a new kind has to be added here too. The writers need only be
  // present, which leaves room for files with other prefixes, such as patched.
  EXPECT_EQ(kinds, (std::set<std::string>{"mono", "planar2", "planar3", "planar4", "packed2", "packed4", "idx8",
                                          "gray8", "rgb24", "rgba32"}));
  for (const char* writer : {"netpbm", "im", "gm", "pillow"}) EXPECT_EQ(writers.count(writer), 1u) << writer;
}

class DamagedFixtures : public ::testing::TestWithParam<Row> {};

TEST_P(DamagedFixtures, OpenWithOneAlertOrFail) {
  const Row& row = GetParam();
  const std::string& expect = row.at("expect");
  HostImage image;
  const ReadOutcome outcome = ReadPcx(LoadFile(kDamaged + row.at("file")), &image);
  EXPECT_EQ(outcome.liveBuffers, 0);
  EXPECT_EQ(outcome.livePointers, 0);
  if (expect == "fails-bad-file" || expect == "fails-bad-request") {
    // A file that fails must do so silently: the result code is the whole report, with no alert
    // beside it.
    EXPECT_EQ(outcome.result, expect == "fails-bad-file" ? kErrBadFile : kErrBadRequest);
    EXPECT_EQ(outcome.alerts, 0u);
    return;
  }
  // A misspelt word in the table stops here and is not taken for one of the opening cases.
  ASSERT_TRUE(expect == "opens-with-warning" || expect == "opens") << expect;
  ASSERT_EQ(outcome.result, 0);
  ASSERT_EQ(outcome.alerts, expect == "opens" ? 0u : 1u);
  if (outcome.alerts != 0) {
    // The text before the equals sign is a lookup key; pcxhost prints only what follows it.
    EXPECT_EQ(outcome.firstAlert,
              "$$$/TarselPlugin/PCX/Damaged=The file appears to be damaged or incomplete! It will be opened using the "
              "data that could be read.");
  }
  // A dash means the pixels are not checked, 0 that nothing was decoded, and a larger number how
  // many rows are compared with the reference.
  const std::string& intact = row.at("intact_rows");
  if (intact == "-") return;
  if (intact == "0") {
    // Nothing could be decoded: every row keeps the zero bytes it came with.
    EXPECT_EQ(image.pixels, Bytes(image.pixels.size(), 0));
    return;
  }
  HostImage reference;
  std::string error;
  ASSERT_TRUE(LoadReference(kDamaged + row.at("reference"), &reference, &error)) << error;
  EXPECT_TRUE(ShowsColours(
      image, reference.width, reference.height, [&](int32_t x, int32_t y) { return ReferenceColour(reference, x, y); },
      std::stoi(intact)));
}

INSTANTIATE_TEST_SUITE_P(, DamagedFixtures, ::testing::ValuesIn(LoadTable(kDamaged + "DAMAGED.tsv")),
                         [](const auto& param) { return TestName(param.param.at("file")); });

}  // namespace
