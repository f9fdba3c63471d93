#include "PluginModule.h"

#if defined(_WIN32)
#include "FileNames.h"
#else
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <climits>
#endif

#if defined(_WIN32)
namespace {

// The running program's full path, however long.
std::wstring ProgramPath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return std::wstring();
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

std::wstring ProgramFolder() {
  std::wstring self = ProgramPath();
  const size_t slash = self.find_last_of(L"/\\");
  return slash == std::wstring::npos ? std::wstring() : self.substr(0, slash + 1);
}

}  // namespace

void* LoadSupportLibrary(std::string* error) {
  static HMODULE loaded = nullptr;
  if (loaded != nullptr) return loaded;
  // By its full path: the folder the program lies in and no other, so no
  // PLUGIN.dll on the search path or in the current folder is ever taken.
  // The module's import of it then binds to this one, already loaded.
  const std::wstring folder = ProgramFolder();
  const std::wstring path = folder + L"" PCX_SUPPORT_FILE_TEXT;
  if (!folder.empty()) loaded = LoadLibraryExW(path.c_str(), nullptr, 0);
  if (loaded == nullptr && error != nullptr) {
    *error = "cannot load the support library " + Utf8Name(path) + " (error " + std::to_string(GetLastError()) + ")";
  }
  return loaded;
}
#endif

bool LoadPluginModule(const std::string& path, PluginModule* module, std::string* error) {
#if defined(_WIN32)
  if (LoadSupportLibrary(error) == nullptr) return false;
  // A path the user gave names a file, never a name to search for.
  const std::wstring given = WideName(path);
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n =
        given.empty() ? 0 : GetFullPathNameW(given.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) {
      full.clear();
      break;
    }
    if (n < full.size()) {
      full.resize(n);
      break;
    }
    full.resize(n);
  }
  HMODULE handle = full.empty() ? nullptr : LoadLibraryExW(full.c_str(), nullptr, 0);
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
  const std::string self = Utf8Name(ProgramPath());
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
