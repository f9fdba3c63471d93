// The generated binary resources, read back as the host reads them.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "ModuleTexts.h"
#include "PcxVersion.h"

namespace {

using namespace std::string_view_literals;

// Reads in binary and appends by length, so zero bytes inside a resource survive. If the file
// cannot be opened the failure is recorded and the result is empty, which is why tests that index
// into the bytes assert the size first.
std::string LoadResource(const char* name) {
  const std::string path = std::string(PCX_RESOURCE_BIN_DIR) + "/" + name;
  std::string bytes;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    ADD_FAILURE() << "cannot open " << path;
    return bytes;
  }
  char chunk[512];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) bytes.append(chunk, got);
  std::fclose(file);
  return bytes;
}

// Little-endian: starts at the highest byte and shifts down, so 01 02 00 00 reads as 0x201 = 513.
// The cast to uint8_t keeps bytes from 0x80 up from being sign-extended. The caller must make sure
// four bytes exist at offset.
uint32_t Read32(const std::string& bytes, size_t offset) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<uint8_t>(bytes[offset + static_cast<size_t>(i)]);
  return value;
}

uint16_t Read16(const std::string& bytes, size_t offset) {
  return static_cast<uint16_t>(static_cast<uint8_t>(bytes[offset]) | static_cast<uint8_t>(bytes[offset + 1]) << 8);
}

// A four-character code as it stands in the resource: last character first.
std::string Stored(std::string_view code) { return std::string(code.rbegin(), code.rend()); }

// The key is written in reading order and reversed by Stored before comparing, while the value is
// compared exactly as it stands. The sv literals keep their embedded zeros, which a plain C string
// would cut off.
struct ExpectedProperty {
  std::string_view key;
  std::string_view value;  // the bytes as stored
};

// Order matters, since the walk compares by position. Values include their padding: in znam the
// length byte 0x2C counts 44 characters, and 1 + 44 + 3 zeros make 48, a multiple of 4.
const ExpectedProperty kExpectedProperties[] = {
    {"kind", "FQXH"sv},
    {"vers", "\x00\x00\x01\x00"sv},
    {"name", "\x03PCX\x00\x00\x00\x00"sv},
    {"znam", "\x2C$$$/TarselPlugin/PIPLInfo/PluginName/PCX=PCX\x00\x00\x00"sv},
    {"nabo", "\x01\x00\x00\x00"sv},
    {"8664", "PluginMain\x00\x00"sv},
    {"mode", "\xF0\x00\x00\x00"sv},
    {"fmTC", " XCPTQXH"sv},
    {"RdTy", " XCPTQXH"sv},
    {"WrTy", " XCPTQXH"sv},
    {"RdEx", "PCX "sv},
    {"WrEx", "PCX "sv},
    {"fmtf", "\x3A\x00\x00\x00"sv},
    {"mxsz", "\x30\x75\x30\x75"sv},
    {"mxch",
     "\x01\x00\x01\x00\x01\x00\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"sv},
    {"fbgs", "\x01\x00\x00\x00"sv},
    {"ffps", "\x01\x00\x00\x00"sv},
};

// The version block and the About box take their numbers from the module's
// texts; the release's version is the project's. They must never drift apart.
TEST(VersionResource, CarriesTheProjectVersion) {
  EXPECT_EQ(PCX_VERSION_MAJOR, PCX_PROJECT_VERSION_MAJOR);
  EXPECT_EQ(PCX_VERSION_MINOR, PCX_PROJECT_VERSION_MINOR);
  EXPECT_EQ(PCX_VERSION_PATCH, PCX_PROJECT_VERSION_PATCH);
  // The text has four parts: a project version of 1.2.3 with build 4 would have to read 1.2.3.4.
  EXPECT_EQ(PCX_VERSION_TEXT, std::string(PCX_PROJECT_VERSION) + "." + std::to_string(PCX_VERSION_BUILD));
}

