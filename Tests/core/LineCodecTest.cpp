// The scan-line decoder, encoder and size counter driven directly over
// pieces of input and output, with no host, stream or state block.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "PlainCodec.h"
#include "codec/Kernels.h"
#include "codec/LineCodec.h"
#include "codec/LineCount.h"

namespace {

// Each test of a group at every vector level the processor has.
class LineCodecAtLevel : public ::testing::TestWithParam<int32_t> {
 protected:
  void SetUp() override {
    LimitCodecVectorLevel(GetParam());
    if (CodecVectorLevel() != GetParam()) GTEST_SKIP() << "the processor lacks vector level " << GetParam();
  }
  void TearDown() override { LimitCodecVectorLevel(2); }
};
INSTANTIATE_TEST_SUITE_P(Levels, LineCodecAtLevel, ::testing::Values(0, 1, 2));

Bytes Repeat(uint8_t value, size_t n) { return Bytes(n, value); }
Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// One line decoded from in, handed over in pieces of piece bytes, into a
// line prefilled with 0xEE; the status of the last call and the bytes taken.
struct Decoded {
  Bytes line;
  CodecStatus status;
  uint32_t consumed;
  int32_t stored;
};
Decoded DecodeInPieces(const Bytes& in, int32_t lineBytes, uint8_t flip, bool plain, uint32_t piece) {
  Bytes buffer(8 + static_cast<size_t>(lineBytes > 0 ? lineBytes : 0), 0xEE);
  LineDecoder decoder = StartLineDecoder(lineBytes, flip, plain);
  uint32_t used = 0;
  CodecStatus status = kCodecNeedsInput;
  do {
    const uint32_t n = std::min<uint32_t>(piece, static_cast<uint32_t>(in.size()) - used);
    uint32_t consumed = 0;
    status = DecodeLine(&decoder, in.data() + used, n, &consumed, buffer.data() + 8);
    EXPECT_LE(consumed, n);
    used += consumed;
    if (status == kCodecNeedsInput) {
      EXPECT_EQ(consumed, n) << "needs input with input left";
    }
  } while (status == kCodecNeedsInput && used < in.size());
  return Decoded{Bytes(buffer.begin() + 8, buffer.end()), status, used, decoder.stored};
}

TEST_P(LineCodecAtLevel, DecoderSingleLines) {
  struct Case {
    const char* name;
    uint8_t flip;
    Bytes encoded;
    int32_t lineBytes;
    Bytes decoded;
    CodecStatus status;
  };
  const Case cases[] = {
      {"literal zero, complemented", 0xFF, {0x00}, 1, {0xFF}, kCodecDone},
      {"literal zero", 0x00, {0x00}, 1, {0x00}, kCodecDone},
      {"literals", 0x00, {0x12, 0xBF}, 2, {0x12, 0xBF}, kCodecDone},
      {"run of one with a high value", 0x00, {0xC1, 0xC5}, 1, {0xC5}, kCodecDone},
      {"run of three", 0x00, {0xC3, 0x07}, 3, {0x07, 0x07, 0x07}, kCodecDone},
      {"run of one, complemented", 0xFF, {0xC1, 0xC5}, 1, {0x3A}, kCodecDone},
      {"run of three, complemented", 0xFF, {0xC3, 0x07}, 3, {0xF8, 0xF8, 0xF8}, kCodecDone},
      {"count 0 yields nothing", 0x00, {0xC0, 0x99, 0x01}, 1, {0x01}, kCodecDone},
      {"run ends at the line's end",
       0x00,
       {0xC8, 0x01, 0xC2, 0x02},
       10,
       Join({Repeat(0x01, 8), Repeat(0x02, 2)}),
       kCodecDone},
      {"run overshoots the line",
       0x00,
       {0xC8, 0x01, 0xC3, 0x02},
       10,
       Join({Repeat(0x01, 8), Repeat(0x02, 2)}),
       kCodecDamaged},
      {"full run of 63", 0x00, {0xFF, 0x44}, 63, Repeat(0x44, 63), kCodecDone},
      {"input ends inside the line", 0x00, {0xC3, 0x07}, 5, Join({Repeat(0x07, 3), Repeat(0xEE, 2)}), kCodecNeedsInput},
      {"a run code without its value", 0x00, {0x01, 0xC3}, 5, Join({{0x01}, Repeat(0xEE, 4)}), kCodecNeedsInput},
      {"no input", 0x00, {}, 2, Repeat(0xEE, 2), kCodecNeedsInput},
      {"a line of no bytes", 0x00, {0x01}, 0, {}, kCodecDone},
  };
  for (const Case& c : cases) {
    // Whatever the pieces the input comes in, the line and where it ends are the same.
    for (uint32_t piece = 1; piece <= c.encoded.size() + 1; ++piece) {
      const Decoded d = DecodeInPieces(c.encoded, c.lineBytes, c.flip, false, piece);
      EXPECT_EQ(d.line, c.decoded) << c.name << ", pieces of " << piece;
      EXPECT_EQ(d.status, c.status) << c.name << ", pieces of " << piece;
      // 0xEE marks the bytes not stored.
      EXPECT_EQ(d.stored, static_cast<int32_t>(c.decoded.size()) -
                              static_cast<int32_t>(std::count(c.decoded.begin(), c.decoded.end(), 0xEE)))
          << c.name;
      if (c.status != kCodecNeedsInput) {
        EXPECT_EQ(d.consumed, c.lineBytes > 0 ? c.encoded.size() : 0u) << c.name;
      }
    }
  }
}

TEST(LineDecoderTest, NextLineStartsAfterAnOvershootingRun) {
  const Bytes encoded = {0xC8, 0x01, 0xC3, 0x02, 0xCA, 0x05};
  Bytes line(10);
  LineDecoder decoder = StartLineDecoder(10, 0x00, false);
  uint32_t consumed = 0;
  EXPECT_EQ(DecodeLine(&decoder, encoded.data(), 6, &consumed, line.data()), kCodecDamaged);
  EXPECT_EQ(consumed, 4u);
  decoder = StartLineDecoder(10, 0x00, false);
  EXPECT_EQ(DecodeLine(&decoder, encoded.data() + 4, 2, &consumed, line.data()), kCodecDone);
  EXPECT_EQ(line, Repeat(0x05, 10));
}

TEST(LineDecoderTest, PlainLinesTakeEveryByteAsItStands) {
  const Bytes encoded = {0xC5, 0x00, 0xFF, 0x7E};
  for (uint32_t piece = 1; piece <= 4; ++piece) {
    Decoded d = DecodeInPieces(encoded, 3, 0xFF, true, piece);
    EXPECT_EQ(d.line, (Bytes{0x3A, 0xFF, 0x00})) << piece;
    EXPECT_EQ(d.status, kCodecDone);
    EXPECT_EQ(d.consumed, 3u);
    d = DecodeInPieces(Bytes{0xC5}, 3, 0x00, true, piece);
    EXPECT_EQ(d.line, (Bytes{0xC5, 0xEE, 0xEE})) << piece;
    EXPECT_EQ(d.status, kCodecNeedsInput);
  }
}

// Random lines of runs and literals in random pieces decode as the plain
// loop decodes them whole.
TEST_P(LineCodecAtLevel, DecoderAnyPiecesDecodeAsThePlainLoop) {
  std::mt19937 random(2027);
  for (int n = 0; n < 300; ++n) {
    Bytes encoded(random() % 200);
    for (uint8_t& b : encoded) b = random() % 3 == 0 ? static_cast<uint8_t>(0xC0 | (random() % 64)) : random() % 256;
    const int32_t lineBytes = static_cast<int32_t>(random() % 300);
    const uint8_t flip = random() % 2 ? 0xFF : 0x00;
    const bool plain = random() % 5 == 0;
    // The plain loop with one chunk of the whole input, stopped where the input ends.
    PlainDecoder whole(encoded, static_cast<uint32_t>(encoded.size()));
    Bytes want(static_cast<size_t>(lineBytes), 0xEE);
    const int32_t wantStored = whole.Line(want.data(), lineBytes, flip, plain);
    const uint32_t piece = 1 + random() % 40;
    const Decoded d = DecodeInPieces(encoded, lineBytes, flip, plain, piece);
    ASSERT_EQ(d.line, want) << n;
    ASSERT_EQ(d.stored, wantStored) << n;
    if (d.status != kCodecNeedsInput && lineBytes > 0) {
      ASSERT_EQ(d.consumed, whole.used) << n;
      ASSERT_EQ(d.status == kCodecDamaged, whole.damaged && wantStored == lineBytes) << n;
    }
  }
}

// The counter that stores nothing ends each line where the decoder does,
// however the bytes are cut into pieces: runs past a line's end, runs of
// count 0, a run code as the last byte of a piece.
TEST_P(LineCodecAtLevel, DecoderLineCountEndsLinesWhereTheDecoderDoes) {
  const Bytes encoded = {0xC5, 0x10, 0x20, 0xC1, 0xD0, 0x30, 0xC0, 0x00, 0xC2, 0x40,  // line 1, whole
                         0xFF, 0x50,                                                  // line 2, overrun
                         0xC0, 0x07, 0x01, 0x02, 0xC8, 0x03,                          // line 3, count 0 first
                         0x04, 0x05, 0xC8, 0x06};                                     // line 4, ends on a run
  uint8_t scratch[8 + 10] = {};
  for (int32_t lines = 1; lines <= 4; ++lines) {
    uint32_t decoderEnd = 0;
    for (int32_t k = 0; k < lines; ++k) {
      const Decoded d = DecodeInPieces(Bytes(encoded.begin() + decoderEnd, encoded.end()), 10, 0, false, 1000);
      ASSERT_NE(d.status, kCodecNeedsInput);
      decoderEnd += d.consumed;
    }
    for (uint32_t piece = 1; piece <= encoded.size(); ++piece) {
      LineCount count = StartLineCount(10, lines, scratch + 8);
      uint32_t used = 0;
      for (uint32_t at = 0; at < encoded.size() && count.linesLeft > 0; at += piece) {
        const uint32_t n = std::min<uint32_t>(piece, static_cast<uint32_t>(encoded.size()) - at);
        used = at + CountEncodedLines(&count, encoded.data() + at, n);
      }
      EXPECT_EQ(count.linesLeft, 0) << lines << " lines, pieces of " << piece;
      EXPECT_EQ(used, decoderEnd) << lines << " lines, pieces of " << piece;
    }
  }
  // Five lines are more than the bytes hold.
  LineCount count = StartLineCount(10, 5, scratch + 8);
  EXPECT_EQ(CountEncodedLines(&count, encoded.data(), static_cast<uint32_t>(encoded.size())), encoded.size());
  EXPECT_EQ(count.linesLeft, 1);
  // Lines of no bytes take nothing.
  count = StartLineCount(0, 5, scratch + 8);
  EXPECT_EQ(CountEncodedLines(&count, encoded.data(), static_cast<uint32_t>(encoded.size())), 0u);
  EXPECT_EQ(count.linesLeft, 0);
}

// A line encoded into pieces of output of piece bytes each (the first
// first bytes long), joined; every call but the last fills its piece.
Bytes EncodeInPieces(const Bytes& line, uint8_t flip, uint32_t first, uint32_t piece) {
  LineEncoder encoder = StartLineEncoder(static_cast<int32_t>(line.size()), flip);
  Bytes all;
  for (uint32_t size = first;; size = piece) {
    Bytes out(size + 8, 0xEE);
    uint32_t produced = 0;
    const CodecStatus status = EncodeLine(&encoder, line.data(), out.data(), size, &produced);
    EXPECT_LE(produced, size);
    EXPECT_TRUE(std::all_of(out.begin() + size, out.end(), [](uint8_t b) { return b == 0xEE; })) << "past the piece";
    all.insert(all.end(), out.begin(), out.begin() + produced);
    if (status == kCodecDone) break;
    EXPECT_EQ(status, kCodecOutputFull);
    EXPECT_EQ(produced, size) << "output full before it is";
    if (status != kCodecOutputFull || all.size() > 4 * line.size() + 8) break;
  }
  return all;
}

// The reader's side of the byte scheme, strict: counts of 0 and runs past the
// line's end are faults here, since the encoder never writes them.
bool StrictDecode(const Bytes& encoded, size_t length, bool complement, Bytes* line, std::string* fault) {
  line->clear();
  for (size_t i = 0; i < encoded.size();) {
    uint8_t b = encoded[i++];
    size_t count = 1;
    if (b >= 0xC0) {
      count = b & 0x3F;
      if (count == 0 || i == encoded.size()) return *fault = "count 0 or missing value", false;
      b = encoded[i++];
      if (count == 1 && (complement ? 255 - b : b) < 0xC0 && b < 0xC0) return *fault = "needless escape", false;
    }
    if (line->size() + count > length) return *fault = "run past the line", false;
    line->insert(line->end(), count, complement ? static_cast<uint8_t>(~b) : b);
  }
  if (line->size() != length) return *fault = "short line", false;
  return true;
}

TEST_P(LineCodecAtLevel, EncoderExamplesOfTheByteScheme) {
  struct Case {
    const char* what;
    bool complement;
    Bytes line;
    Bytes encoded;
  };
  const Case cases[] = {
      {"lone byte needing the escape", false, {0xC5}, {0xC1, 0xC5}},
      {"lone literal", false, {0x05}, {0x05}},
      {"two equal bytes make a run", false, {0x07, 0x07}, {0xC2, 0x07}},
      {"two equal high bytes", false, {0xC7, 0xC7}, {0xC2, 0xC7}},
      {"complemented values need the escape", true, {0x01, 0x02}, {0xC1, 0xFE, 0xC1, 0xFD}},
      {"run of a complemented value", true, {0x3F, 0x3F, 0x3F}, {0xC3, 0xC0}},
      {"complemented bytes either way", true, {0xFF, 0x00}, {0x00, 0xC1, 0xFF}},
      {"escapes around a run", false, {0xC0, 0x01, 0x01, 0xC0}, {0xC1, 0xC0, 0xC2, 0x01, 0xC1, 0xC0}},
      {"run of 63", false, Repeat(0x09, 63), {0xFF, 0x09}},
      {"run of 64", false, Repeat(0x09, 64), {0xFF, 0x09, 0x09}},
      {"run of 64 high bytes", false, Repeat(0xD0, 64), {0xFF, 0xD0, 0xC1, 0xD0}},
      {"run of 66", false, Repeat(0x09, 66), {0xFF, 0x09, 0xC3, 0x09}},
      {"run of 127", false, Repeat(0x09, 127), {0xFF, 0x09, 0xFF, 0x09, 0x09}},
      {"runs stop at each plane's changes",
       false,
       {0x0A, 0x0A, 0x0A, 0x00, 0xC8, 0xC8, 0xC8, 0x00, 0x07, 0x07, 0x07, 0x00},
       {0xC3, 0x0A, 0x00, 0xC3, 0xC8, 0x00, 0xC3, 0x07, 0x00}},
      {"a run crosses planes", false, Repeat(0x00, 12), {0xCC, 0x00}},
      {"empty line", false, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint8_t flip = c.complement ? 0xFF : 0x00;
    EXPECT_EQ(CountLine(c.line.data(), static_cast<int32_t>(c.line.size()), c.complement), c.encoded.size());
    EXPECT_EQ(EncodeInPieces(c.line, flip, 4096, 4096), c.encoded);
    // Cut into pieces of one byte each, a run's code and its value apart.
    EXPECT_EQ(EncodeInPieces(c.line, flip, 1, 1), c.encoded);
  }
}

// Counting and encoding agree for every kind of line, whatever the pieces
// the output comes in, and the encoded line decodes to what was given.
TEST_P(LineCodecAtLevel, EncoderCountEqualsEncodedBytesForAnyLineAndPieces) {
  std::mt19937 random(12345);
  const uint8_t interesting[] = {0x00, 0x01, 0x3E, 0x3F, 0x40, 0xBF, 0xC0, 0xC1, 0xFE, 0xFF};
  std::vector<Bytes> lines = {{},
                              {0xC0},
                              Repeat(0x3F, 62),
                              Repeat(0xC0, 63),
                              Repeat(0x00, 64),
                              Repeat(0xFF, 65),
                              Repeat(0x7F, 126),
                              Repeat(0xC3, 127)};
  for (int n = 0; n < 60; ++n) {
    Bytes line;
    const size_t length = random() % 300;
    while (line.size() < length) {
      const uint8_t value = random() % 2 ? interesting[random() % sizeof interesting] : static_cast<uint8_t>(random());
      const size_t run = random() % 4 == 0 ? 1 + random() % 130 : 1 + random() % 3;
      line.insert(line.end(), std::min(run, length - line.size()), value);
    }
    lines.push_back(line);
  }

  for (const Bytes& line : lines) {
    for (const bool complement : {false, true}) {
      const uint8_t flip = complement ? 0xFF : 0x00;
      const uint32_t count = CountLine(line.data(), static_cast<int32_t>(line.size()), complement);
      const Bytes whole = PlainEncode(line.data(), static_cast<int32_t>(line.size()), complement);
      ASSERT_EQ(count, whole.size());
      for (uint32_t piece : {1u, 2u, 3u, 5u, 64u}) {
        for (uint32_t first = 1; first <= piece; ++first) {
          SCOPED_TRACE("length " + std::to_string(line.size()) + " complement " + std::to_string(complement) +
                       " pieces of " + std::to_string(piece) + " first " + std::to_string(first));
          const Bytes encoded = EncodeInPieces(line, flip, first, piece);
          ASSERT_EQ(encoded, whole);
          Bytes decoded;
          std::string fault;
          ASSERT_TRUE(StrictDecode(encoded, line.size(), complement, &decoded, &fault)) << fault;
          ASSERT_EQ(decoded, line);
        }
      }
    }
  }
}

}  // namespace
