#include "../host/PluginGlobals.h"

// The About box lands with the Windows module; until then nothing is shown.
void ShowAboutBox(const AboutParams*) {}
