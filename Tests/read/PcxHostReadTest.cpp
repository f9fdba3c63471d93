// pcxhost open and info as a user runs them: exit statuses, the one-line
// messages, the warning for damaged files, the files written, the progress
// bar on a terminal only.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "ReadSupport.h"

#if PCX_HAVE_PNG
#include <png.h>
#endif

namespace {

namespace fs = std::filesystem;

// Runs the pcxhost executable through a shell and checks its exit status, both output streams and
// the files it leaves behind. Tests go through Shell or its shorthand Pcxhost, which send the
// streams into files of a per-test directory and hand them back as a CommandRun. Images are
// compared by colour with the fixtures' reference decodes, and byte for byte where the exact
// output matters. Each run overwrites the stdout and stderr files of the run before, so a test
// that reads an image from the captured stdout has to do so before it starts pcxhost again.
struct CommandRun {
  // Stays -1 when the command did not exit normally. WEXITSTATUS gives 0 to 255, so -1 can never
  // pass for a real exit status.
  int status = -1;
  std::string out, err;
};

// Binary mode keeps PNG and PAM bytes as they are. A file that cannot be opened gives an empty
// string, the same as an empty file.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Single quotes stop the shell from expanding anything inside. A quote in the text closes the
// string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

class PcxHostTest : public ::testing::Test {
 protected:
  // Holds everything a test writes, the captured stdout and stderr included, and is deleted after
  // it.
  fs::path dir;
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The test name and the process id keep tests that run at the same time in separate processes
    // out of each other's directory. A leftover with the same name is cleared first, so no old
    // output can satisfy a check.
    dir = fs::path(::testing::TempDir()) / (std::string("pcxhost_") + info->name() + "_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // Runs a shell command line with pcxhost as $P, capturing both streams.
  CommandRun Shell(const std::string& line) {
    const std::string out = (dir / "stdout").string(), err = (dir / "stderr").string();
    // The redirections are added at the end, so they cover only the last command if a line holds
    // several. P is exported, not just set, because the terminal test starts a second shell that
    // has to expand $P itself.
    const std::string command = "export P=" + Quote(PCXHOST) + "; " + line + " >" + Quote(out) + " 2>" + Quote(err);
    const int raw = std::system(command.c_str());
    CommandRun run;
    // std::system returns a wait status, not an exit code, so it has to be taken apart before it
    // can be compared with 0, 1 or 2.
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    run.out = Slurp(out);
    run.err = Slurp(err);
    return run;
  }
  // The arguments go into the shell line as they are, so that one string can carry several words.
  // Paths among them must go through Quote first.
  CommandRun Pcxhost(const std::string& args) { return Shell("\"$P\" " + args); }
  // An empty name gives the directory itself with a slash at the end, which FailuresAreOneLine
  // uses as an input that is a directory.
  std::string Path(const std::string& name) { return (dir / name).string(); }
};

// One output of each format, from fixtures of each kind, read back and
// compared with the fixture's reference colours.
TEST_F(PcxHostTest, OpenWritesEachFormat) {
  struct Case {
    const char* fixture;
    const char* output;
  };
  const Case cases[] = {
      {"netpbm-mono-33x7.pcx", "out.png"},      {"netpbm-mono-33x7.pcx", "out.pbm"},
      {"pillow-mono-17x5.pcx", "out.pgm"},      {"netpbm-planar4-33x7.pcx", "out.png"},
      {"netpbm-planar3-17x5.pcx", "out.pam"},   {"netpbm-packed2-33x7.pcx", "out.ppm"},
      {"netpbm-packed4-17x5.pcx", "out.png"},   {"patched-packed4trail-33x7.pcx", "out.png"},
      {"im-idx8-33x7.pcx", "out.png"},          {"gm-idx8raw-33x7.pcx", "out.ppm"},
      {"patched-idx8v4-33x7.pcx", "out.png"},   {"patched-gray8-33x7.pcx", "out.pgm"},
      {"patched-gray8raw-33x7.pcx", "out.png"}, {"im-rgb24-17x5.pcx", "out.png"},
      {"gm-rgb24raw-17x5.pcx", "out.ppm"},      {"pillow-rgb24-33x7.pcx", "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + " -> " + c.output);
    const Row row = InteropRow(c.fixture);
    const bool toStdout = std::string(c.output) == "-";
    // With "-" the image is in the file that Shell redirected stdout to, so it can be loaded by
    // path like the others.
    const std::string out = toStdout ? Path("stdout") : Path(c.output);
    const CommandRun run = Pcxhost("open " + Quote(kInterop + c.fixture) + " " + (toStdout ? "-" : Quote(out)));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    HostImage written, reference;
    std::string error;
    ASSERT_TRUE(LoadReference(out, &written, &error)) << error;
    ASSERT_TRUE(LoadReference(kInterop + row.at("reference"), &reference, &error)) << error;
    EXPECT_TRUE(ShowsColours(written, reference.width, reference.height,
                             [&](int32_t x, int32_t y) { return Shown(reference, x, y); }));
    // Several cases write out.png or out.ppm. Without this a case that wrote nothing could pass on
    // the picture of an earlier one.
    fs::remove(out);
  }
}

#if PCX_HAVE_PNG
// A PNG of the fewest bits the file's palette allows: as many entries as
// the layout has colours, or all 256 from a trailing block.
TEST_F(PcxHostTest, OpenWritesThePngOfTheFewestBits) {
  // Colour type 3 is a palette image and 0 is grayscale, which has no entries. PNG allows palette
  // depths of 1, 2, 4 and 8 bits only, so the 8 colours of three planes, which need 3 bits, are
  // expected at depth 4. The packed4 file with a trailing block carries 256 colours and so needs 8
  // bits, although its own pixels have 4.
  const struct {
    const char* fixture;
    int depth, colorType, entries;
  } cases[] = {
      {"netpbm-planar4-33x7.pcx", 4, 3, 16},   {"netpbm-planar4-1x1.pcx", 4, 3, 16},
      {"netpbm-planar3-17x5.pcx", 4, 3, 8},    {"netpbm-planar2-17x5.pcx", 2, 3, 4},
      {"netpbm-packed2-33x7.pcx", 2, 3, 4},    {"netpbm-packed4-100x60.pcx", 4, 3, 16},
      {"patched-planar2v3-17x5.pcx", 2, 3, 4}, {"patched-packed4trail-33x7.pcx", 8, 3, 256},
      {"im-idx8-33x7.pcx", 8, 3, 256},         {"netpbm-mono-33x7.pcx", 1, 0, 0},
      {"patched-gray8-33x7.pcx", 8, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    const std::string out = Path("out.png");
    const CommandRun run = Pcxhost("open " + Quote(kInterop + c.fixture) + " " + Quote(out));
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string png = Slurp(out);
    // The signature takes 8 bytes and the IHDR chunk 25, so the second chunk starts at 33. With
    // more than 45 bytes all the fixed offsets read below are inside the string.
    ASSERT_GT(png.size(), 45u);
    // Eight bytes of signature, four of length, four of type and four each for width and height
    // put the bit depth at 24 and the colour type at 25.
    EXPECT_EQ(png[24], c.depth);
    EXPECT_EQ(png[25], c.colorType);
    // The type of the second chunk is at 37, after its length at 33 to 36. PLTE is looked for only
    // there, so a palette image with another chunk in between would count as having 0 entries and
    // fail.
    const bool plte = png.compare(37, 4, "PLTE") == 0;
    // The low two bytes of the chunk length, at three bytes an entry: 768 is 3 and 0, giving 256
    // entries, and 48 gives 16. The casts keep a byte of 0x80 or more from turning negative.
    EXPECT_EQ(plte ? (static_cast<uint8_t>(png[35]) << 8 | static_cast<uint8_t>(png[36])) / 3 : 0, c.entries);
    HostImage written, reference;
    std::string error;
    ASSERT_TRUE(LoadReference(out, &written, &error)) << error;
    ASSERT_TRUE(LoadReference(kInterop + InteropRow(c.fixture).at("reference"), &reference, &error)) << error;
    EXPECT_TRUE(ShowsColours(written, reference.width, reference.height,
                             [&](int32_t x, int32_t y) { return Shown(reference, x, y); }));
    fs::remove(out);
  }
}
#endif

// A file with transparency: all four channels reach PNG and PAM; PPM keeps
// the colours and says once that the alpha is left out.
TEST_F(PcxHostTest, OpenKeepsTheAlphaWhereTheFormatHasIt) {
  const std::string fixture = "gm-rgba32-33x7.pcx";
  const Row row = InteropRow(fixture);
  HostImage colours, alpha;
  std::string error;
  ASSERT_TRUE(LoadReference(kInterop + row.at("reference"), &colours, &error)) << error;
  ASSERT_TRUE(LoadReference(kInterop + row.at("alpha_reference"), &alpha, &error)) << error;
  // The expected pixels, row by row with no filler, in the byte order of an RGB_ALPHA PAM. Alpha
  // has a reference image of its own, whose red value serves as the level.
  std::string rgba;
  for (int32_t y = 0; y < colours.height; ++y) {
    for (int32_t x = 0; x < colours.width; ++x) {
      const Rgb c = Shown(colours, x, y);
      rgba += {static_cast<char>(c.r), static_cast<char>(c.g), static_cast<char>(c.b),
               static_cast<char>(Shown(alpha, x, y).r)};
    }
  }
  ASSERT_NE(rgba.find('\0'), std::string::npos);  // some pixels clear, some not

  for (const char* output : {"a.pam", "-"}) {
    SCOPED_TRACE(output);
    const bool toStdout = std::string(output) == "-";
    const CommandRun run = Pcxhost("open " + Quote(kInterop + fixture) + " " + (toStdout ? "-" : Quote(Path(output))));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const std::string pam = toStdout ? run.out : Slurp(Path(output));
    // The whole output is compared, so the header must match to the letter and exactly 33 x 7 x 4
    // = 924 bytes must follow it.
    EXPECT_EQ(pam, "P7\nWIDTH 33\nHEIGHT 7\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n" + rgba);
  }
#if PCX_HAVE_PNG
  {
    const CommandRun run = Pcxhost("open " + Quote(kInterop + fixture) + " " + Quote(Path("a.png")));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    png_image image{};
    // libpng's simplified reader wants a zeroed structure with the version set before the first
    // call.
    image.version = PNG_IMAGE_VERSION;
    ASSERT_NE(png_image_begin_read_from_file(&image, Path("a.png").c_str()), 0);
    // This has to come before the format is set below. Until then it describes the file;
    // afterwards it is the format asked for, which has alpha whether the file does or not.
    EXPECT_NE(image.format & PNG_FORMAT_FLAG_ALPHA, 0u) << "the PNG has no alpha of its own";
    image.format = PNG_FORMAT_RGBA;
    // The size follows from the format, so it is worked out only after RGBA is chosen. A row
    // stride of 0 in the read below means packed rows, which matches the layout of rgba.
    std::string pixels(PNG_IMAGE_SIZE(image), '\0');
    ASSERT_NE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr), 0);
    EXPECT_EQ(pixels, rgba);
  }
#endif
  {
    const CommandRun run = Pcxhost("open " + Quote(kInterop + fixture) + " " + Quote(Path("a.ppm")));
    ASSERT_EQ(run.status, 0) << run.err;
    // Losing the alpha is a warning, not a failure: the status is 0 and the picture is written.
    // The colours must equal the colour reference, so they are not blended with the alpha.
    EXPECT_EQ(run.err,
              "pcxhost: warning: " + Path("a.ppm") + ": alpha channel dropped: PPM has none; use .png or .pam\n");
    HostImage ppm;
    ASSERT_TRUE(LoadReference(Path("a.ppm"), &ppm, &error)) << error;
    EXPECT_TRUE(
        ShowsColours(ppm, colours.width, colours.height, [&](int32_t x, int32_t y) { return Shown(colours, x, y); }));
  }
}

TEST_F(PcxHostTest, PngKeepsTheResolution) {
  // Pillow writes 100 dots per inch.
  const CommandRun run = Pcxhost("open " + Quote(kInterop + "pillow-idx8-33x7.pcx") + " " + Quote(Path("r.png")));
  ASSERT_EQ(run.status, 0) << run.err;
  HostImage png;
  std::string error;
  ASSERT_TRUE(LoadReference(Path("r.png"), &png, &error)) << error;
  EXPECT_EQ(png.mode, HostMode::Indexed);
  // Resolutions are 16.16 fixed point, so 100 dpi is 6553600. PNG stores whole pixels per metre,
  // 3937 for 100 dpi, which is 99.9998 dpi when turned back, so the exact match depends on
  // rounding when the file is read.
  EXPECT_EQ(png.resolutionX, 100 << 16);
  EXPECT_EQ(png.resolutionY, 100 << 16);
}

TEST_F(PcxHostTest, DamagedFilesOpenWithOneWarning) {
  for (const char* file : {"cut-idx8-100x60.pcx", "cut-rgb24-100x60.pcx", "empty-idx8-33x7.pcx",
                           "overrun-mono-77x24.pcx", "bplshort-mono-17x5.pcx"}) {
    SCOPED_TRACE(file);
    const std::string in = kDamaged + file;
    const CommandRun run = Pcxhost("open " + Quote(in) + " " + Quote(Path("d.png")));
    EXPECT_EQ(run.status, 0);
    // Comparing all of stderr also rules out a second warning. The status stays 0, so a script can
    // tell damage only from this text.
    EXPECT_EQ(run.err, "pcxhost: warning: " + in +
                           ": The file appears to be damaged or incomplete! It will be opened using the data that "
                           "could be read.\n");
    EXPECT_TRUE(fs::exists(Path("d.png")));
    fs::remove(Path("d.png"));
  }
}

// Palettes real writers leave open whole, also with --strict, and info says
// where the colours came from; lines short of the width are refused by it.
TEST_F(PcxHostTest, PalettesInTheWildAndStrict) {
  // The status is that of open --strict. Plain info must succeed on all of these files, also on
  // the one that --strict refuses.
  struct Case {
    const char* file;
    int status;
    std::vector<std::string> lines;  // of info
  };
  const std::string behind = kDamaged + "behind3-idx8-100x60.pcx";
  const std::string gray = kDamaged + "grayinfo-idx8-100x60.pcx";
  // A trailing palette is 769 bytes: a marker and 256 colours of three bytes. In the behind3 file
  // three more bytes follow it, so it starts 772 before the end, and the image data is what
  // remains between it and the 128-byte header. In the bplshort file a 17-pixel line of 1 bit
  // needs 3 bytes, but the header says 2.
  const Case cases[] = {
      {"behind3-idx8-100x60.pcx",
       0,
       {"colour mode: indexed",
        "encoded data: " + std::to_string(fs::file_size(behind) - 772 - 128) + " bytes from offset 128",
        "palette source: trailing block at offset " + std::to_string(fs::file_size(behind) - 772) +
            ", 256 colours, right behind the image, 3 bytes after it"}},
      {"grayinfo-idx8-100x60.pcx",
       0,
       {"palette info: 2 (its block holds colours)", "colour mode: indexed",
        "palette source: trailing block at offset " + std::to_string(fs::file_size(gray) - 769) + ", 256 colours"}},
      {"bplshort-mono-17x5.pcx", 1, {"bytes per line: 2", "colour mode: bitmap"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string in = kDamaged + c.file;
    CommandRun run = Pcxhost("open --strict " + Quote(in) + " " + Quote(Path("s.png")));
    EXPECT_EQ(run.status, c.status) << run.err;
    // A refused open must leave no output, not even a partial one.
    EXPECT_EQ(fs::exists(Path("s.png")), c.status == 0);
    if (c.status != 0) {
      EXPECT_NE(run.err.find("--strict"), std::string::npos) << run.err;
    }
    fs::remove(Path("s.png"));
    run = Pcxhost("info " + Quote(in));
    EXPECT_EQ(run.status, 0) << run.err;
    // The line breaks on both sides make this a match of whole lines, so "planes: 1" is not found
    // in "planes: 16". The first line of the output has no break before it and cannot be found
    // this way.
    for (const std::string& line : c.lines) EXPECT_NE(run.out.find("\n" + line + "\n"), std::string::npos) << run.out;
  }
}

TEST_F(PcxHostTest, FailuresAreOneLine) {
  struct Case {
    std::string in;
    std::string message;
  };
  // The first four fail on the contents of the file, and the message then carries the plug-in's
  // result code or names the real format. The last two cannot be read at all and give the system's
  // own error text.
  const Case cases[] = {
      {kDamaged + "png-renamed.pcx", "a PNG image, not a PCX file; pcxhost save makes a PCX file of it"},
      {kDamaged + "zeros-200.pcx", "not a readable PCX file (-30501)"},
      {kDamaged + "bpl-negative-rgb24-17x5.pcx", "not a readable PCX file (-30501)"},
      {kDamaged + "noplanes-mono-17x5.pcx", "a kind of image or request the plug-in does not handle (-30500)"},
      {Path("missing.pcx"), "No such file or directory"},
      {Path(""), "Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    for (const std::string& command : {std::string("open"), std::string("info")}) {
      // Only open takes an output path. The messages are the same for both commands.
      const CommandRun run =
          Pcxhost(command + " " + Quote(c.in) + (command == "open" ? " " + Quote(Path("never.png")) : ""));
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.err, "pcxhost: " + c.in + ": " + c.message + "\n");
      EXPECT_FALSE(fs::exists(Path("never.png")));
    }
  }
  // An output that cannot be written fails after the read, naming the output.
  const CommandRun run =
      Pcxhost("open " + Quote(kInterop + "netpbm-rgb24-17x5.pcx") + " " + Quote(Path("no/such/dir.png")));
  EXPECT_EQ(run.status, 1);
  // Only the start is fixed, since the rest is the reason for the failure. Counting line breaks
  // then checks that it is still one line.
  EXPECT_EQ(run.err.rfind("pcxhost: " + Path("no/such/dir.png") + ": ", 0), 0u) << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1);
  // A colour image has no PBM form.
  const CommandRun pbm = Pcxhost("open " + Quote(kInterop + "netpbm-rgb24-17x5.pcx") + " " + Quote(Path("c.pbm")));
  EXPECT_EQ(pbm.status, 1);
  EXPECT_EQ(std::count(pbm.err.begin(), pbm.err.end(), '\n'), 1) << pbm.err;
  EXPECT_EQ(pbm.err.rfind("pcxhost: " + Path("c.pbm") + ": ", 0), 0u) << pbm.err;
}

// The output is written beside the target as the rows come and takes its
// name only when whole: a failed open leaves what was there, and nothing else.
TEST_F(PcxHostTest, FailedOpenLeavesTheTargetAsItWas) {
  const std::string before = "what was there\n";
  const struct {
    std::string in, out;
  } cases[] = {
      {kDamaged + "zeros-200.pcx", "t.png"},           // refused at the header
      {kInterop + "netpbm-rgb24-17x5.pcx", "t.pbm"},   // refused by the output format
      {kInterop + "netpbm-idx8-100x60.pcx", "t.pgm"},  // colours that PGM cannot show
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in + " to " + c.out);
    // The stream is a temporary, closed at the end of this statement, so the old contents are on
    // disk before pcxhost starts.
    std::ofstream(Path(c.out), std::ios::binary) << before;
    const CommandRun run = Pcxhost("open " + Quote(c.in) + " " + Quote(Path(c.out)));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(Slurp(Path(c.out)), before);
    size_t files = 0;
    // A hidden file counts as 100, so one left behind shows in the number even if a visible file
    // is missing: two visible and one hidden give 102, not 3.
    for (const auto& entry : fs::directory_iterator(dir)) files += entry.path().filename().string()[0] == '.' ? 100 : 1;
    EXPECT_EQ(files, 3u) << "only the target, stdout and stderr";  // no temporary left
    // The next case uses another target name, so a file left here would raise its count to 4.
    fs::remove(Path(c.out));
  }
  // A good open replaces it.
  std::ofstream(Path("t.ppm"), std::ios::binary) << before;
  ASSERT_EQ(Pcxhost("open " + Quote(kInterop + "netpbm-rgb24-17x5.pcx") + " " + Quote(Path("t.ppm"))).status, 0);
  // rfind with position 0 tests only the start of the string. The old text did not begin this way,
  // so it has been replaced.
  EXPECT_EQ(Slurp(Path("t.ppm")).rfind("P6\n17 5\n255\n", 0), 0u);
}

TEST_F(PcxHostTest, UsageErrors) {
  const std::string in = Quote(kInterop + "netpbm-rgb24-17x5.pcx");
  // In order: no command, open with no paths, with no output and with one path too many, info with
  // no file, an unknown command, an output ending that no format has, and --module without its
  // path.
  for (const std::string& args :
       {std::string(""), std::string("open"), "open " + in, "open " + in + " a.png b.png", std::string("info"),
        std::string("unknown"), "open " + in + " " + Quote(Path("out.bmp")), std::string("--module")}) {
    SCOPED_TRACE(args);
    const CommandRun run = Pcxhost(args);
    // Status 2 is for a command line that makes no sense; 1 is for a request that was understood
    // but failed. The usage text goes to stderr, so stdout stays empty for whoever reads an image
    // from it.
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("usage: pcxhost"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

TEST_F(PcxHostTest, HelpExplainsEveryCommand) {
  const CommandRun run = Pcxhost("--help");
  // Help that was asked for goes to stdout with status 0, unlike the usage text after an error.
  EXPECT_EQ(run.status, 0);
  for (const char* word : {"open IN.pcx OUT", "info IN.pcx", "save", "about", "query", "--module PATH", ".png", ".pam",
                           ".ppm", ".pgm", ".pbm", "warning", "Exit status"}) {
    EXPECT_NE(run.out.find(word), std::string::npos) << word;
  }
}

TEST_F(PcxHostTest, ModuleOption) {
  const std::string in = Quote(kInterop + "netpbm-rgb24-17x5.pcx");
  const CommandRun good = Pcxhost("--module " + Quote(PCX_TEST_MODULE) + " open " + in + " " + Quote(Path("m.png")));
  EXPECT_EQ(good.status, 0) << good.err;
  const CommandRun bad = Pcxhost("--module " + Quote(Path("none.so")) + " open " + in + " " + Quote(Path("m.png")));
  // The command line is well formed, so a module that cannot be loaded gives 1 and a single line,
  // not the usage text and 2.
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(std::count(bad.err.begin(), bad.err.end(), '\n'), 1) << bad.err;
}

TEST_F(PcxHostTest, InfoSaysWhatThePluginMadeOfTheHeader) {
  struct Case {
    const char* file;
    std::vector<std::string> lines;
  };
  // Row strides are rounded up to an even number: 17 bytes become 18, and three channels of 18
  // give 54. The window holds both end points, so -3 to 29 is 33 pixels and 7 to 13 is 7 rows.
  const Case cases[] = {
      {"netpbm-idx8-17x5.pcx",
       {"version: 5", "encoding: 1 (run-length)", "bits per pixel: 8", "planes: 1", "bytes per line: 17",
        "colour mode: indexed", "bit depth: 8", "size: 17 x 5", "resolution: 17 x 5 dpi",
        "layout: indexed8 (8 bits, 1 plane, one byte a pixel)", "row stride: 18"}},
      {"gm-rgb24raw-17x5.pcx",
       {"encoding: 0 (plain bytes)", "bytes per line: 17", "colour mode: rgb", "row stride: 54", "channel stride: 18",
        "layout: rgb24 (8 bits in 3 planes, one plane a channel, planes placed by BytesPerLine)",
        "palette source: none (rgb)"}},
      {"netpbm-packed4-17x5.pcx",
       {"layout: packed4 (4 bits a pixel, split high nibble first)", "palette source: header, 16 colours"}},
      {"patched-planar4v3-33x7.pcx", {"version: 3", "palette source: fixed 16-colour table (Version 3), 16 colours"}},
      {"netpbm-planar2-17x5.pcx",
       {"layout: planar2 (1 bit in 2 planes, merged to a colour number a pixel)", "palette source: header, 4 colours"}},
      {"pillow-mono-17x5.pcx", {"version: 2", "colour mode: bitmap", "bit depth: 1", "palette source: none (bitmap)"}},
      {"patched-gray8-33x7.pcx", {"palette info: 2 (grayscale)", "colour mode: grayscale"}},
      {"netpbm-idx8org-33x7.pcx", {"window: -3 7 29 13", "size: 33 x 7"}},
      {"patched-idx8v4-33x7.pcx", {"palette source: header, 16 colours, shown by pixel values 0 to 15"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string in = kInterop + c.file;
    const CommandRun run = Pcxhost("info " + Quote(in));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // The file's name and size must be the first two lines. The lines searched for below come
    // after them and so have a line break in front.
    EXPECT_EQ(run.out.rfind("file: " + in + "\nfile size: " + std::to_string(fs::file_size(in)) + "\n", 0), 0u)
        << run.out;
    for (const std::string& line : c.lines) EXPECT_NE(run.out.find("\n" + line + "\n"), std::string::npos) << line;
  }
  // The trailing block's offset is the file's size less 769.
  const std::string in = kInterop + "netpbm-idx8-17x5.pcx";
  const CommandRun run = Pcxhost("info " + Quote(in));
  EXPECT_NE(run.out.find("palette source: trailing block at offset " + std::to_string(fs::file_size(in) - 769) +
                         ", 256 colours\n"),
            std::string::npos)
      << run.out;
}

// The bar is drawn on a terminal for a large image, and never into a pipe or
// for a small one.
TEST_F(PcxHostTest, ProgressBarOnlyOnATerminal) {
  PcxFile s;
  s.width = 4000;
  s.height = 3000;  // 12 MB of host rows
  s.trailing = true;
  // Every pixel has the value 7. At one byte a pixel this makes 4000 x 3000 = 12,000,000 bytes of
  // rows, against 6,000 for the small file below.
  const Bytes big = BuildPcx(s, std::vector<uint32_t>(static_cast<size_t>(s.width) * s.height, 7));
  {
    std::ofstream f(Path("big.pcx"), std::ios::binary);
    f.write(reinterpret_cast<const char*>(big.data()), static_cast<std::streamsize>(big.size()));
  }
  const std::string open = "\"$P\" open " + Quote(Path("big.pcx")) + " " + Quote(Path("big.pam"));
  const CommandRun piped = Shell(open);
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.err, "");

  // script runs the command on a pseudo-terminal and copies what appears there to its own stdout,
  // so the bar is found in out and not in err. With -e it returns the command's exit status. The
  // single quotes leave "$P" for the shell that script starts.
  const CommandRun onTerminal = Shell("script -qec " + Quote(open) + " /dev/null");
  EXPECT_EQ(onTerminal.status, 0) << onTerminal.err;
  EXPECT_NE(onTerminal.out.find("] 100%"), std::string::npos) << onTerminal.out;
  // Seeing the half-way mark as well shows that the bar moves during the work and is not just
  // drawn once at the end.
  EXPECT_NE(onTerminal.out.find(" 50%"), std::string::npos);

  const std::string small = "\"$P\" open " + Quote(kInterop + "netpbm-idx8-100x60.pcx") + " " + Quote(Path("s.pam"));
  const CommandRun smallOnTerminal = Shell("script -qec " + Quote(small) + " /dev/null");
  EXPECT_EQ(smallOnTerminal.status, 0);
  EXPECT_EQ(smallOnTerminal.out.find('%'), std::string::npos) << smallOnTerminal.out;
}

}  // namespace
