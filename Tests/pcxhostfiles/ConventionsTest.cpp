// The conventions of pcxhost's command line that netpbm and ImageMagick
// users expect: '-' for standard input and output, --to, batches into a
// folder, info for many files and as JSON, help, usage errors that name the
// word, status lines on standard error, -q, --strict, memory taken only as
// pixels arrive.
#include <algorithm>

#include "Runner.h"

namespace {

const std::string kSamples = PCX_SAMPLES;
const std::string kDamaged = std::string(PCX_FIXTURES) + "/damaged/cut-idx8-100x60.pcx";

class ConventionsTest : public ScratchTest {};

// Standard input from a pipe and standard output give the bytes a file gives.
TEST_F(ConventionsTest, StandardStreamsCarryWhatFilesCarry) {
  const struct {
    std::string command, input, fileOut;
    std::vector<std::string> extra;
  } cases[] = {
      {"open", kSamples + "/rgb24.pcx", "a.png", {"--to", "png"}},
      {"open", kSamples + "/mono.pcx", "a.pam", {}},
      {"open", kSamples + "/packed4.pcx", "a.ppm", {"--to", "ppm"}},
      {"save", kSamples + "/save-palette16.png", "a.pcx", {}},
      {"save", kSamples + "/save-rgb.png", "b.pcx", {"--mode", "grayscale"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.input);
    std::vector<std::string> file = {c.command, c.input, Path(c.fileOut)};
    file.insert(file.end(), c.extra.begin(), c.extra.end());
    ASSERT_TRUE(RunPcxhost(file).Exited(0));
    const std::string expected = Slurp(Path(c.fileOut));
    std::vector<std::string> piped = {c.command, "-", "-"};
    piped.insert(piped.end(), c.extra.begin(), c.extra.end());
    RunOptions fromPipe;
    fromPipe.input = Slurp(c.input);
    const Outcome run = RunPcxhost(piped, fromPipe);
    EXPECT_TRUE(run.Exited(0)) << run.err;
    EXPECT_TRUE(run.out == expected) << run.out.size() << " bytes, not " << expected.size();
    // A redirected file, which can seek, the same.
    RunOptions redirected;
    redirected.inputFile = c.input;
    EXPECT_TRUE(RunPcxhost(piped, redirected).out == expected);
  }
  // info of standard input says what info of the file says, but its name.
  RunOptions in;
  in.input = Slurp(kSamples + "/idx8.pcx");
  const Outcome piped = RunPcxhost({"info", "-"}, in);
  const Outcome named = RunPcxhost({"info", kSamples + "/idx8.pcx"});
  ASSERT_TRUE(piped.Exited(0)) << piped.err;
  EXPECT_EQ(piped.out.substr(0, piped.out.find('\n')), "file: standard input");
  EXPECT_EQ(piped.out.substr(piped.out.find('\n')), named.out.substr(named.out.find('\n')));
}

// A folder of files, one broken in the middle: the others are converted
// exactly as single runs convert them, the broken one is named, and the
// run says so in its status and summary.
TEST_F(ConventionsTest, ABatchGoesOnPastABrokenFile) {
  const std::vector<std::string> pcx = {"gray8", "idx8", "mono", "packed2", "packed4", "planar3", "rgb24", "planar4"};
  std::vector<std::string> inputs;
  fs::create_directories(Path("in"));
  for (size_t i = 0; i < pcx.size(); ++i) {
    if (i == 4) {
      Spill(Path("in/broken.pcx"), "not a PCX file at all");
      inputs.push_back(Path("in/broken.pcx"));
    }
    fs::copy_file(kSamples + "/" + pcx[i] + ".pcx", Path("in/" + pcx[i] + ".pcx"));
    inputs.push_back(Path("in/" + pcx[i] + ".pcx"));
  }
  for (const std::string jobs : {"1", "3"}) {
    SCOPED_TRACE("jobs " + jobs);
    fs::remove_all(Path("out"));
    std::vector<std::string> args = {"open"};
    args.insert(args.end(), inputs.begin(), inputs.end());
    args.insert(args.end(), {"--out-dir", Path("out"), "-j", jobs});
    const Outcome run = RunPcxhost(args);
    EXPECT_TRUE(run.Exited(1)) << run.Status();
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("pcxhost: " + Path("in/broken.pcx") + ": not a readable PCX file (-30501)\n"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("pcxhost: 8 converted, 1 failed\n"), std::string::npos) << run.err;
    EXPECT_EQ(Entries("out").size(), pcx.size());
    for (const std::string& name : pcx) {
      ASSERT_TRUE(RunPcxhost({"open", Path("in/" + name + ".pcx"), Path("single.png")}).Exited(0));
      EXPECT_TRUE(Slurp(Path("out/" + name + ".png")) == Slurp(Path("single.png"))) << name;
    }
  }
  // save the other way, into PCX files.
  const Outcome saved = RunPcxhost({"save", kSamples + "/save-rgb.png", Path("in/broken.pcx"),
                                    kSamples + "/save-gray.png", "--out-dir", Path("pcx"), "--mode", "indexed"});
  EXPECT_TRUE(saved.Exited(1)) << saved.err;
  EXPECT_NE(saved.err.find("pcxhost: 2 saved, 1 failed\n"), std::string::npos) << saved.err;
  ASSERT_TRUE(RunPcxhost({"save", kSamples + "/save-gray.png", Path("single.pcx"), "--mode", "indexed"}).Exited(0));
  EXPECT_TRUE(Slurp(Path("pcx/save-gray.pcx")) == Slurp(Path("single.pcx")));
  EXPECT_EQ(Entries("pcx"), (std::set<std::string>{"save-gray.pcx", "save-rgb.pcx"}));
}

// The plain info's value of key.
std::string Field(const std::string& info, const std::string& key) {
  const size_t at = info.find("\n" + key + ": ");
  if (at == std::string::npos) return "?";
  const size_t from = at + key.size() + 3;
  return info.substr(from, info.find('\n', from) - from);
}

// On a terminal a batch draws a bar that counts files; into a pipe, none.
TEST_F(ConventionsTest, ABatchShowsItsProgressOnATerminal) {
  std::string line = "'" + std::string(PCXHOST) + "' open";
  for (int i = 0; i < 40; ++i) {
    fs::copy_file(kSamples + "/rgb24.pcx", Path("f" + std::to_string(i) + ".pcx"));
    line += " '" + Path("f" + std::to_string(i) + ".pcx") + "'";
  }
  line += " --out-dir '" + Path("out") + "' -j 2";
  std::FILE* terminal = popen(("script -qec \"" + line + "\" /dev/null").c_str(), "r");
  std::string seen;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, terminal) != nullptr) seen += buffer;
  EXPECT_EQ(pclose(terminal), 0);
  EXPECT_NE(seen.find("converted ["), std::string::npos) << seen;
  EXPECT_NE(seen.find("] 100%"), std::string::npos) << seen;
  EXPECT_NE(seen.find("40 converted, 0 failed"), std::string::npos) << seen;
  const Outcome piped = RunPcxhost({"open", Path("f0.pcx"), Path("f1.pcx"), "--out-dir", Path("piped")});
  EXPECT_EQ(piped.err, "pcxhost: 2 converted, 0 failed\n");
}

