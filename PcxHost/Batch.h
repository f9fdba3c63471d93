// Many files in one call: each converted by the same code as a single run,
// spread over worker processes, each with its own host session and its own
// copy of the plug-in's state.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// Runs convert(i) for each of the inputs on `workers` workers (0: one a core);
// convert says its own failures and returns 0 or 1. A progress bar counts
// files on a terminal; a summary line ends the run. 0 when every file
// converted, else 1.
int RunBatch(const std::vector<std::string>& inputs, int workers, const std::function<int(size_t)>& convert,
             const std::string& verb);

// The number of cores this process may run on.
int CoreCount();
