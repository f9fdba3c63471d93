// What pcxhost may write: only the target, by rename when it is a regular
// file or new, through a link to the file it names, straight into a FIFO or
// a device; never a directory, a socket or its own input. After a failure
// or a signal every file is as it was and no temporary file is left.
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>

#include <atomic>
#include <functional>
#include <random>
#include <thread>

#include "PcxTestFiles.h"
#include "Runner.h"

namespace {

// The sample images are read in place; a case in which pcxhost might write to its input uses the
// copies that SetUp makes in the scratch folder.
const std::string kSample = std::string(PCX_SAMPLES) + "/rgb24.pcx";
const std::string kSavable = std::string(PCX_SAMPLES) + "/save-rgb.png";

// Adds to the scratch folder two reference outputs, one per command, and a copy of each input. The
// tests compare what lands in a target with these references, so pcxhost has to give the same
// bytes for the same input on every run.
class TargetsTest : public ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    // What a plain run to a new regular file writes: every other target
    // must get these bytes.
    fs::create_directories(dir_ / "ref");
    ASSERT_TRUE(RunPcxhost({"open", kSample, Path("ref/ref.png")}).Exited(0));
    ASSERT_TRUE(RunPcxhost({"save", kSavable, Path("ref/ref.pcx")}).Exited(0));
    refPng_ = Slurp(Path("ref/ref.png"));
    refPcx_ = Slurp(Path("ref/ref.pcx"));
    // Several cases name the input itself, a link to it or a hard link to it as the target. With
    // copies, a run that wrongly wrote there would spoil only the scratch folder and not the
    // samples.
    fs::copy_file(kSample, Path("in.pcx"));
    fs::copy_file(kSavable, Path("in.png"));
  }
  // Names beginning with '.', anywhere below the folder: temporary files.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> found;
    // The walk is recursive because a temporary file may lie beside the file a link names, such as
    // in sub, and not beside the link.
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      if (e.path().filename().string()[0] == '.') found.push_back(e.path().string());
    }
    return found;
  }

  std::string refPng_, refPcx_;
};

// The overload with an error code gives an empty path when there is no link, so a link that was
// replaced by a regular file shows up as a failed comparison and not as an exception.
std::string LinkText(const std::string& path) {
  std::error_code ec;
  return fs::read_symlink(path, ec).string();
}

// lstat looks at the name itself. With stat, a link to a device or a FIFO would count as one, and
// a test could not tell that the node had been replaced by a link.
bool IsMode(const std::string& path, mode_t type) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == type;
}

// Reads a FIFO on a thread of its own until its writer has come and gone;
// it gives up once told the writer's run is over and nothing more comes.
class FifoReader {
 public:
  // The thread starts here, before the test runs pcxhost: a plain open of a FIFO for writing waits
  // until somebody has it open for reading.
  explicit FifoReader(const std::string& path) : thread_([this, path] { Read(path); }) {}
  // Destroying a std::thread that is still joinable ends the whole process, so a reader whose Take
  // was not called is joined here.
  ~FifoReader() {
    if (thread_.joinable()) Take();
  }
  // Call it once, after the writer's run has ended: the flag lets the thread give up, and a second
  // join would throw. The bytes are read only after the join, so the string needs no lock.
  std::string Take() {
    over_ = true;
    thread_.join();
    return bytes_;
  }

 private:
  void Read(const std::string& path) {
    // Opened without waiting for a writer; read 0 means none is there yet.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    // A FIFO that cannot be opened leaves the result empty, and the comparison with the reference
    // then fails.
    if (fd < 0) return;
    bool got = false;
    // Only rounds without data after over_ is set count towards the 20. With at most 10 ms spent
    // waiting in each, a run that wrote nothing holds the test up for about 200 ms.
    for (int quiet = 0; quiet < 20;) {
      pollfd p{fd, POLLIN, 0};
      // The result is not looked at, because read tells the cases apart. The timeout is there so
      // that the loop comes round to see over_ even when nothing arrives.
      poll(&p, 1, 10);
      char buffer[65536];
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n > 0) {
        bytes_.append(buffer, static_cast<size_t>(n));
        got = true;
        // Data that is still in the pipe after the writer has ended starts the count again, so a
        // long output is not cut short.
        quiet = 0;
      } else if (n == 0 && got) {
        // Once bytes have come, a read of 0 means the writer has closed its end. Before that it
        // only means that no writer has opened the FIFO, and a read of -1 means a writer has it
        // open but has sent nothing new.
        break;
      } else if (over_) {
        ++quiet;
      }
    }
    close(fd);
  }

  std::string bytes_;
  // Atomic because the test's thread sets it while the reading thread polls it.
  std::atomic<bool> over_{false};
  // Declared last on purpose: members are built in this order, and the thread uses bytes_ and
  // over_ as soon as it starts.
  std::thread thread_;
};

