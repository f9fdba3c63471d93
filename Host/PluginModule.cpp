#include "PluginModule.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <climits>
#endif

bool LoadPluginModule(const std::string& path, PluginModule* module, std::string* error) {
#if defined(_WIN32)
  HMODULE handle = LoadLibraryA(path.c_str());
  if (handle == nullptr) {
    if (error) *error = "cannot load " + path + " (error " + std::to_string(GetLastError()) + ")";
    return false;
  }
  auto entry = reinterpret_cast<PluginEntry>(reinterpret_cast<void*>(GetProcAddress(handle, "PluginMain")));
  if (entry == nullptr) {
    if (error) *error = path + " exports no PluginMain";
    FreeLibrary(handle);
    return false;
  }
  module->handle = handle;
#else
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    if (error) *error = why != nullptr ? why : ("cannot load " + path);
    return false;
  }
  auto entry = reinterpret_cast<PluginEntry>(dlsym(handle, "PluginMain"));
  if (entry == nullptr) {
    if (error) *error = path + " exports no PluginMain";
    dlclose(handle);
    return false;
  }
  module->handle = handle;
#endif
  module->entry = entry;
  return true;
}

void UnloadPluginModule(PluginModule* module) {
  if (module->handle == nullptr) return;
#if defined(_WIN32)
  FreeLibrary(static_cast<HMODULE>(module->handle));
#else
  dlclose(module->handle);
#endif
  module->handle = nullptr;
  module->entry = nullptr;
}

void* FindModuleSymbol(const PluginModule& module, const char* name) {
  if (module.handle == nullptr) return nullptr;
#if defined(_WIN32)
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module.handle), name));
#else
  return dlsym(module.handle, name);
#endif
}

std::string DefaultModulePath() {
#if defined(_WIN32)
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string self(path, n);
  const char* name = "PCX" PCX_MODULE_SUFFIX_TEXT;
#else
  // The module sits beside the support library in the build tree and in an
  // installed one, and the loader has already found that library through the
  // program's run path: asking it for the path costs no system call.
  if (void* support = dlopen(PCX_SUPPORT_FILE_TEXT, RTLD_LAZY | RTLD_NOLOAD)) {
    link_map* map = nullptr;
    std::string found;
    if (dlinfo(support, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr) {
      found = map->l_name;
    }
    dlclose(support);
    const size_t slash = found.find_last_of('/');
    if (slash != std::string::npos) return found.substr(0, slash + 1) + "PCX" PCX_MODULE_SUFFIX_TEXT;
  }
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path);
  std::string self = n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
  const char* name = "PCX" PCX_MODULE_SUFFIX_TEXT;
#endif
  const size_t slash = self.find_last_of("/\\");
  const std::string dir = slash == std::string::npos ? std::string() : self.substr(0, slash + 1);
  const std::string beside = dir + name;
#if !defined(_WIN32)
  // An installed tree keeps the module apart from the programs; the path is
  // relative to the program, resolved through links, so a moved or copied
  // tree still finds it.
  if (access(beside.c_str(), F_OK) != 0) {
    const std::string installed = dir + PCX_INSTALLED_MODULE_DIR_TEXT "/" + name;
    if (access(installed.c_str(), F_OK) == 0) return installed;
  }
#endif
  return beside;
}
