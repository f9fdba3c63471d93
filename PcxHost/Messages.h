// What pcxhost says on standard error: failures always, status lines and
// warnings unless quiet, timings when verbose. Standard output carries only
// data.
#pragma once

#include <string>

struct MessageLevel {
  bool quiet = false;
  bool verbose = false;
  bool rowBars = true;     // a single file's bar counts rows; a batch's counts files
  bool clearLine = false;  // another process may have a bar drawn
};

// Set once from the command line.
MessageLevel& Messages();

// "pcxhost: what", always.
void SayFailure(const std::string& what);
// "pcxhost: warning: what", unless quiet.
void SayWarning(const std::string& what);
// "pcxhost: what", unless quiet.
void SayStatus(const std::string& what);
// "pcxhost: what", only when verbose.
void SayVerbose(const std::string& what);
