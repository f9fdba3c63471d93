// DCX files, the multi-page container of PCX pages: each page opened as a
// PCX file of its own, tables that cannot be used refused with their cause,
// other image types refused by name, and save --dcx read back by the
// independent readers that read DCX.
#include "Runner.h"

namespace {

const std::string kFixtures = PCX_FIXTURES;
const std::string kDcx = kFixtures + "/dcx/";
const std::string kRef = kFixtures + "/interop/ref/";
const std::string kSamples = PCX_SAMPLES;

class DcxTest : public ScratchTest {
 protected:
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      if (e.path().filename().string()[0] == '.') found.push_back(e.path().string());
    }
    return found;
  }
};

std::string Shell(const std::string& command) {
  std::string out;
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  return pclose(pipe) == 0 ? out : "failed: " + command;
}

// Page index (from 0) of a DCX file, or an image file, as a peer shows it: a P6
// file of its colours.
std::string PeerPpm(const std::string& tool, const std::string& file, int index = -1) {
  const std::string at = index < 0 ? file : file + "[" + std::to_string(index) + "]";
  if (tool == "im") return Shell("/usr/bin/convert '" + at + "' -depth 8 ppm:- 2>/dev/null");
  if (tool == "gm") return Shell("gm convert '" + at + "' -depth 8 ppm:- 2>/dev/null");
  return Shell(
      "/usr/bin/python3 -c \"import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1])\n"
      "if int(sys.argv[2]) >= 0: im.seek(int(sys.argv[2]))\nim = im.convert('RGB')\n"
      "sys.stdout.buffer.write(b'P6\\n%d %d\\n255\\n' % im.size + im.tobytes())\" '" +
      file + "' " + std::to_string(index) + " 2>/dev/null");
}

