// Files the module writes, read by independent tools: every layout, awkward
// widths. A missing tool is a failure, not a skip.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "SaveSupport.h"

namespace {

enum Reader { kNetpbm, kImageMagick, kPillow, kGraphicsMagick, kReaders };
const char* const kReaderNames[] = {"netpbm pcxtoppm", "ImageMagick convert", "Pillow", "GraphicsMagick"};

// Runs a shell command; its exit status, with what it printed on stderr in *errors.
int RunTool(const std::string& command, std::string* errors) {
  const std::string errFile = testing::TempDir() + "interop-stderr-" + std::to_string(getpid());
  const int status = std::system((command + " 2>" + errFile).c_str());
  std::ifstream in(errFile);
  std::stringstream text;
  text << in.rdbuf();
  *errors = text.str();
  std::remove(errFile.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A binary PPM (P6, maxval 255) as colours, or a fault.
bool ReadPpm(const std::string& path, int32_t* width, int32_t* height, std::vector<Rgb>* pixels, std::string* fault) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int maxval = 0;
  in >> magic >> *width >> *height >> maxval;
  if (!in || magic != "P6" || maxval != 255) return *fault = "not a P6 file of maxval 255", false;
  in.get();
  pixels->assign(static_cast<size_t>(*width) * *height, Rgb{});
  in.read(reinterpret_cast<char*>(pixels->data()), static_cast<std::streamsize>(pixels->size() * 3));
  if (!in) return *fault = "short pixel data", false;
  return true;
}

struct Case {
  const char* layout;
  HostMode mode;
  bool sixteenColours;
  std::vector<int32_t> widths;
};

// Widths on either side of byte, plane and run boundaries.
const Case kCases[] = {
    {"bitmap", HostMode::Bitmap, false, {1, 7, 8, 9, 15, 16, 17, 33, 70}},
    {"grayscale", HostMode::Grayscale, false, {1, 2, 3, 4, 7, 40, 130}},
    {"256 colours", HostMode::Indexed, false, {1, 2, 3, 5, 40, 129}},
    {"16 colours", HostMode::Indexed, true, {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 16, 17, 33, 70}},
    {"RGB", HostMode::Rgb, false, {1, 2, 3, 4, 5, 33, 130}},
};

// Pairs left out because the reader is wrong on every file of the kind:
// ImageMagick 6 shows every 1-bit single-plane file inverted, its own too;
// Pillow misreads 24-bit files 1 or 3 pixels wide.
bool Trusted(Reader reader, const PcxFile& file) {
  if (reader == kImageMagick) return !(file.bitsPerPixel == 1 && file.planes == 1);
  if (reader == kPillow && file.planes == 3) return file.width != 1 && file.width != 3;
  return true;
}

TEST(SaveInteropTest, IndependentReadersSeeTheSameColours) {
  PluginModule module;
  std::string error;
  ASSERT_TRUE(LoadPluginModule(PCX_TEST_MODULE, &module, &error)) << error;
  const std::string dir = testing::TempDir() + "save-interop-" + std::to_string(getpid()) + "/";
  ASSERT_EQ(std::system(("mkdir -p " + dir).c_str()), 0);

  struct Written {
    std::string name;
    std::string path;
    PcxFile decoded;
    std::vector<Rgb> colours;
  };
  std::vector<Written> files;
  for (const Case& c : kCases) {
    for (int32_t width : c.widths) {
      HostImage image = MakeImage(c.mode, width, 2 + width % 3, static_cast<uint32_t>(width), c.sixteenColours);
      // Colour 0 black and colour 1 white in the header, for readers that
      // colour 1-bit files by them (as pcxhost sets up bitmap images).
      image.red[15] = image.green[15] = image.blue[15] = 0;
      image.red[14] = image.green[14] = image.blue[14] = 255;
      if (c.sixteenColours) image.red[15] = 1;
      SupportReset();
      TestSession session(module.entry);
      FileRef file = SupportOpenMemoryFile(nullptr, 0);
      ASSERT_EQ(session.Save(file, image).result, 0);
      const Bytes bytes = FileBytes(file);
      SupportCloseFile(file);
      Written w;
      w.name = std::string(c.layout) + " width " + std::to_string(width);
      w.path = dir + std::to_string(files.size()) + ".pcx";
      w.decoded = DecodePcx(bytes);
      ASSERT_EQ(w.decoded.fault, "") << w.name;
      w.colours = ImageColours(image);
      std::ofstream(w.path, std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      files.push_back(w);
    }
  }
  UnloadPluginModule(&module);

  // Pillow starts slowly: one process converts every file.
  std::string pillowArgs;
  for (const Written& w : files) pillowArgs += " " + w.path;
  // A file Pillow cannot read is reported where its pair is checked.
  const std::string pillow =
      "/usr/bin/python3 -c 'import sys\nfrom PIL import Image\nfor p in sys.argv[1:]:\n"
      "    try: Image.open(p).convert(\"RGB\").save(p + \".2.ppm\")\n"
      "    except OSError as e: print(p, e, file=sys.stderr)' " +
      pillowArgs;
  std::string errors;
  ASSERT_EQ(RunTool(pillow, &errors), 0) << "Pillow: " << errors;

  for (const Written& w : files) {
    std::string errorsNetpbm, errorsMagick, errorsGm;
    EXPECT_EQ(RunTool("pcxtoppm " + w.path + " >" + w.path + ".0.ppm", &errorsNetpbm), 0)
        << w.name << ": " << errorsNetpbm;
    EXPECT_EQ(RunTool("convert " + w.path + " -depth 8 " + w.path + ".1.ppm", &errorsMagick), 0)
        << w.name << ": " << errorsMagick;
    EXPECT_EQ(RunTool("gm convert " + w.path + " -depth 8 " + w.path + ".3.ppm", &errorsGm), 0)
        << w.name << ": " << errorsGm;
    int32_t checked = 0;
    for (int reader = 0; reader < kReaders; ++reader) {
      if (!Trusted(static_cast<Reader>(reader), w.decoded)) continue;
      SCOPED_TRACE(w.name + " read by " + kReaderNames[reader]);
      int32_t width = 0, height = 0;
      std::vector<Rgb> pixels;
      std::string fault;
      if (!ReadPpm(w.path + "." + std::to_string(reader) + ".ppm", &width, &height, &pixels, &fault)) {
        ADD_FAILURE() << fault;
        continue;
      }
      EXPECT_EQ(width, w.decoded.width);
      EXPECT_EQ(height, w.decoded.height);
      EXPECT_TRUE(pixels == w.colours);
      ++checked;
    }
    EXPECT_GE(checked, 2) << w.name;
  }
  EXPECT_EQ(std::system(("rm -rf " + dir).c_str()), 0);
}

}  // namespace
