// The command line after the command's name: the options each command takes
// and its file names. A word it does not know is a usage error naming it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "images/ImageFormat.h"

// The options a command accepts, as bits.
enum OptionSet : unsigned {
  kOptTo = 1u << 0,
  kOptOutDir = 1u << 1,
  kOptJobs = 1u << 2,
  kOptStrict = 1u << 3,
  kOptNoClobber = 1u << 4,
  kOptForce = 1u << 5,
  kOptMode = 1u << 6,
  kOptJson = 1u << 7,
  kOptPage = 1u << 8,
  kOptDcx = 1u << 9,
};

struct CommandOptions {
  std::vector<std::string> files;
  bool haveTo = false;
  ImageFormat to = ImageFormat::Png;
  std::string outDir;
  int jobs = 0;  // 0: one worker a core
  bool strict = false;
  bool noClobber = false;
  bool force = false;
  std::string mode = "auto";
  bool json = false;
  size_t page = 0;  // a DCX file's page to open, from 1; 0: every page
  std::string dcx;  // save: the DCX file that takes every input as a page
  bool help = false;
};

// False with the one-line usage error (without "pcxhost: ") in error.
// -q/--quiet and -v/--verbose are taken everywhere and set Messages().
bool ParseOptions(const std::vector<std::string>& args, unsigned accepted, CommandOptions& options, std::string& error);

// The format named by --to.
bool FormatByName(const std::string& name, ImageFormat& format);
// The extension written for a format.
const char* FormatExtension(ImageFormat format);
