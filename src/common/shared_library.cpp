#include "common/shared_library.h"

#include <dlfcn.h>

namespace rerev {
namespace {

std::string loaderMessage(std::string_view fallback) {
  const char* text = ::dlerror();
  return text != nullptr ? std::string(text) : std::string(fallback);
}

}  // namespace

Result<SharedLibrary> loadSharedLibrary(const std::string& fileName) {
  // RTLD_LOCAL: the library's symbols serve only the calls bound to them, never the
  // lookups of other code.
  void* handle = ::dlopen(fileName.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return fail(loaderMessage(fileName + ": cannot be loaded"));
  return SharedLibrary{handle};
}

Result<void*> sharedLibrarySymbol(SharedLibrary library, const char* name) {
  ::dlerror();  // clears an earlier message
  void* address = ::dlsym(library.handle, name);
  if (address == nullptr) return fail(loaderMessage(std::string("undefined symbol: ") + name));
  return address;
}

}  // namespace rerev