// One JSON value a run, read back by a JSON parser: the fields plain info
// prints, as numbers and strings, and an error member for a file not PCX.
TEST_F(ConventionsTest, InfoAsJsonReadsBack) {
  Spill(Path("check.py"),
        "import json, sys\n"
        "for f in json.load(sys.stdin):\n"
        "    if 'error' in f:\n"
        "        print(sorted(f), f['error'])\n"
        "    else:\n"
        "        print('%d x %d|%s|%d|%d|%g x %g dpi|%d|%d|%s' % (f['size'][0], f['size'][1], f['colour_mode'],\n"
        "              f['bits_per_pixel'], f['planes'], f['resolution'][0], f['resolution'][1], f['file_size'],\n"
        "              len(f['header_colours']), f['palette_source']))\n");
  Spill(Path("bad.pcx"), "not PCX");
  const std::vector<std::string> files = {kSamples + "/rgb24.pcx", Path("bad.pcx"), kSamples + "/idx8.pcx"};
  std::vector<std::string> args = {"info", "--json"};
  args.insert(args.end(), files.begin(), files.end());
  const Outcome run = RunPcxhost(args);
  EXPECT_TRUE(run.Exited(1));
  EXPECT_EQ(run.err, "pcxhost: " + Path("bad.pcx") + ": not a readable PCX file (-30501)\n");
  Spill(Path("info.json"), run.out);
  std::FILE* parsed = popen(("/usr/bin/python3 " + Path("check.py") + " < " + Path("info.json")).c_str(), "r");
  std::string text;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, parsed) != nullptr) text += buffer;
  EXPECT_EQ(pclose(parsed), 0) << run.out;
  std::string expected;
  for (const std::string& file : files) {
    const std::string info = RunPcxhost({"info", file}).out;
    if (info.empty()) {
      expected += "['error', 'file'] not a readable PCX file (-30501)\n";
      continue;
    }
    expected += Field(info, "size") + "|" + Field(info, "colour mode") + "|" + Field(info, "bits per pixel") + "|" +
                Field(info, "planes") + "|" + Field(info, "resolution") + "|" + Field(info, "file size") + "|16|" +
                Field(info, "palette source") + "\n";
  }
  EXPECT_EQ(text, expected);
  // Plain info on a file that is not PCX: the one error line, no fields.
  const Outcome bad = RunPcxhost({"info", Path("bad.pcx")});
  EXPECT_TRUE(bad.Exited(1));
  EXPECT_EQ(bad.out, "");
  // One file: one object, not an array.
  EXPECT_EQ(RunPcxhost({"info", "--json", files[0]}).out.rfind("{\"file\": ", 0), 0u);
}

