// Writes the module's binary resources (PIPL, PIMI, _HXQF, EXVW) into the
// directory given as the only argument, for the resource script to embed.
// Runs on the build machine; the bytes are the same whatever it runs on.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ModuleTexts.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Low byte first, whatever the byte order of the build machine: 0x0102 becomes 02 01.
void Append16(Bytes* out, uint16_t value) {
  out->push_back(static_cast<uint8_t>(value));
  out->push_back(static_cast<uint8_t>(value >> 8));
}

void Append32(Bytes* out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out->push_back(static_cast<uint8_t>(value >> shift));
}

// The host reads a four-character code as a 32-bit integer with the first
// character in its top byte.
uint32_t CodeValue(const char (&code)[5]) {
  // Each character passes through uint8_t before it is widened, so one above 127 cannot spread
  // sign bits over the others where char is signed. Append32 then stores the value low byte first,
  // which puts "kind" into the file as d, n, i, k.
  return static_cast<uint32_t>(static_cast<uint8_t>(code[0])) << 24 |
         static_cast<uint32_t>(static_cast<uint8_t>(code[1])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(code[2])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(code[3]));
}

void AppendChars(Bytes* out, const char* text) { out->insert(out->end(), text, text + std::strlen(text)); }

// Zero bytes up to the next multiple of four strictly above the size.
void PadString(Bytes* out) {
  // The loop body runs before the test, so a text whose size is already a multiple of four still
  // gets its terminating zero: 4 grows to 8, 10 to 12. The size is that of the whole vector, which
  // is why the callers pad a value of its own before it joins a list.
  do out->push_back(0);
  while (out->size() % 4 != 0);
}

// Property values.
Bytes Code(const char (&code)[5]) {
  Bytes value;
  Append32(&value, CodeValue(code));
  return value;
}

Bytes CodePair(const char (&first)[5], const char (&second)[5]) {
  Bytes value = Code(first);
  Append32(&value, CodeValue(second));
  return value;
}

Bytes Int32(uint32_t number) {
  Bytes value;
  Append32(&value, number);
  return value;
}

// count is in 16-bit fields and is a minimum: a shorter list is filled up with zeros, a longer one
// is not cut. Four numbers with a count of 16 give 32 bytes.
Bytes Int16s(std::initializer_list<uint16_t> numbers, size_t count) {
  Bytes value;
  for (uint16_t number : numbers) Append16(&value, number);
  while (value.size() < count * 2) Append16(&value, 0);
  return value;
}

Bytes CountedString(const char* text) {
  Bytes value;
  // The length has one byte, so a text may have at most 255 characters, and the padding is not
  // counted. "PCX" gives 3, P, C, X and four zeros, 8 bytes in all.
  value.push_back(static_cast<uint8_t>(std::strlen(text)));
  AppendChars(&value, text);
  PadString(&value);
  return value;
}

Bytes TerminatedString(const char* text) {
  Bytes value;
  AppendChars(&value, text);
  PadString(&value);
  return value;
}

// Extensions stay in reading order, unlike every other code in the list.
Bytes Extension(const char (&text)[5]) {
  Bytes value;
  AppendChars(&value, text);
  return value;
}

Bytes Raw(std::initializer_list<uint8_t> bytes) { return Bytes(bytes); }

struct Property {
  char key[5];
  Bytes value;
};

constexpr char kVendor[5] = "HXQT";
// The list's own head takes 10 bytes, the 17 properties have 16 bytes of head each, and their
// values add up to 164: 10 + 272 + 164 = 446. Adding a property or changing the length of a text
// can alter the sum, and main then stops until this figure follows.
constexpr size_t kPropertyListBytes = 446;

// 0x3A and the channel row {1, 1, 1, 3} are written out again in ModuleInfo, and main compares
// sizes, not contents, so a change to one place goes unnoticed in the other.
std::vector<Property> ModuleProperties() {
  return {
      {"kind", Code("HXQF")},
      {"vers", Int32(0x00010000)},
      {"name", CountedString("PCX")},
      {"znam", CountedString("$$$/TarselPlugin/PIPLInfo/PluginName/PCX=PCX")},
      {"nabo", Int32(1)},
      {"8664", TerminatedString("PluginMain")},
      {"mode", Raw({0xF0, 0x00, 0x00, 0x00})},  // bitmap, grayscale, indexed, RGB
      {"fmTC", CodePair("PCX ", kVendor)},
      {"RdTy", CodePair("PCX ", kVendor)},
      {"WrTy", CodePair("PCX ", kVendor)},
      {"RdEx", Extension("PCX ")},
      {"WrEx", Extension("PCX ")},
      {"fmtf", Int32(0x3A)},
      {"mxsz", Int16s({30000, 30000}, 2)},
      {"mxch", Int16s({1, 1, 1, 3}, 16)},
      {"fbgs", Int32(1)},
      {"ffps", Int32(1)},
  };
}

Bytes PropertyList() {
  const std::vector<Property> properties = ModuleProperties();
  Bytes out;
  Append16(&out, 1);
  Append32(&out, 0);
  Append32(&out, static_cast<uint32_t>(properties.size()));
  for (const Property& property : properties) {
    Append32(&out, CodeValue(kVendor));
    Append32(&out, CodeValue(property.key));
    Append32(&out, 0);
    // The size includes the padding the value functions added. All values here are multiples of
    // four long, so the properties keep the same alignment throughout the list.
    Append32(&out, static_cast<uint32_t>(property.value.size()));
    out.insert(out.end(), property.value.begin(), property.value.end());
  }
  return out;
}