// Every page opens as the image it was made from, OUT-N for several pages
// and OUT for one; the fixtures are a peer's (full table) and the fixture
// tool's (a table of just the pages), with several layouts among the pages.
TEST_F(DcxTest, EveryPageOpensAsItsSource) {
  const struct {
    std::string file;
    std::vector<std::string> refs;
  } cases[] = {
      {"im-pages3.dcx", {"src-rgb-17x5.ppm", "src-c16-33x7.ppm", "src-gray-33x7.ppm"}},
      {"gm-page1.dcx", {"src-c8-17x5.ppm"}},
      {"tool-pages3.dcx", {"src-rgb-17x5.ppm", "src-c4-17x5.ppm", "src-bw-33x7.ppm"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    fs::remove_all(Path("out"));
    fs::create_directories(Path("out"));
    const Outcome run = RunPcxhost({"open", kDcx + c.file, Path("out/page.ppm")});
    EXPECT_TRUE(run.Exited(0)) << run.err;
    EXPECT_EQ(run.err, "");
    std::set<std::string> expected;
    for (size_t i = 0; i < c.refs.size(); ++i) {
      const std::string name = c.refs.size() == 1 ? "page.ppm" : "page-" + std::to_string(i + 1) + ".ppm";
      expected.insert(name);
      EXPECT_EQ(Slurp(Path("out/" + name)), Slurp(kRef + c.refs[i])) << name;
    }
    EXPECT_EQ(Entries("out"), expected);
  }
}

// --page N writes that page alone to OUT; standard input may be DCX; a
// batch names its outputs NAME-N.
TEST_F(DcxTest, PagesChosenPipedAndInBatches) {
  const std::string file = kDcx + "im-pages3.dcx";
  Outcome run = RunPcxhost({"open", file, Path("two.ppm"), "--page", "2"});
  EXPECT_TRUE(run.Exited(0)) << run.err;
  EXPECT_EQ(Slurp(Path("two.ppm")), Slurp(kRef + "src-c16-33x7.ppm"));
  EXPECT_EQ(Entries(), (std::set<std::string>{"two.ppm"}));

  RunOptions piped;
  piped.input = Slurp(file);
  run = RunPcxhost({"open", "-", "-", "--page", "3", "--to", "ppm"}, piped);
  EXPECT_TRUE(run.Exited(0)) << run.err;
  EXPECT_EQ(run.out, Slurp(kRef + "src-gray-33x7.ppm"));
  run = RunPcxhost({"open", "-", Path("piped.ppm")}, piped);
  EXPECT_TRUE(run.Exited(0)) << run.err;
  EXPECT_EQ(Slurp(Path("piped-1.ppm")), Slurp(kRef + "src-rgb-17x5.ppm"));

  const struct {
    std::vector<std::string> args;
    std::string input, err;
  } refused[] = {
      {{"open", file, Path("x.ppm"), "--page", "4"}, "", file + ": has 3 pages; there is no page 4"},
      {{"open", "-", "-"},
       piped.input,
       "standard input: has 3 pages and standard output takes one; --page N chooses it; nothing was written"},
      {{"open", kSamples + "/rgb24.pcx", Path("x.ppm"), "--page", "2"},
       "",
       kSamples + "/rgb24.pcx: is a PCX file, one page; there is no page 2"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.err);
    RunOptions o;
    o.input = c.input;
    run = RunPcxhost(c.args, o);
    EXPECT_TRUE(run.Exited(1));
    EXPECT_EQ(run.err, "pcxhost: " + c.err + "\n");
    EXPECT_FALSE(fs::exists(Path("x.ppm")));
  }

  run = RunPcxhost({"open", file, kDcx + "gm-page1.dcx", kSamples + "/mono.pcx", "--out-dir", Path("out"), "-j", "2"});
  EXPECT_TRUE(run.Exited(0)) << run.err;
  EXPECT_EQ(Entries("out"), (std::set<std::string>{"im-pages3-1.png", "im-pages3-2.png", "im-pages3-3.png",
                                                   "gm-page1.png", "mono.png"}));
  run = RunPcxhost({"open", file, "--out-dir", Path("one"), "--page", "1", "--to", "ppm"});
  EXPECT_TRUE(run.Exited(0)) << run.err;
  EXPECT_EQ(Slurp(Path("one/im-pages3.ppm")), Slurp(kRef + "src-rgb-17x5.ppm"));
}

// A table that cannot be used: one line naming the cause, from open and
// info alike, and nothing written.
TEST_F(DcxTest, DamagedTablesAreRefusedWithTheirCause) {
  const struct {
    std::string file, cause;
  } cases[] = {
      {"table-outside.dcx", "DCX page 2's offset 6546 is past the end of the file (6446 bytes)"},
      {"table-backwards.dcx", "DCX page 3's offset 4101 goes back, to or before the page before it"},
      {"table-into-table.dcx", "DCX page 1's offset 8 points into the page table"},
      {"table-empty.dcx", "DCX file without pages: its page table is empty"},
      {"table-cut-table.dcx", "DCX page table cut short: the file ends in entry 3"},
      {"table-no-end.dcx", "DCX page table without its ending 0 in 1024 entries"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string in = kDcx + c.file;
    Outcome run = RunPcxhost({"open", in, Path("out.png")});
    EXPECT_TRUE(run.Exited(1));
    EXPECT_EQ(run.err, "pcxhost: " + in + ": " + c.cause + "\n");
    EXPECT_EQ(Entries(), std::set<std::string>{});
    run = RunPcxhost({"info", in});
    EXPECT_TRUE(run.Exited(1));
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "pcxhost: " + in + ": " + c.cause + "\n");
    RunOptions piped;
    piped.input = Slurp(in);
    run = RunPcxhost({"open", "-", Path("out.png")}, piped);
    EXPECT_TRUE(run.Exited(1));
    EXPECT_EQ(run.err, "pcxhost: standard input: " + c.cause + "\n");
  }
}

// A damaged page gets its warning, naming the page, and the other pages
// open; with --strict only that page fails. A page that is not PCX fails
// alone.
TEST_F(DcxTest, ADamagedPageIsNamed) {
  const std::string cut = kDcx + "page-cut.dcx";
  const std::string warning =
      ": The file appears to be damaged or incomplete! It will be opened using the data that could be read.";
  Outcome run = RunPcxhost({"open", cut, Path("p.ppm")});
  EXPECT_TRUE(run.Exited(0));
  EXPECT_EQ(run.err, "pcxhost: warning: " + cut + " page 2" + warning + "\n");
  EXPECT_EQ(Entries(), (std::set<std::string>{"p-1.ppm", "p-2.ppm", "p-3.ppm"}));
  EXPECT_EQ(Slurp(Path("p-3.ppm")), Slurp(kRef + "src-gray-33x7.ppm"));
  fs::remove(Path("p-2.ppm"));
  run = RunPcxhost({"open", cut, Path("s.ppm"), "--strict"});
  EXPECT_TRUE(run.Exited(1));
  EXPECT_EQ(run.err, "pcxhost: " + cut + " page 2" + warning + " (--strict: nothing was written)\n");
  EXPECT_EQ(Entries(), (std::set<std::string>{"p-1.ppm", "p-3.ppm", "s-1.ppm", "s-3.ppm"}));

  const std::string notPcx = kDcx + "page-not-pcx.dcx";
  run = RunPcxhost({"open", notPcx, Path("n.ppm")});
  EXPECT_TRUE(run.Exited(1));
  EXPECT_EQ(run.err, "pcxhost: " + notPcx + " page 2: not a readable PCX file (-30501)\n");
  EXPECT_EQ(Slurp(Path("n-1.ppm")), Slurp(kRef + "src-rgb-17x5.ppm"));
  EXPECT_EQ(Slurp(Path("n-3.ppm")), Slurp(kRef + "src-bw-33x7.ppm"));
  EXPECT_FALSE(fs::exists(Path("n-2.ppm")));
}

// info: the page count, then each page's fields; as JSON a pages array of
// the objects a PCX file gets, with the page's place instead of a file's.
TEST_F(DcxTest, InfoDescribesEveryPage) {
  const std::string file = kDcx + "tool-pages3.dcx";
  Outcome run = RunPcxhost({"info", file});
  EXPECT_TRUE(run.Exited(0)) << run.err;
  const std::string single = RunPcxhost({"info", kFixtures + "/interop/netpbm-planar4-17x5.pcx"}).out;
  // Page 2 is that file: its fields after its file and size lines are the page's.
  const std::string fields = single.substr(single.find("manufacturer:"));
  EXPECT_NE(run.out.find("\npage: 2\npage offset: 1002\npage size: 185\n" + fields), std::string::npos) << run.out;
  EXPECT_EQ(run.out.rfind("file: " + file + "\nfile size: 1353\nformat: DCX\npage count: 3\n\npage: 1\n", 0), 0u);

  Spill(Path("check.py"),
        "import json, sys\n"
        "for o in json.load(sys.stdin):\n"
        "    print(o['file'].rsplit('/', 1)[-1], o.get('format'), o.get('page_count'), 'error' in o)\n"
        "    for p in o.get('pages', []):\n"
        "        print(' ', p['page'], p['page_offset'], p.get('colour_mode'), p.get('error'))\n");
  run = RunPcxhost({"info", "--json", file, kDcx + "page-not-pcx.dcx", kDcx + "table-empty.dcx"});
  EXPECT_TRUE(run.Exited(1));
  Spill(Path("info.json"), run.out);
  EXPECT_EQ(Shell("/usr/bin/python3 " + Path("check.py") + " < " + Path("info.json")),
            "tool-pages3.dcx DCX 3 False\n"
            "  1 20 indexed None\n  2 1002 indexed None\n  3 1187 bitmap None\n"
            "page-not-pcx.dcx DCX 3 True\n"
            "  1 20 indexed None\n  2 1002 None not a readable PCX file (-30501)\n  3 1202 bitmap None\n"
            "table-empty.dcx None None True\n")
      << run.out;
}

// Other images given to open or info: a line naming what the file is, and
// save for the types save reads.
TEST_F(DcxTest, OtherImagesAreRefusedByName) {
  const std::string save = "; pcxhost save makes a PCX file of it";
  const struct {
    std::string file, what;
  } cases[] = {
      {"image.png", "a PNG image, not a PCX file" + save},
      {"image.ppm", "a netpbm image (PPM), not a PCX file" + save},
      {"image.pgm", "a netpbm image (PGM), not a PCX file" + save},
      {"image.pbm", "a netpbm image (PBM), not a PCX file" + save},
      {"image.pam", "a netpbm image (PAM), not a PCX file" + save},
      {"image.jpg", "a JPEG image, not a PCX file"},
      {"image.gif", "a GIF image, not a PCX file"},
      {"image.bmp", "a BMP image, not a PCX file"},
      {"image-le.tif", "a TIFF image, not a PCX file"},
      {"image-be.tif", "a TIFF image, not a PCX file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string in = kFixtures + "/notpcx/" + c.file;
    for (const std::string command : {"open", "info"}) {
      std::vector<std::string> args = {command, in};
      if (command == "open") args.push_back(Path("out.png"));
      const Outcome run = RunPcxhost(args);
      EXPECT_TRUE(run.Exited(1));
      EXPECT_EQ(run.err, "pcxhost: " + in + ": " + c.what + "\n");
      EXPECT_EQ(run.out, "");
    }
    RunOptions piped;
    piped.input = Slurp(in);
    const Outcome run = RunPcxhost({"open", "-", Path("out.png")}, piped);
    EXPECT_EQ(run.err, "pcxhost: standard input: " + c.what + "\n");
    EXPECT_EQ(Entries(), std::set<std::string>{});
  }
}

// save --dcx: one DCX file whose pages are the PCX files save writes of
// each input, read back page by page by every peer that reads DCX as that
// peer reads the page alone.
TEST_F(DcxTest, SavedDcxIsReadByThePeers) {
  const std::vector<std::string> inputs = {kSamples + "/save-rgb.png", kSamples + "/save-gray.png",
                                           kSamples + "/save-palette16.png", kSamples + "/save-bitmap.png"};
  std::vector<std::string> args = {"save"};
  args.insert(args.end(), inputs.begin(), inputs.end());
  args.insert(args.end(), {"--dcx", Path("all.dcx")});
  const Outcome run = RunPcxhost(args);
  ASSERT_TRUE(run.Exited(0)) << run.err;
  const std::string dcx = Slurp(Path("all.dcx"));
  EXPECT_NE(run.err.find("pcxhost: " + Path("all.dcx") + ": saved 4 pages as DCX, " + std::to_string(dcx.size()) +
                         " bytes\n"),
            std::string::npos)
      << run.err;
  // The full table, then each page as save writes it alone.
  std::string pages;
  std::vector<std::string> alone;
  for (size_t i = 0; i < inputs.size(); ++i) {
    alone.push_back(Path("alone-" + std::to_string(i + 1) + ".pcx"));
    ASSERT_TRUE(RunPcxhost({"save", inputs[i], alone.back()}).Exited(0));
    pages += Slurp(alone.back());
  }
  ASSERT_EQ(dcx.size(), 4100 + pages.size());
  EXPECT_EQ(dcx.substr(4100), pages);
  int checked = 0;
  for (const std::string tool : {"im", "gm", "pillow"}) {
    for (size_t i = 0; i < inputs.size(); ++i) {
      SCOPED_TRACE(tool + " page " + std::to_string(i + 1));
      const std::string page = Slurp(alone[i]);
      // Pillow reads an 8-bit one-plane page's pixels from offset 128 of the
      // whole file, and fails on it in every DCX file but one whose page
      // starts at 0.
      if (tool == "pillow" && page[3] == 8 && page[65] == 1) continue;
      const std::string want = PeerPpm(tool, alone[i]);
      // A page the peer cannot read alone says nothing about the container.
      if (want.rfind("P6\n", 0) != 0) continue;
      ++checked;
      EXPECT_TRUE(PeerPpm(tool, Path("all.dcx"), static_cast<int>(i)) == want);
    }
  }
  // The skips above leave most pages checked: two peers read all four.
  EXPECT_GE(checked, 9);
  // And pcxhost reads it back: the same pages, standard output too.
  RunOptions piped;
  piped.input = dcx;
  const Outcome back = RunPcxhost({"open", "-", "-", "--page", "3", "--to", "ppm"}, piped);
  EXPECT_TRUE(back.Exited(0)) << back.err;
  EXPECT_EQ(back.out, PeerPpm("pillow", inputs[2]));
  const Outcome streamed = RunPcxhost({"save", inputs[0], inputs[1], "--dcx", "-", "-q"});
  EXPECT_TRUE(streamed.Exited(0)) << streamed.err;
  EXPECT_EQ(streamed.out.substr(4100), pages.substr(0, streamed.out.size() - 4100));
}

// What save --dcx refuses, and that a failure or a signal leaves the
// target as it was and no temporary file.
TEST_F(DcxTest, SavedDcxFailsWhole) {
  const std::string rgb = kSamples + "/save-rgb.png";
  const std::string target = Path("out.dcx");
  Spill(Path("bad.png"), "not an image");
  std::vector<std::string> tooMany = {"save"};
  for (int i = 0; i < 1024; ++i) tooMany.push_back(rgb);
  tooMany.insert(tooMany.end(), {"--dcx", target});
  const struct {
    std::vector<std::string> args;
    int status;
    std::string line;
  } cases[] = {
      {tooMany, 2, "pcxhost: a DCX file holds at most 1023 pages, not 1024\n"},
      {{"save", rgb, Path("bad.png"), "--dcx", target},
       1,
       "pcxhost: " + Path("bad.png") + ": not a PNG or netpbm image\n"},
      {{"save", rgb, target, "--dcx", target},
       1,
       "pcxhost: " + target + ": is one of the inputs; nothing was written\n"},
      {{"save", rgb, "--dcx", target, "--out-dir", Path("d")},
       2,
       "pcxhost: --dcx and --out-dir each name where every page goes\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Spill(target, "what was there");
    const Outcome run = RunPcxhost(c.args);
    EXPECT_TRUE(run.Exited(c.status)) << run.Status();
    EXPECT_NE(run.err.find(c.line), std::string::npos) << run.err;
    EXPECT_EQ(Slurp(target), "what was there");
    EXPECT_EQ(Entries(), (std::set<std::string>{"bad.png", "out.dcx"}));
  }
  // The write that passes a file-size limit raises SIGXFSZ mid-file.
  const std::string line = "ulimit -f 8; \"" + std::string(PCXHOST) + "\" save -q " + rgb + " " + rgb + " " + rgb +
                           " --dcx " + target + "; echo $?";
  EXPECT_EQ(Shell(line), std::to_string(128 + SIGXFSZ) + "\n");
  EXPECT_EQ(Slurp(target), "what was there");
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

}  // namespace
