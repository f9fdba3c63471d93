// The load notification where the loader gives none: the module records the
// base of its own mapping, as Windows hands a DLL its base as the handle.
#if !defined(_WIN32)

#include <dlfcn.h>

#include "AboutBox.h"

namespace {

const char loadAnchor = 0;

__attribute__((constructor)) void OnModuleLoad() {
  Dl_info info{};
  if (dladdr(&loadAnchor, &info) != 0) HandleLoadNotification(info.dli_fbase, kWinProcessAttach);
}

}  // namespace

#endif