TEST(PropertyList, WalksSeventeenPropertiesInOrderToTheExactEnd) {
  const std::string pipl = LoadResource("PIPL.bin");
  // The size follows from the table: a 10 byte header, 17 property heads of 16 bytes (272) and 164
  // bytes of values. Changing a value's length means changing this number.
  ASSERT_EQ(pipl.size(), 446u);
  EXPECT_EQ(Read16(pipl, 0), 1);
  EXPECT_EQ(Read32(pipl, 2), 0u);
  const uint32_t count = Read32(pipl, 6);
  // Must stop the test on a mismatch, because the loop uses this count to index the table.
  ASSERT_EQ(count, std::size(kExpectedProperties));

  size_t offset = 10;
  for (uint32_t i = 0; i < count; ++i) {
    const ExpectedProperty& expected = kExpectedProperties[i];
    SCOPED_TRACE(std::string(expected.key));
    // A property head is 16 bytes: two codes, a zero word and the value's length. Checking for
    // room first keeps the reads inside the data.
    ASSERT_LE(offset + 16, pipl.size());
    EXPECT_EQ(pipl.substr(offset, 4), Stored("HXQT"));
    EXPECT_EQ(pipl.substr(offset + 4, 4), Stored(expected.key));
    EXPECT_EQ(Read32(pipl, offset + 8), 0u);
    const uint32_t length = Read32(pipl, offset + 12);
    // Stored lengths already include the padding, so the step to the next property needs no
    // rounding.
    EXPECT_EQ(length % 4, 0u);
    ASSERT_LE(offset + 16 + length, pipl.size());
    EXPECT_EQ(pipl.substr(offset + 16, length), expected.value);
    offset += 16 + length;
  }
  EXPECT_EQ(offset, pipl.size());
}

struct ExpectedField {
  size_t offset;
  std::string_view bytes;
};

TEST(ModuleInfo, HoldsEachFieldAtItsOffset) {
  const std::string pimi = LoadResource("PIMI.bin");
  ASSERT_EQ(pimi.size(), 80u);
  const ExpectedField fields[] = {
      {0, "\x03\x00"sv},
      {2, "PCX\x00"sv},
      {6, "\x01\x00"sv},
      {8, "\x00\x00"sv},
      {10, "\x00\x00"sv},
      {12, "\x10\x00"sv},
      {14, "\x3A\x00"sv},
      {16, "\x0F\x00"sv},
      {18, "    "sv},
      {22, "\x00\x00"sv},
      {24, "\x01\x00"sv},
      {26, "\x01\x00"sv},
      {28, "\x01"sv},
      {29, "\x01"sv},
      {30, "\x00\x00"sv},
      {32,
       "\x01\x00\x01\x00\x01\x00\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00"
       "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"sv},
      {64, "\xFF\x7F"sv},
      {66, "\xFF\x7F"sv},
      {68, "BINA"sv},
      {72, "mdos"sv},
      {76, "PCX "sv},
  };
  // End of the last field checked. Each field must begin there, so a gap or overlap in the table
  // fails: the field at 2 has 4 bytes, so the next must start at 6.
  size_t covered = 0;
  for (const ExpectedField& field : fields) {
    EXPECT_EQ(pimi.substr(field.offset, field.bytes.size()), field.bytes) << "at offset " << field.offset;
    EXPECT_EQ(field.offset, covered) << "fields must tile the record";
    covered = field.offset + field.bytes.size();
  }
  EXPECT_EQ(covered, pimi.size());
}

TEST(ModuleName, IsTheFirstSixBytesOfModuleInfo) {
  const std::string name = LoadResource("HXQF.bin");
  EXPECT_EQ(name, "\x03\x00PCX\x00"sv);
  // The separate name resource repeats the record's first two fields, 2 + 4 bytes, and the two
  // copies must agree.
  EXPECT_EQ(name, LoadResource("PIMI.bin").substr(0, 6));
}

// A reader of the host's dialog mark-up, strict about its grammar, that
// rewrites what it read as name(attr=value,...){children} for comparison.
class MarkupReader {
 public:
  // Keeps only a view, so the text must outlive the reader.
  explicit MarkupReader(std::string_view text) : text_(text) {}

  // Accepts exactly one root element, with nothing but tabs after it. Output is appended, so
  // canonical should start empty.
  bool ReadDocument(std::string* canonical) {
    if (!ReadElement(canonical)) return false;
    SkipSpace();
    return pos_ == text_.size();
  }

  std::string error;

 private:
  // Only tabs count as white space; a blank or line break outside quotes fails as an unexpected
  // character.
  void SkipSpace() {
    while (pos_ < text_.size() && text_[pos_] == '\t') ++pos_;
  }

  // Always returns false, so callers can report and give up in one statement. The position counts
  // from the start of the text passed in; with the two tag bytes cut off, position 10 is byte 12
  // of the resource.
  bool Fail(const char* what) {
    error = std::string(what) + " at " + std::to_string(pos_);
    return false;
  }

  bool Expect(char c) {
    SkipSpace();
    if (pos_ >= text_.size() || text_[pos_] != c) return Fail((std::string("expected ") + c).c_str());
    ++pos_;
    return true;
  }

