// pcxhost's help: the whole text, each command's own, the short usage lines.
#pragma once

#include <string>

// The text of pcxhost --help.
const char* GeneralHelp();
// A command's own help (pcxhost help COMMAND, pcxhost COMMAND --help), or
// nullptr for a word that is no command.
const char* CommandHelp(const std::string& command);
// The command's usage line, "usage: pcxhost ...\n"; the general one for "".
std::string UsageLine(const std::string& command);
// A usage error: "pcxhost: what" and the usage line on standard error; 2.
int UsageError(const std::string& command, const std::string& what);
