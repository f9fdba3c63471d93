// What pcxhost open and info share: the PCX input opened through the
// support library, and the plug-in's alerts and results reported.
#pragma once

#include <cstdint>
#include <string>

#include "SupportTesting.h"

// The input as a support-library file, or nullptr after one line saying why.
FileRef OpenPcxInput(const std::string& path);
// Each alert the plug-in raised, as a warning naming the file.
void PrintPluginAlerts(const std::string& path);
// One line naming the file and the plug-in's result; the exit status 1.
int PluginFailure(const std::string& path, int16_t code);
