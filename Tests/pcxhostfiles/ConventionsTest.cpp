// The conventions of pcxhost's command line.
#include "Runner.h"