// A usage error names the word first, then the usage; exit 2, nothing on
// standard output.
TEST_F(ConventionsTest, UsageErrorsNameTheWord) {
  const std::string in = kSamples + "/rgb24.pcx";
  const struct {
    std::vector<std::string> args;
    std::string first;
    std::string usage;
  } cases[] = {
      {{"opne", in, "x.png"}, "pcxhost: unknown command opne", "usage: pcxhost [--module PATH]"},
      {{"--bogus", "open"}, "pcxhost: unknown option --bogus", "usage: pcxhost [--module PATH]"},
      {{"open", in, "x.png", "--mdoe", "rgb"}, "pcxhost: unknown option --mdoe", "usage: pcxhost open"},
      {{"save", in, "x.pcx", "--mode", "cmyk"},
       "pcxhost: unknown mode cmyk (auto, bitmap, grayscale, indexed or rgb)",
       "usage: pcxhost save"},
      {{"open", in, "-", "--to", "tiff"},
       "pcxhost: unknown output type tiff (png, pam, ppm, pgm or pbm)",
       "usage: pcxhost open"},
      {{"info", "--jsn", in}, "pcxhost: unknown option --jsn", "usage: pcxhost info"},
      {{"open", in}, "pcxhost: open needs IN and OUT", "usage: pcxhost open"},
      {{"help", "opne"}, "pcxhost: unknown command opne", "usage: pcxhost [--module PATH]"},
      {{}, "usage: pcxhost [--module PATH]", "usage: pcxhost [--module PATH]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    const Outcome run = RunPcxhost(c.args);
    EXPECT_TRUE(run.Exited(2)) << run.Status();
    EXPECT_EQ(run.err.rfind(c.first, 0), 0u) << run.err;
    EXPECT_EQ(run.err.find(c.usage), run.err.find("usage:")) << "the word first, then the usage";
    EXPECT_NE(run.err.find(c.usage), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

// help COMMAND and COMMAND --help print the command's own help; the version.
TEST_F(ConventionsTest, EachCommandHasItsOwnHelp) {
  for (const std::string command : {"open", "save", "info", "about", "query", "version"}) {
    SCOPED_TRACE(command);
    const Outcome help = RunPcxhost({"help", command});
    const Outcome flag = RunPcxhost({command, "--help"});
    EXPECT_TRUE(help.Exited(0));
    EXPECT_EQ(help.out, flag.out);
    EXPECT_EQ(help.out.rfind("usage: pcxhost " + command, 0), 0u) << help.out;
  }
  EXPECT_NE(RunPcxhost({"help", "open"}).out.find("--out-dir"), std::string::npos);
  EXPECT_NE(RunPcxhost({"help", "save"}).out.find("--force"), std::string::npos);
  const Outcome general = RunPcxhost({"--help"});
  for (const char* word :
       {"--out-dir", "--to", "--strict", "--quiet", "--verbose", "--no-clobber", "for f in", "128 + N", "Examples:"}) {
    EXPECT_NE(general.out.find(word), std::string::npos) << word;
  }
  EXPECT_EQ(RunPcxhost({"version"}).out, RunPcxhost({"--version"}).out);
  // help's own, however asked for.
  const Outcome helpHelp = RunPcxhost({"help", "help"});
  EXPECT_EQ(helpHelp.out.rfind("usage: pcxhost help", 0), 0u) << helpHelp.out;
  for (const std::vector<std::string>& args : {std::vector<std::string>{"help", "--help"}, {"help", "-h"}}) {
    const Outcome run = RunPcxhost(args);
    EXPECT_TRUE(run.Exited(0)) << args[1] << ": " << run.err;
    EXPECT_EQ(run.out, helpHelp.out) << args[1];
  }
}

// Status lines and warnings on standard error, -q silencing them, -v
// adding timings, --strict making a damaged file a failure.
TEST_F(ConventionsTest, WhatIsSaidAndWhere) {
  const std::string png = kSamples + "/save-rgb.png";
  Outcome run = RunPcxhost({"save", png, Path("a.pcx")});
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err.rfind("pcxhost: " + Path("a.pcx") + ": saved ", 0), 0u) << run.err;
  run = RunPcxhost({"save", "-q", png, Path("a.pcx")});
  EXPECT_TRUE(run.Exited(0));
  EXPECT_EQ(run.err, "");
  run = RunPcxhost({"-v", "save", png, Path("a.pcx")});
  EXPECT_NE(run.err.find(" ms\n"), std::string::npos) << run.err;

  run = RunPcxhost({"open", kDamaged, Path("d.png")});
  EXPECT_TRUE(run.Exited(0));
  EXPECT_EQ(run.err.rfind("pcxhost: warning: " + kDamaged + ": ", 0), 0u) << run.err;
  run = RunPcxhost({"open", "--quiet", kDamaged, Path("q.png")});
  EXPECT_TRUE(run.Exited(0));
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(Slurp(Path("q.png")) == Slurp(Path("d.png")));
  for (const std::string out : {"strict.png", "-"}) {
    SCOPED_TRACE(out);
    if (out != "-") Spill(Path(out), "old");
    run = RunPcxhost({"open", "--strict", kDamaged, out == "-" ? out : Path(out)});
    EXPECT_TRUE(run.Exited(1));
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_NE(run.err.find("--strict"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
    if (out != "-") {
      EXPECT_EQ(Slurp(Path(out)), "old");
    }
  }
}

// A header that promises a huge image over a few bytes: refused from the
// header, or failing once the bytes run out, never first taking the memory
// its numbers ask for.
TEST_F(ConventionsTest, MemoryIsTakenAsPixelsArrive) {
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::string input;
    const char* said;
  } cases[] = {
      {"a PPM header refused by its size",
       {"save", "-", Path("o.pcx")},
       "P6\n32767 32767\n255\n",
       "more than a PCX file can hold"},
      {"a PGM header over a pipe",
       {"save", "-", Path("o.pcx")},
       "P5\n30000 30000\n255\n" + std::string(1000, 'x'),
       "truncated"},
      {"the same converted", {"save", "-", Path("o.pcx"), "--mode", "rgb"}, "P5\n30000 30000\n255\n", "truncated"},
      {"plain PGM", {"save", "-", Path("o.pcx")}, "P2\n30000 30000\n255\n1 2 3\n", "truncated"},
  };
  // And PNG, whose data is compressed: 68 bytes promising 30000 x 30000.
  const std::string png = Path("huge.png");
  ASSERT_EQ(std::system(
                ("/usr/bin/python3 -c \"import struct, zlib, sys\n"
                 "def chunk(t, d): return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d))\n"
                 "open(sys.argv[1], 'wb').write(b'\\x89PNG\\r\\n\\x1a\\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', "
                 "30000, 30000, 8, 0, 0, 0, 0)) + chunk(b'IDAT', zlib.compress(bytes(10))) + chunk(b'IEND', b''))\" " +
                 png)
                    .c_str()),
            0);
  for (const std::string& from : {std::string("file"), std::string("pipe")}) {
    SCOPED_TRACE("PNG from a " + from);
    RunOptions o;
    if (from == "pipe") o.input = Slurp(png);
    const Outcome run = RunPcxhost({"save", from == "pipe" ? "-" : png, Path("o.pcx")}, o);
    EXPECT_TRUE(run.Exited(1)) << run.Status() << run.err;
    EXPECT_LT(run.maxResidentKb, 200 * 1024) << "the header asks for 900 MB";
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunOptions o;
    o.input = c.input;
    const Outcome run = RunPcxhost(c.args, o);
    EXPECT_TRUE(run.Exited(1)) << run.Status() << run.err;
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    EXPECT_LT(run.maxResidentKb, 200 * 1024) << "the header asks for 900 MB";
    EXPECT_FALSE(fs::exists(Path("o.pcx")));
  }
}

// Inputs that never end: one that does not start as an image pcxhost reads
// is refused at its first bytes, from a pipe, a redirected device or a
// device named; one that does is read no further than any file can need.
TEST_F(ConventionsTest, EndlessInputsAreRefusedAtTheirFirstBytes) {
  const struct {
    std::vector<std::string> args;
    bool fromZero;  // standard input from /dev/zero
    std::string said;
  } cases[] = {
      {{"open", "-", Path("x.png")}, true, "standard input: not a readable PCX file (-30501)"},
      {{"open", "/dev/zero", Path("x.pam")}, false, "/dev/zero: not a readable PCX file (-30501)"},
      {{"info", "-"}, true, "standard input: not a readable PCX file (-30501)"},
      {{"info", "/dev/zero"}, false, "/dev/zero: not a readable PCX file (-30501)"},
      {{"save", "-", Path("x.pcx")}, true, "standard input: not a PNG or netpbm image"},
      {{"save", "/dev/zero", Path("x.pcx")}, false, "/dev/zero: not a PNG or netpbm image"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    RunOptions o;
    if (c.fromZero) o.inputFile = "/dev/zero";
    const Outcome run = RunPcxhost(c.args, o);
    EXPECT_TRUE(run.Exited(1)) << run.Status();
    EXPECT_EQ(run.err, "pcxhost: " + c.said + "\n");
    EXPECT_LT(run.maxResidentKb, 64 * 1024);
    EXPECT_EQ(Entries(), std::set<std::string>{});
  }
  // A PNG that goes on for ever with chunks nobody needs ends where the
  // largest image a PCX file holds would: a few GiB, memory never growing.
  const std::string line =
      "/usr/bin/python3 -c \"import struct, zlib, sys\n"
      "def chunk(t, d): return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d))\n"
      "sys.stdout.buffer.write(b'\\x89PNG\\r\\n\\x1a\\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', 64, 64, 8, 2, 0, 0, "
      "0)))\n"
      "c = chunk(b'abCd', bytes(1 << 20)) * 16\n"
      "try:\n"
      "  while True: sys.stdout.buffer.write(c)\n"
      "except BrokenPipeError: pass\n\" | timeout 300 \"" +
      std::string(PCXHOST) + "\" save - " + Path("x.pcx") + " 2>&1; echo $?";
  std::string said;
  std::FILE* shell = popen(line.c_str(), "r");
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, shell) != nullptr) said += buffer;
  pclose(shell);
  EXPECT_EQ(said,
            "pcxhost: standard input: longer than an image a PCX file can hold needs; not read past 4624 MiB\n1\n");
  EXPECT_EQ(Entries(), std::set<std::string>{});
}

// info --json is JSON whatever befalls a file: one that runs out of memory
// (a PCX header, then more bytes from a pipe than the memory allowed) is an
// object with its error among the others.
TEST_F(ConventionsTest, InfoAsJsonStaysJsonWhenMemoryRunsOut) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a sanitized pcxhost cannot start under a limit of its address space";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "a sanitized pcxhost cannot start under a limit of its address space";
#endif
#endif
  const std::string sample = kSamples + "/idx8.pcx";
  const std::string line = "ulimit -v 400000; { head -c 128 " + sample + "; head -c 600000000 /dev/zero; } | \"" +
                           PCXHOST + "\" info --json " + sample + " - " + sample + " > " + Path("info.json") + " 2> " +
                           Path("err") + "; echo $?";
  std::FILE* shell = popen(line.c_str(), "r");
  char status[16] = {};
  ASSERT_NE(std::fgets(status, sizeof status, shell), nullptr);
  pclose(shell);
  EXPECT_STREQ(status, "1\n");
  EXPECT_EQ(Slurp(Path("err")), "pcxhost: standard input: out of memory\n");
  Spill(Path("check.py"),
        "import json, sys\n"
        "for f in json.loads(open(sys.argv[1], 'rb').read().decode('utf-8')):\n"
        "    print(f['file'], f.get('error', f.get('size')))\n");
  const std::string parsed = [&] {
    std::string text;
    std::FILE* p = popen(("/usr/bin/python3 " + Path("check.py") + " " + Path("info.json")).c_str(), "r");
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, p) != nullptr) text += buffer;
    pclose(p);
    return text;
  }();
  EXPECT_EQ(parsed, sample + " [160, 120]\nstandard input out of memory\n" + sample + " [160, 120]\n")
      << Slurp(Path("info.json"));
}

