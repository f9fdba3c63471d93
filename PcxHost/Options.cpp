/*
 * Turns a command's arguments into a CommandOptions record, walking them once from left to right.
 * ParseOptions takes each word as a file name, a switch handled at once, or an option looked up in
 * kKnown; for the last it checks the command's accepted bits, finds the value and has Apply check
 * and store it. The first bad word stops the walk with an error, and what was stored before it
 * stays.
 */
#include "Options.h"

#include <cstdlib>

#include "Messages.h"

namespace {

struct Known {
  const char* longName;
  char shortName;
  unsigned bit;
  bool takesValue;
};

// Each bit here needs its case in Apply, or the option would fail with no error text.
const Known kKnown[] = {
    {"to", 0, kOptTo, true},
    {"out-dir", 0, kOptOutDir, true},
    {"jobs", 'j', kOptJobs, true},
    {"strict", 0, kOptStrict, false},
    {"no-clobber", 'n', kOptNoClobber, false},
    {"force", 'f', kOptForce, false},
    {"mode", 0, kOptMode, true},
    {"json", 0, kOptJson, false},
    {"page", 0, kOptPage, true},
    {"dcx", 0, kOptDcx, true},
};

bool Apply(const Known& k, const std::string& value, CommandOptions& o, std::string& error) {
  switch (k.bit) {
    case kOptTo:
      if (!FormatByName(value, o.to)) {
        error = "unknown output type " + value + " (png, pam, ppm, pgm or pbm)";
        return false;
      }
      o.haveTo = true;
      return true;
    case kOptOutDir:
      if (value.empty()) {
        error = "--out-dir needs a folder";
        return false;
      }
      o.outDir = value;
      return true;
    case kOptJobs: {
      char* end = nullptr;
      const long n = std::strtol(value.c_str(), &end, 10);
      // strtol must have used the whole text, so 4x is refused; a number too big for long comes
      // back as the largest or smallest long and fails the range test.
      if (value.empty() || *end != '\0' || n < 1 || n > 1024) {
        error = "--jobs needs a number from 1 to 1024, not " + (value.empty() ? std::string("nothing") : value);
        return false;
      }
      o.jobs = static_cast<int>(n);
      return true;
    }
    case kOptStrict:
      o.strict = true;
      return true;
    case kOptNoClobber:
      o.noClobber = true;
      return true;
    case kOptForce:
      o.force = true;
      return true;
    case kOptMode:
      if (value != "auto" && value != "bitmap" && value != "grayscale" && value != "indexed" && value != "rgb") {
        error = "unknown mode " + value + " (auto, bitmap, grayscale, indexed or rgb)";
        return false;
      }
      o.mode = value;
      return true;
    case kOptJson:
      o.json = true;
      return true;
    case kOptPage: {
      char* end = nullptr;
      const long n = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || n < 1 || n > 1023) {
        error = "--page needs a number from 1 to 1023, not " + (value.empty() ? std::string("nothing") : value);
        return false;
      }
      o.page = static_cast<size_t>(n);
      return true;
    }
    case kOptDcx:
      if (value.empty()) {
        error = "--dcx needs a file name";
        return false;
      }
      o.dcx = value;
      return true;
  }
  return false;
}

}  // namespace

// Matches exact lower-case names, so PNG is refused; format keeps its value when nothing matches.
bool FormatByName(const std::string& name, ImageFormat& format) {
  static const struct {
    const char* name;
    ImageFormat format;
  } kNames[] = {{"png", ImageFormat::Png},
                {"pam", ImageFormat::Pam},
                {"ppm", ImageFormat::Ppm},
                {"pgm", ImageFormat::Pgm},
                {"pbm", ImageFormat::Pbm}};
  for (const auto& n : kNames) {
    if (name == n.name) {
      format = n.format;
      return true;
    }
  }
  return false;
}

const char* FormatExtension(ImageFormat format) {
  switch (format) {
    case ImageFormat::Png:
      return ".png";
    case ImageFormat::Pam:
      return ".pam";
    case ImageFormat::Ppm:
      return ".ppm";
    case ImageFormat::Pgm:
      return ".pgm";
    case ImageFormat::Pbm:
      return ".pbm";
  }
  return "";
}

bool ParseOptions(const std::vector<std::string>& args, unsigned accepted, CommandOptions& o, std::string& error) {
  bool onlyFiles = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone dash counts as a file name, and so does an empty argument, whose test must come
    // before arg[0] is looked at. After --, even -x or a second -- is a file name.
    if (onlyFiles || arg == "-" || arg.empty() || arg[0] != '-') {
      o.files.push_back(arg);
      continue;
    }
    if (arg == "--") {
      onlyFiles = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      // The walk goes on, so a bad option after --help is still an error.
      o.help = true;
      continue;
    }
    if (arg == "-q" || arg == "--quiet") {
      Messages().quiet = true;
      continue;
    }
    if (arg == "-v" || arg == "--verbose") {
      Messages().verbose = true;
      continue;
    }
    const Known* match = nullptr;
    std::string value;
    // Kept apart from value because --out-dir= gives an empty one: Apply must refuse it, rather
    // than the next word being taken in its place.
    bool haveValue = false;
    if (arg.rfind("--", 0) == 0) {
      const size_t equals = arg.find('=');
      // For --to=png equals is 4, so the name is the 2 characters from index 2, and the value
      // starts at index 5.
      const std::string name = arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
      for (const Known& k : kKnown) {
        if (name == k.longName) match = &k;
      }
      if (match != nullptr && equals != std::string::npos) {
        if (!match->takesValue) {
          error = "--" + name + " takes no value";
          return false;
        }
        value = arg.substr(equals + 1);
        haveValue = true;
      }
    } else {
      for (const Known& k : kKnown) {
        if (k.shortName != 0 && arg[1] == k.shortName) match = &k;
      }
      if (match != nullptr && arg.size() > 2) {
        if (!match->takesValue) {
          // One-letter switches cannot be run together: -nf loses its match and is reported as
          // unknown, while -j4 gives the value 4.
          match = nullptr;
        } else {
          value = arg.substr(2);
          haveValue = true;
        }
      }
    }
    if (match == nullptr || (accepted & match->bit) == 0) {
      error = "unknown option " + arg;
      return false;
    }
    if (match->takesValue && !haveValue) {
      if (i + 1 >= args.size()) {
        error = arg + " needs a value";
        return false;
      }
      // The next word is taken whatever it looks like, a leading dash included, and moving i on
      // keeps it from being read again as a file name.
      value = args[++i];
    }
    if (!Apply(*match, value, o, error)) return false;
  }
  return true;
}
