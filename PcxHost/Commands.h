// The commands of pcxhost, one file each.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "PluginModule.h"

struct CommandContext {
  PluginEntry entry = nullptr;
  std::string modulePath;
  std::vector<std::string> args;  // after the command's name
};

// Each returns the process's exit status: 0 success, 1 failure, 2 usage.
int CommandOpen(const CommandContext& context);
int CommandInfo(const CommandContext& context);
int CommandSave(const CommandContext& context);
int CommandQuery(const CommandContext& context);
int CommandAbout(const CommandContext& context);

// A plug-in or host result code in a few words, for one-line failure messages.
const char* ResultInWords(int16_t code);
