// The commands of pcxhost, one file each.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "PluginModule.h"

struct CommandContext {
  PluginEntry entry = nullptr;
  std::string modulePath;
  std::vector<std::string> args;  // after the command's name
};

// Each returns the process's exit status: 0 success, 1 failure, 2 usage.
// Each takes its options from args, -q, -v and --help among them.
int CommandOpen(const CommandContext& context);
int CommandInfo(const CommandContext& context);
int CommandSave(const CommandContext& context);
int CommandQuery(const CommandContext& context);
int CommandAbout(const CommandContext& context);

// The output for input in dir: its name with extension for its own.
std::string OutputInFolder(const std::string& dir, const std::string& input, const char* extension);
// convert(input, output) for each input, its output in dir (made when
// missing), spread over jobs workers; verb names what was done, for the
// summary line.
int RunIntoFolder(const std::vector<std::string>& inputs, const std::string& dir, const char* extension, int jobs,
                  const std::string& verb, const std::function<int(const std::string&, const std::string&)>& convert);

// A plug-in or host result code in a few words, for one-line failure messages.
const char* ResultInWords(int16_t code);
