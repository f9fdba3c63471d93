#include "Messages.h"

#include <cstdio>

#include "ProgressBar.h"

namespace {

// One write a line, so that lines of workers running at once stay whole.
void Line(const std::string& text) {
  std::string line = (Messages().clearLine ? "\r\033[K" : ProgressBar::LineStart()) + "pcxhost: " + text + "\n";
  std::fflush(stderr);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

MessageLevel& Messages() {
  static MessageLevel level;
  return level;
}

void SayFailure(const std::string& what) { Line(what); }

void SayWarning(const std::string& what) {
  if (!Messages().quiet) Line("warning: " + what);
}

void SayStatus(const std::string& what) {
  if (!Messages().quiet) Line(what);
}

void SayVerbose(const std::string& what) {
  if (Messages().verbose && !Messages().quiet) Line(what);
}