// File names that are not UTF-8: info --json stays valid UTF-8 JSON, each
// such byte shown as U+FFFD in "file", and "file_bytes" gives the name's
// exact bytes in hex, from which it is made again; a UTF-8 name has none.
TEST_F(ConventionsTest, InfoAsJsonEscapesNamesThatAreNotUtf8) {
  const std::string names[] = {"caf\xe9.pcx",      "\xff\xfe.pcx", "\xc3(.pcx",
                               "\xed\xa0\x80.pcx", "\xc0\xaf.pcx", "caf\xc3\xa9 \xf0\x9f\x98\x80.pcx",
                               "tab\tquote\".pcx"};
  std::vector<std::string> args = {"info", "--json"};
  for (const std::string& name : names) {
    fs::copy_file(kSamples + "/idx8.pcx", Path(name));
    args.push_back(Path(name));
  }
  Spill(Path("bad\xff.pcx"), "not PCX");
  args.push_back(Path("bad\xff.pcx"));
  const Outcome run = RunPcxhost(args);
  EXPECT_TRUE(run.Exited(1)) << run.err;
  Spill(Path("info.json"), run.out);
  Spill(Path("check.py"),
        "import json, os, sys\n"
        "for f in json.loads(open(sys.argv[1], 'rb').read().decode('utf-8')):\n"
        "    name = bytes.fromhex(f['file_bytes']) if 'file_bytes' in f else os.fsencode(f['file'])\n"
        "    print(os.path.exists(name), 'file_bytes' in f, f['file'].count('\\ufffd'), 'error' in f)\n");
  std::string text;
  std::FILE* p = popen(("/usr/bin/python3 " + Path("check.py") + " " + Path("info.json")).c_str(), "r");
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, p) != nullptr) text += buffer;
  EXPECT_EQ(pclose(p), 0) << run.out;
  EXPECT_EQ(text,
            "True True 1 False\n"   // a Latin-1 byte
            "True True 2 False\n"   // bytes UTF-8 never has
            "True True 1 False\n"   // a lead byte without its tail
            "True True 3 False\n"   // a surrogate's encoding
            "True True 2 False\n"   // an overlong '/'
            "True False 0 False\n"  // UTF-8, four bytes too
            "True False 0 False\n"  // escaped as JSON escapes
            "True True 1 True\n")   // the object of a failure too
      << run.out;
}

}  // namespace