TEST_F(TargetsTest, EachKindOfTargetGetsWhatIsRightForIt) {
  struct Case {
    const char* what;
    std::string command;  // open or save
    std::string target;   // below the folder
    std::vector<std::string> extra;
    std::function<void()> setUp;
    int status;
    std::function<void(const Outcome&)> check;
  };
  const bool root = geteuid() == 0;
  std::unique_ptr<FifoReader> reader;
  const std::vector<Case> cases = {
      {"a link to a file: the file is replaced with its mode, the link stays",
       "open",
       "link.png",
       {},
       [&] {
         Spill(Path("old.png"), "old");
         fs::permissions(Path("old.png"), fs::perms(0640));
         fs::create_symlink("old.png", Path("link.png"));
       },
       0,
       [&](const Outcome&) {
         EXPECT_EQ(LinkText(Path("link.png")), "old.png");
         EXPECT_EQ(Slurp(Path("old.png")), refPng_);
         EXPECT_EQ(static_cast<int>(fs::status(Path("old.png")).permissions()), 0640);
       }},
      {"a dangling link: the file it names is made",
       "save",
       "link.pcx",
       {},
       [&] {
         fs::create_directories(Path("sub"));
         fs::create_symlink("sub/new.pcx", Path("link.pcx"));
       },
       0,
       [&](const Outcome&) {
         EXPECT_EQ(LinkText(Path("link.pcx")), "sub/new.pcx");
         EXPECT_EQ(Slurp(Path("sub/new.pcx")), refPcx_);
       }},
      {"a chain of relative links across folders",
       "open",
       "a.png",
       {},
       [&] {
         fs::create_directories(Path("sub"));
         Spill(Path("sub/c.png"), "old");
         fs::create_symlink("c.png", Path("sub/b.png"));
         fs::create_symlink("sub/b.png", Path("a.png"));
       },
       0,
       [&](const Outcome&) {
         EXPECT_EQ(LinkText(Path("a.png")), "sub/b.png");
         EXPECT_EQ(LinkText(Path("sub/b.png")), "c.png");
         EXPECT_EQ(Slurp(Path("sub/c.png")), refPng_);
       }},
      {"a FIFO is written to as a stream",
       "open",
       "fifo.png",
       {},
       [&] {
         ASSERT_EQ(mkfifo(Path("fifo.png").c_str(), 0644), 0);
         reader = std::make_unique<FifoReader>(Path("fifo.png"));
       },
       0,
       [&](const Outcome&) {
         EXPECT_EQ(reader->Take(), refPng_);
         EXPECT_TRUE(IsMode(Path("fifo.png"), S_IFIFO));
       }},
      {"a FIFO gets the saved file whole",
       "save",
       "fifo.pcx",
       {},
       [&] {
         ASSERT_EQ(mkfifo(Path("fifo.pcx").c_str(), 0644), 0);
         reader = std::make_unique<FifoReader>(Path("fifo.pcx"));
       },
       0,
       [&](const Outcome&) {
         EXPECT_EQ(reader->Take(), refPcx_);
         EXPECT_TRUE(IsMode(Path("fifo.pcx"), S_IFIFO));
       }},
      {"a character device is written to, never replaced",
       "open",
       "null.png",
       {},
       [&] { ASSERT_EQ(mknod(Path("null.png").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0); },
       0,
       [&](const Outcome&) {
         struct stat st {};
         ASSERT_EQ(lstat(Path("null.png").c_str(), &st), 0);
         EXPECT_TRUE(S_ISCHR(st.st_mode));
         EXPECT_EQ(st.st_rdev, makedev(1, 3));
       }},
      {"a link to a character device",
       "save",
       "devlink.pcx",
       {},
       [&] {
         ASSERT_EQ(mknod(Path("null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
         fs::create_symlink("null", Path("devlink.pcx"));
       },
       0,
       [&](const Outcome&) {
         EXPECT_TRUE(IsMode(Path("null"), S_IFCHR));
         EXPECT_EQ(LinkText(Path("devlink.pcx")), "null");
       }},
      {"a directory is refused",
       "open",
       "dir.png",
       {},
       [&] {
         fs::create_directories(Path("dir.png"));
         Spill(Path("dir.png/kept"), "kept");
       },
       1,
       [&](const Outcome& run) {
         EXPECT_EQ(run.err, "pcxhost: " + Path("dir.png") + ": Is a directory\n");
         EXPECT_EQ(Slurp(Path("dir.png/kept")), "kept");
       }},
      {"a socket is refused",
       "open",
       "sock.png",
       {},
       [&] {
         const int s = socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::snprintf(address.sun_path, sizeof address.sun_path, "%s", Path("sock.png").c_str());
         ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         close(s);
       },
       1,
       [&](const Outcome&) { EXPECT_TRUE(IsMode(Path("sock.png"), S_IFSOCK)); }},
      {"the input itself",
       "open",
       "in.pcx",
       {"--to", "png"},
       [] {},
       1,
       [&](const Outcome& run) {
         EXPECT_EQ(run.err, "pcxhost: " + Path("in.pcx") + ": is the input itself; nothing was written\n");
         EXPECT_EQ(Slurp(Path("in.pcx")), Slurp(kSample));
       }},
      {"a link to the input",
       "save",
       "same.pcx",
       {"--force"},
       [&] { fs::create_symlink("in.png", Path("same.pcx")); },
       1,
       [&](const Outcome&) {
         EXPECT_EQ(Slurp(Path("in.png")), Slurp(kSavable));
         EXPECT_EQ(LinkText(Path("same.pcx")), "in.png");
       }},
      {"a hard link to the input",
       "open",
       "hard.png",
       {},
       [&] { fs::create_hard_link(Path("in.pcx"), Path("hard.png")); },
       1,
       [&](const Outcome&) { EXPECT_EQ(Slurp(Path("hard.png")), Slurp(kSample)); }},
      {"--no-clobber and a file",
       "open",
       "old.png",
       {"-n"},
       [&] { Spill(Path("old.png"), "old"); },
       1,
       [&](const Outcome& run) {
         EXPECT_EQ(Slurp(Path("old.png")), "old");
         EXPECT_NE(run.err.find("exists"), std::string::npos) << run.err;
       }},
      {"--no-clobber and a dangling link",
       "save",
       "link.pcx",
       {"--no-clobber"},
       [&] { fs::create_symlink("none.pcx", Path("link.pcx")); },
       1,
       [&](const Outcome&) { EXPECT_FALSE(fs::exists(Path("none.pcx"))); }},
      {"--no-clobber and no file",
       "save",
       "new.pcx",
       {"-n"},
       [] {},
       0,
       [&](const Outcome&) { EXPECT_EQ(Slurp(Path("new.pcx")), refPcx_); }},
      {"save to a name of another image type",
       "save",
       "old.png",
       {},
       [&] { Spill(Path("old.png"), "old"); },
       1,
       [&](const Outcome& run) {
         EXPECT_EQ(Slurp(Path("old.png")), "old");
         EXPECT_NE(run.err.find("--force"), std::string::npos) << run.err;
       }},
      {"save to such a name with --force",
       "save",
       "old.png",
       {"--force"},
       [&] { Spill(Path("old.png"), "old"); },
       0,
       [&](const Outcome&) { EXPECT_EQ(Slurp(Path("old.png")), refPcx_); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!root && c.what == std::string("a character device is written to, never replaced")) continue;
    if (!root && c.what == std::string("a link to a character device")) continue;
    for (const auto& e : fs::directory_iterator(dir_)) {
      const std::string name = e.path().filename();
      if (name != "ref" && name != "in.pcx" && name != "in.png") fs::remove_all(e.path());
    }
    c.setUp();
    std::vector<std::string> args = {c.command, c.command == "open" ? Path("in.pcx") : Path("in.png"), Path(c.target)};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const Outcome run = RunPcxhost(args);
    EXPECT_TRUE(run.Exited(c.status)) << run.Status() << ": " << run.err;
    if (c.status != 0) {
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    }
    EXPECT_EQ(run.out, "");
    c.check(run);
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
    reader.reset();
  }
}

// A large image with noise, so that opening and saving it take a while.
std::string NoisyPcx(int32_t width, int32_t height) {
  PcxFile f;
  f.width = width;
  f.height = height;
  f.trailing = true;
  // A fixed seed gives the same image on every run, so a failure can be repeated.
  std::mt19937 random(7);
  std::vector<uint32_t> pixels(static_cast<size_t>(width) * static_cast<size_t>(height));
  for (uint32_t& p : pixels) p = random() & 0xFF;
  const std::vector<uint8_t> bytes = BuildPcx(f, pixels);
  return std::string(bytes.begin(), bytes.end());
}

std::string NoisyPpm(int32_t width, int32_t height) {
  std::string ppm = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  std::mt19937 random(9);
  // The count is worked out in 64 bits. For 1600 by 1200 it is 5,760,000 bytes, three to a pixel.
  for (int64_t i = 0; i < int64_t{width} * height * 3; ++i) ppm.push_back(static_cast<char>(random() & 0xFF));
  return ppm;
}

// Every signal that ends the process, sent while the output is being
// written: the process dies by it (a shell sees 128 + its number), the
// temporary file is gone and the target is as it was.
TEST_F(TargetsTest, ASignalLeavesEveryFileAsItWas) {
  Spill(Path("big.pcx"), NoisyPcx(2400, 1800));
  Spill(Path("big.ppm"), NoisyPpm(1600, 1200));
  for (const std::string command : {"open", "save"}) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGALRM, SIGQUIT}) {
      SCOPED_TRACE(command + " " + strsignal(sig));
      const std::string target = Path(command == "open" ? "out.png" : "out.pcx");
      // Written anew for each signal, so damage done by one does not show up again under the next.
      Spill(target, "what was there");
      RunOptions o;
      o.signal = sig;
      o.watch = dir_.string();
      const Outcome run = RunPcxhost({command, Path(command == "open" ? "big.pcx" : "big.ppm"), target}, o);
      // Without this a run that ended before the signal was sent would leave the target changed,
      // and the checks below would blame the signal handling.
      ASSERT_TRUE(run.signalSent);
      EXPECT_TRUE(run.Killed(sig)) << run.Status() << ": " << run.err;
      EXPECT_EQ(Slurp(target), "what was there");
      EXPECT_EQ(Leftovers(), std::vector<std::string>{});
    }
    // A file-size limit: the write that passes it raises SIGXFSZ.
    SCOPED_TRACE(command + " past a file-size limit");
    // PAM holds the pixels uncompressed: 2400 by 1800 is at least 4,320,000 bytes. The limit of
    // 200 blocks is at most 204,800 bytes, whether the shell counts in 512 or 1024, so the write
    // surely passes it.
    const std::string target = Path(command == "open" ? "out.pam" : "out.pcx");
    Spill(target, "what was there");
    // The shell prints pcxhost's status as text. The status that pclose returns belongs to the
    // shell and says nothing about pcxhost.
    const std::string line = "ulimit -f 200; \"" + std::string(PCXHOST) + "\" " + command + " " +
                             Path(command == "open" ? "big.pcx" : "big.ppm") + " " + target + "; echo $?";
    const Outcome shell = [&] {
      Outcome r;
      std::FILE* pipe = popen(line.c_str(), "r");
      char buffer[64] = {};
      while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) r.out += buffer;
      r.raw = pclose(pipe);
      return r;
    }();
    EXPECT_EQ(shell.out, std::to_string(128 + SIGXFSZ) + "\n");
    EXPECT_EQ(Slurp(target), "what was there");
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
  }
}

// A signal to a batch stops every worker: each output is whole or absent,
// and no temporary file is left in the folder.
TEST_F(TargetsTest, ASignalStopsAWholeBatch) {
  Spill(Path("big.pcx"), NoisyPcx(1600, 1200));
  ASSERT_TRUE(RunPcxhost({"open", Path("big.pcx"), Path("ref/big.png")}).Exited(0));
  // Made by a single run that nothing disturbs; every output the batch finishes must equal it.
  const std::string whole = Slurp(Path("ref/big.png"));
  // Enough work after the first temporary file that a loaded machine's delay
  // in sending the signal cannot outlast the batch.
  constexpr size_t kFiles = 48;
  std::vector<std::string> args = {"open"};
  for (size_t i = 0; i < kFiles; ++i) {
    // Hard links give the batch 48 inputs without writing the large image 48 times.
    fs::create_hard_link(Path("big.pcx"), Path("b" + std::to_string(i) + ".pcx"));
    args.push_back(Path("b" + std::to_string(i) + ".pcx"));
  }
  args.insert(args.end(), {"--out-dir", Path("out"), "-j", "4"});
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    // Outputs finished before the first signal would otherwise be counted in the second round.
    fs::remove_all(Path("out"));
    fs::create_directories(Path("out"));
    RunOptions o;
    o.signal = sig;
    o.watch = Path("out");
    const Outcome run = RunPcxhost(args, o);
    ASSERT_TRUE(run.signalSent);
    EXPECT_TRUE(run.Killed(sig)) << run.Status() << ": " << run.err;
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
    // Fewer outputs than inputs shows that the signal cut the batch short and did not arrive after
    // the last file.
    EXPECT_LT(Entries("out").size(), kFiles);
    // Compared inside EXPECT_TRUE so that a failure prints the name and not two whole images.
    for (const std::string& name : Entries("out")) EXPECT_TRUE(Slurp(Path("out/" + name)) == whole) << name;
  }
}