  // May move past tabs but never consumes the character, so a choice can be made before Expect
  // takes it.
  bool Peek(char c) {
    SkipSpace();
    return pos_ < text_.size() && text_[pos_] == c;
  }

  bool ReadWord(std::string* out) {
    SkipSpace();
    const size_t start = pos_;
    while (pos_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '_')) ++pos_;
    if (pos_ == start) return Fail("expected a name");
    *out += text_.substr(start, pos_ - start);
    return true;
  }

  // A quoted value is copied with its quotes. There is no escape, so the text cannot contain an
  // apostrophe.
  bool ReadValue(std::string* out) {
    SkipSpace();
    if (pos_ < text_.size() && text_[pos_] == '\'') {
      const size_t end = text_.find('\'', pos_ + 1);
      if (end == std::string_view::npos) return Fail("unterminated string");
      *out += text_.substr(pos_, end + 1 - pos_);
      pos_ = end + 1;
      return true;
    }
    return ReadWord(out);
  }

  // Parses a name, bracketed attributes, and then either a semicolon or children in braces,
  // calling itself for each child. For example, static_text(name:'A'); becomes
  // static_text(name='A').
  bool ReadElement(std::string* out) {
    if (!ReadWord(out) || !Expect('(')) return false;
    *out += '(';
    if (!Peek(')')) {
      do {
        // The output ends in an opening bracket only before the first attribute, so later ones get
        // a comma.
        if (out->back() != '(') *out += ',';
        if (!ReadWord(out) || !Expect(':')) return false;
        *out += '=';
        if (!ReadValue(out)) return false;
      } while (Peek(',') && Expect(','));
    }
    if (!Expect(')')) return false;
    *out += ')';
    if (Peek(';')) return Expect(';');
    if (!Expect('{')) return false;
    *out += '{';
    while (!Peek('}')) {
      // Peek is also false at the end of the text, so the end has to be told apart here from
      // another child.
      if (pos_ >= text_.size()) return Fail("unclosed children");
      if (!ReadElement(out)) return false;
    }
    *out += '}';
    return Expect('}');
  }

  std::string_view text_;
  size_t pos_ = 0;
};

TEST(AboutMarkup, IsTaggedTerminatedSingleByteText) {
  const std::string exvw = LoadResource("EXVW.bin");
  ASSERT_GE(exvw.size(), 3u);
  EXPECT_EQ(exvw.substr(0, 2), "\xFD\xFF"sv);
  EXPECT_EQ(exvw.back(), '\0');
  EXPECT_EQ(exvw.find('\0'), exvw.size() - 1) << "one terminating zero only";
  bool quoted = false;
  // Skips the two tag bytes and the closing zero. Blanks are allowed only between quotes, so the
  // quote state is updated before the white space check.
  for (size_t i = 2; i + 1 < exvw.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(exvw[i]);
    EXPECT_LT(c, 0x80) << "non-ASCII byte at " << i;
    if (c == '\'') quoted = !quoted;
    if (!quoted) {
      EXPECT_TRUE(c == '\t' || c > ' ') << "white space other than a tab at " << i;
    }
  }
}

TEST(AboutMarkup, DescribesTheAboutBoxElementByElement) {
  const std::string exvw = LoadResource("EXVW.bin");
  ASSERT_GE(exvw.size(), 3u);
  // Drops the two tag bytes and the final zero, three bytes in all; the size check above keeps the
  // subtraction from wrapping.
  MarkupReader reader(std::string_view(exvw).substr(2, exvw.size() - 3));
  std::string canonical;
  ASSERT_TRUE(reader.ReadDocument(&canonical)) << reader.error;

  const std::string expected =
      "dialog(placement=place_column,child_horizontal=align_center,"
      "name='$$$/PCX/DialogName/AboutPCX=About PCX File Format',win_dialog_type=standard_plugin_about){"
      "user_item(placement=place_column,reverse=false,slot=0,child_horizontal=align_center){"
      "group(placement=place_row){"
      "static_text(name='$$$/PCX/AboutBoxName=PCX File Format')"
      "static_text(name='$$$/TarselPlugin/VersionString/PCX=" PCX_VERSION_TEXT
      "')"
      "}"
      "static_text(name='$$$/private/PCX/Static/Line2=" PCX_LEGAL_TEXT
      "')"
      "static_text(name='$$$/PCX/Static/Line3=A plug-in image format module that reads')"
      "static_text(name='$$$/PCX/Static/Line4=and writes images in PCX format.')"
      "}}";
  EXPECT_EQ(canonical, expected);
}

}  // namespace