// Fixed layout without padding. In order of appending: 6 bytes up to the name's zero, then 12, 4,
// 6, 2, 2, 32, 4 and 12, which makes the 80 that main checks.
Bytes ModuleInfo() {
  Bytes out;
  Append16(&out, 3);
  AppendChars(&out, "PCX");
  out.push_back(0);
  for (uint16_t field : {1, 0, 0, 16, 0x3A, 0x0F}) Append16(&out, field);
  AppendChars(&out, "    ");
  for (uint16_t field : {0, 1, 1}) Append16(&out, field);
  out.push_back(1);
  out.push_back(1);
  Append16(&out, 0);
  const Bytes channels = Int16s({1, 1, 1, 3}, 16);
  out.insert(out.end(), channels.begin(), channels.end());
  Append16(&out, 0x7FFF);
  Append16(&out, 0x7FFF);
  AppendChars(&out, "BINA");
  AppendChars(&out, "mdos");
  AppendChars(&out, "PCX ");
  return out;
}

Bytes ModuleName() {
  const Bytes info = ModuleInfo();
  // Six bytes are the leading 16-bit 3, the three letters and their zero; a name of another length
  // needs another figure.
  return Bytes(info.begin(), info.begin() + 6);
}

// The host's dialog mark-up: name(attr: value, ...) then {children} or ';'.
struct Element {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::vector<Element> children;
};

// The text goes in unescaped, so an apostrophe inside it would look just like the closing quote.
std::string Quoted(const std::string& key, const char* text) { return "'" + key + "=" + text + "'"; }

Element StaticText(const std::string& key, const char* text) {
  return {"static_text", {{"name", Quoted(key, text)}}, {}};
}

Element AboutDescription() {
  Element group{"group",
                {{"placement", "place_row"}},
                {StaticText("$$$/PCX/AboutBoxName", PCX_ABOUT_NAME_TEXT),
                 StaticText("$$$/TarselPlugin/VersionString/PCX", PCX_VERSION_TEXT)}};
  Element column{
      "user_item",
      {{"placement", "place_column"}, {"reverse", "false"}, {"slot", "0"}, {"child_horizontal", "align_center"}},
      {group, StaticText("$$$/private/PCX/Static/Line2", PCX_LEGAL_TEXT),
       StaticText("$$$/PCX/Static/Line3", PCX_ABOUT_MARKUP_LINE3_TEXT),
       StaticText("$$$/PCX/Static/Line4", PCX_ABOUT_MARKUP_LINE4_TEXT)}};
  return {"dialog",
          {{"placement", "place_column"},
           {"child_horizontal", "align_center"},
           {"name", Quoted("$$$/PCX/DialogName/AboutPCX", PCX_ABOUT_TITLE_TEXT)},
           {"win_dialog_type", "standard_plugin_about"}},
          {column}};
}

// Tabs are the mark-up's only white space.
void WriteElement(const Element& element, std::string* out) {
  *out += element.name + "(";
  for (size_t i = 0; i < element.attributes.size(); ++i) {
    if (i != 0) *out += ",\t";
    *out += element.attributes[i].first + ":\t" + element.attributes[i].second;
  }
  *out += ")";
  if (element.children.empty()) {
    *out += ";";
    return;
  }
  *out += "\t{";
  for (const Element& child : element.children) {
    *out += "\t";
    // Children are written depth first between the braces, each with a tab before it. A static
    // text has no children and therefore ends the recursion with a semicolon: static_text(name:, a
    // tab, the quoted text, then ); at the end.
    WriteElement(child, out);
  }
  *out += "\t}";
}

Bytes AboutMarkup() {
  std::string text;
  WriteElement(AboutDescription(), &text);
  Bytes out;
  // Stored as FD FF ahead of the single-byte text.
  Append16(&out, 0xFFFD);
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
  return out;
}

bool WriteFile(const std::string& path, const Bytes& bytes) {
  // Binary mode keeps Windows from expanding a 0x0A byte into two.
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    std::fprintf(stderr, "GenerateResources: cannot create %s\n", path.c_str());
    return false;
  }
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // The file is closed even after a short write. Buffered bytes may reach the disk only now, so a
  // failing close counts as a failed write.
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) std::fprintf(stderr, "GenerateResources: cannot write %s\n", path.c_str());
  return written && closed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: GenerateResources OUTPUT_DIR\n");
    return 2;
  }
  // Both sized resources are built before a file is opened, so a wrong size leaves the output
  // directory untouched.
  const Bytes propertyList = PropertyList();
  const Bytes moduleInfo = ModuleInfo();
  // The host trusts these sizes; a wrong declaration must stop the build.
  if (propertyList.size() != kPropertyListBytes || moduleInfo.size() != 80) {
    std::fprintf(stderr, "GenerateResources: PIPL is %zu bytes, PIMI %zu\n", propertyList.size(), moduleInfo.size());
    return 1;
  }
  const std::string dir = argv[1];
  // The chain stops at the first failure and leaves the files already written. The directory must
  // exist, since fopen does not create it.
  const bool ok = WriteFile(dir + "/PIPL.bin", propertyList) && WriteFile(dir + "/PIMI.bin", moduleInfo) &&
                  WriteFile(dir + "/HXQF.bin", ModuleName()) && WriteFile(dir + "/EXVW.bin", AboutMarkup());
  return ok ? 0 : 1;
}