// A name as long as a folder allows, in a path near the system's limit.
TEST_F(TargetsTest, LongNamesWork) {
  // At this length a temporary name made by adding anything to the target's own would be too long
  // for the folder.
  const std::string longest = std::string(251, 'n') + ".png";  // 255 bytes
  Outcome run = RunPcxhost({"open", kSample, Path(longest)});
  EXPECT_TRUE(run.Exited(0)) << run.err;
  EXPECT_EQ(Slurp(Path(longest)), refPng_);

  // One byte more makes 256, which the system refuses, and the message must name the target.
  run = RunPcxhost({"open", kSample, Path("n" + longest)});
  EXPECT_TRUE(run.Exited(1));
  EXPECT_EQ(run.err, "pcxhost: " + Path("n" + longest) + ": File name too long\n");

  // Folders of 200-byte names down to a path of 4,090 bytes.
  fs::path deep = dir_;
  while (deep.string().size() + 201 < 4090 - 80) deep /= std::string(200, 'd');
  fs::create_directories(deep);
  // The 1 is the slash and the 4 is the suffix. With a folder path of 4,000 bytes there are 85
  // x's, and 4,000 + 1 + 85 + 4 is 4,090.
  const std::string name = std::string(4090 - deep.string().size() - 1 - 4, 'x') + ".pcx";
  const std::string target = (deep / name).string();
  ASSERT_EQ(target.size(), 4090u);
  run = RunPcxhost({"save", kSavable, target});
  EXPECT_TRUE(run.Exited(0)) << run.err;
  EXPECT_EQ(Slurp(target), refPcx_);
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

// Started with standard descriptors closed, pcxhost gives them /dev/null:
// the warning for a damaged file lands nowhere, not in the output image.
TEST_F(TargetsTest, ClosedStandardDescriptorsStayOutOfTheOutput) {
  const std::string damaged = std::string(PCX_FIXTURES) + "/damaged/cut-idx8-100x60.pcx";
  const Outcome open = RunPcxhost({"open", damaged, Path("ref/damaged.png")});
  ASSERT_TRUE(open.Exited(0));
  // The test rests on this: if the damaged file gave no warning, there would be nothing that could
  // stray into the image.
  ASSERT_NE(open.err.find("warning"), std::string::npos);
  // A newly opened file gets the lowest free number. With 2 closed, the output could become
  // descriptor 2 and the warning would be written into the image.
  for (const std::vector<int>& closed : {std::vector<int>{2}, std::vector<int>{1, 2}, std::vector<int>{0, 1, 2}}) {
    SCOPED_TRACE(closed.size());
    RunOptions o;
    o.closed = closed;
    const Outcome run = RunPcxhost({"open", damaged, Path("out.png")}, o);
    EXPECT_TRUE(run.Exited(0)) << run.Status();
    EXPECT_EQ(Slurp(Path("out.png")), Slurp(Path("ref/damaged.png")));
    // save reports what it saved on standard error even when all goes well, so an undamaged input
    // is enough here.
    const Outcome save = RunPcxhost({"save", kSavable, Path("out.pcx")}, o);
    EXPECT_TRUE(save.Exited(0)) << save.Status();
    EXPECT_EQ(Slurp(Path("out.pcx")), refPcx_);
  }
}

// Runs a shell line; its standard output.
std::string Shell(const std::string& line) {
  std::string out;
  std::FILE* pipe = popen(line.c_str(), "r");
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// A target that names an open descriptor is written to it where it stands,
// between what the shell writes to it before and after, whatever it is: a
// pipe, a file (replaced, it would lose the shell's lines; truncated, the
// first), a file appended to; its path, however long, plays no part.
TEST_F(TargetsTest, ADescriptorIsWrittenWhereItStands) {
  fs::path deep = dir_;
  while (deep.string().size() < 3800) deep /= std::string(200, 'd');
  fs::create_directories(deep);
  const std::string longFile = (deep / "f").string();
  const struct {
    std::string target;
    int fd;
  } targets[] = {{"/dev/stdout", 1}, {"/dev/stderr", 2}, {"/dev/fd/5", 5}, {"/proc/self/fd/5", 5}};
  const struct {
    const char* what;
    std::string redirect;  // with N for the descriptor, F for the file
    std::string before;    // in the file already
  } kinds[] = {
      {"a pipe", "N>&1 | cat > F", ""},
      {"a file", "N> F", ""},
      {"a file appended to", "N>> F", "what was there\n"},
      {"a file with a long path", "N> " + longFile, ""},
  };
  for (const std::string command : {"open", "save"}) {
    const std::string in = command == "open" ? Path("in.pcx") : Path("in.png");
    const std::string& ref = command == "open" ? refPng_ : refPcx_;
    for (const auto& t : targets) {
      for (const auto& k : kinds) {
        SCOPED_TRACE(command + " to " + t.target + ", " + k.what);
        const std::string file = k.redirect.find(longFile) != std::string::npos ? longFile : Path("f");
        Spill(file, k.before);
        const std::string n = std::to_string(t.fd);
        std::string redirect = k.redirect;
        redirect.replace(redirect.find('N'), 1, n);
        if (redirect.find(" F") != std::string::npos) redirect.replace(redirect.find(" F"), 2, " " + file);
        const std::string line = "( echo first >&" + n + "; \"" + PCXHOST + "\" -q " + command + " " + in + " " +
                                 t.target + (command == "open" ? " --to png" : "") + "; echo $? > " + Path("status") +
                                 "; echo last >&" + n + " ) " + redirect;
        ASSERT_EQ(std::system(line.c_str()), 0) << line;
        EXPECT_EQ(Slurp(Path("status")), "0\n");
        EXPECT_TRUE(Slurp(file) == k.before + "first\n" + ref + "last\n") << Slurp(file).size() << " bytes";
      }
    }
  }
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
  // -n: the name exists, so nothing is written to what it names.
  Spill(Path("f"), "kept\n");
  const std::string kept = "\"" + std::string(PCXHOST) + "\" -q open -n " + Path("in.pcx") +
                           " /dev/stdout --to png >> " + Path("f") + " 2> " + Path("err");
  EXPECT_NE(std::system(kept.c_str()), 0);
  EXPECT_EQ(Slurp(Path("f")), "kept\n");
  EXPECT_EQ(Slurp(Path("err")), "pcxhost: /dev/stdout: exists; not replaced (--no-clobber)\n");
  // A descriptor that is not open, or not open for writing, is refused.
  for (const std::string target : {"/dev/fd/9", "/dev/stdin"}) {
    const Outcome run = RunPcxhost({"open", Path("in.pcx"), target, "--to", "png"});
    EXPECT_TRUE(run.Exited(1)) << target;
    EXPECT_EQ(run.err, "pcxhost: " + target + ": Bad file descriptor\n");
  }
}

// A PNG with more image data than its rows take, which the streaming reader
// declines at its very end and the other reads with a warning, saved into a
// FIFO whose reader stops at the first end of file: the save tried again
// with the other reader must not open the FIFO a second time (with no
// reader there, it would wait for ever), and the FIFO gets what a file gets.
TEST_F(TargetsTest, AFifoIsOpenedOncePerRun) {
  ASSERT_EQ(
      std::system(("/usr/bin/python3 -c \"import struct, zlib, sys\n"
                   "def chunk(t, d): return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d))\n"
                   "rows = b''.join(b'\\0' + bytes((x * 7 + y * 3) & 255 for x in range(3 * 64)) for y in range(64))\n"
                   "z = zlib.compress(rows + bytes(40))\n"
                   "open(sys.argv[1], 'wb').write(b'\\x89PNG\\r\\n\\x1a\\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', "
                   "64, 64, 8, 2, 0, 0, 0)) + chunk(b'IDAT', bytes(z)) + chunk(b'IEND', b''))\" " +
                   Path("late.png"))
                      .c_str()),
      0);
  const Outcome file = RunPcxhost({"save", Path("late.png"), Path("file.pcx")});
  ASSERT_TRUE(file.Exited(0)) << file.err;
  ASSERT_EQ(mkfifo(Path("fifo.pcx").c_str(), 0644), 0);
  const std::string line = "cat " + Path("fifo.pcx") + " > " + Path("got") + " & timeout 20 \"" + PCXHOST +
                           "\" -q save " + Path("late.png") + " " + Path("fifo.pcx") + "; echo $?; wait";
  const std::string status = Shell(line);
  EXPECT_EQ(status, "0\n");
  EXPECT_TRUE(Slurp(Path("got")) == Slurp(Path("file.pcx"))) << Slurp(Path("got")).size();
  EXPECT_TRUE(IsMode(Path("fifo.pcx"), S_IFIFO));
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

// Runs that race for one new name with -n: exactly one takes it, the others
// find it taken and leave it as the first wrote it, every round.
TEST_F(TargetsTest, NoClobberIsOneStep) {
  constexpr int kRuns = 6;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string target = Path("new" + std::to_string(round) + ".pcx");
    std::vector<Outcome> runs(kRuns);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int r = 0; r < kRuns; ++r) {
      threads.emplace_back([&, r] {
        ++ready;
        while (ready.load() < kRuns) {
        }
        runs[r] = RunPcxhost({"save", "-n", Path("in.png"), target});
      });
    }
    for (std::thread& t : threads) t.join();
    int won = 0;
    for (const Outcome& run : runs) {
      if (run.Exited(0)) {
        ++won;
      } else {
        EXPECT_TRUE(run.Exited(1)) << run.Status();
        EXPECT_EQ(run.err, "pcxhost: " + target + ": exists; not replaced (--no-clobber)\n");
      }
    }
    EXPECT_EQ(won, 1);
    EXPECT_TRUE(Slurp(target) == refPcx_);
  }
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

// A batch's worker killed outright while it writes: its temporary file is
// removed all the same; the batch's parent killed outright: its workers end
// too, removing theirs, and convert nothing more.
TEST_F(TargetsTest, KilledWorkersAndParentsLeaveNoTrace) {
  Spill(Path("big.pcx"), NoisyPcx(2400, 1800));
  ASSERT_TRUE(RunPcxhost({"open", Path("big.pcx"), Path("ref/big.png")}).Exited(0));
  const std::string whole = Slurp(Path("ref/big.png"));
  constexpr size_t kMostFiles = 48;
  for (size_t i = 0; i < kMostFiles; ++i) fs::create_hard_link(Path("big.pcx"), Path("b" + std::to_string(i) + ".pcx"));
  for (const bool worker : {true, false}) {
    SCOPED_TRACE(worker ? "a worker killed" : "the parent killed");
    // The parent's case: enough work that the batch could not end first.
    const size_t kFiles = worker ? 8 : kMostFiles;
    std::vector<std::string> args = {"open"};
    for (size_t i = 0; i < kFiles; ++i) args.push_back(Path("b" + std::to_string(i) + ".pcx"));
    args.insert(args.end(), {"--out-dir", Path("out"), "-j", "4"});
    fs::remove_all(Path("out"));
    fs::create_directories(Path("out"));
    RunOptions o;
    o.signal = SIGKILL;
    o.watch = Path("out");
    o.signalAfter = 2;
    o.signalWorker = worker;
    const Outcome run = RunPcxhost(args, o);
    ASSERT_TRUE(run.signalSent);
    if (worker) {
      EXPECT_TRUE(run.Exited(1)) << run.Status() << ": " << run.err;
      EXPECT_NE(run.err.find(": the worker converting it ended\n"), std::string::npos) << run.err;
      EXPECT_EQ(Entries("out").size(), kFiles - 1);
    } else {
      EXPECT_TRUE(run.Killed(SIGKILL)) << run.Status();
      EXPECT_FALSE(run.workers.empty());
      // Ended (gone, or a zombie left to whoever took them in), given a moment.
      const auto ended = [](pid_t w) {
        const std::string stat = Slurp("/proc/" + std::to_string(w) + "/stat");
        const size_t close = stat.rfind(')');
        return stat.empty() || (close != std::string::npos && stat.compare(close, 3, ") Z") == 0);
      };
      for (pid_t w : run.workers) {
        for (int wait = 0; wait < 500 && !ended(w); ++wait) usleep(10 * 1000);
        EXPECT_TRUE(ended(w)) << "worker " << w << " still runs";
      }
      EXPECT_LT(Entries("out").size(), kFiles);
    }
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
    for (const std::string& name : Entries("out")) EXPECT_TRUE(Slurp(Path("out/" + name)) == whole) << name;
  }
}

// A batch whose output would replace one of its own inputs, later or
// earlier in the list, by name or through a link: that output is refused
// before any file is converted, the input left as it was; the rest convert.
TEST_F(TargetsTest, ABatchNeverWritesOverItsInputs) {
  const struct {
    const char* what;
    std::string command;
    std::vector<std::string> inputs;  // below the folder; x/ holds the sources
    std::string kept;                 // the input an output would replace
    std::function<void()> setUp;
  } cases[] = {
      {"a later input", "open", {"x/b.pcx", "y/b.png"}, "y/b.png", [] {}},
      {"an earlier input", "open", {"y/b.png", "x/b.pcx"}, "y/b.png", [] {}},
      {"a later input of save", "save", {"x/b.png", "y/b.pcx"}, "y/b.pcx", [] {}},
      {"an input through a link",
       "open",
       {"x/b.pcx", "other.png"},
       "other.png",
       [&] { fs::create_symlink("../other.png", Path("y/b.png")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(Path("x"));
    fs::remove_all(Path("y"));
    fs::create_directories(Path("x"));
    fs::create_directories(Path("y"));
    fs::copy_file(Path("in.pcx"), Path("x/b.pcx"));
    fs::copy_file(Path("in.png"), Path("x/b.png"));
    Spill(Path(c.kept), "an input");
    c.setUp();
    std::vector<std::string> args = {c.command};
    for (const std::string& in : c.inputs) args.push_back(Path(in));
    args.insert(args.end(), {"--out-dir", Path("y")});
    const Outcome run = RunPcxhost(args);
    EXPECT_TRUE(run.Exited(1)) << run.Status();
    EXPECT_NE(run.err.find(" is an input of the batch; not written\n"), std::string::npos) << run.err;
    EXPECT_EQ(Slurp(Path(c.kept)), "an input");
  }
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

}  // namespace
