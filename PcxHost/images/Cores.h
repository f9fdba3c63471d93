// How many cores a conversion may spread over.
#pragma once

// The cores this process may run on (taskset, cgroups' cpusets), not all
// the machine has; at least 1.
int UsableCores();
