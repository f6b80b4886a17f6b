#pragma once
// Client libraries that only some calls need (the PostgreSQL client, the HTTP client)
// are loaded when such a call first comes, not at every start of the process: each
// brings a tree of its own dependencies that would otherwise all be mapped and
// relocated before the first request is read.
//
//   auto lib = loadSharedLibrary("libpq.so.5");
//   if (!lib) return fail(Error::wrap("...", lib.error()));
//   REREV_RETURN_IF_ERROR(bindSymbol(*lib, "PQfinish", api.PQfinish));
//
// A loaded library stays loaded until the process ends.
#include <string>

#include "common/error.h"
#include "common/propagate.h"

namespace rerev {

// An opaque handle of a loaded library.
struct SharedLibrary {
  void* handle = nullptr;
};

// Loads the library by its file name (searched where the system loader searches); fails
// with the loader's own message.
Result<SharedLibrary> loadSharedLibrary(const std::string& fileName);

// The address of a function or object of the library; fails with the loader's message
// when the library has no such symbol.
Result<void*> sharedLibrarySymbol(SharedLibrary library, const char* name);

// Fills a function pointer with the library's function of that name.
template <class F>
Status bindSymbol(SharedLibrary library, const char* name, F*& out) {
  REREV_ASSIGN_OR_RETURN(auto address, sharedLibrarySymbol(library, name));
  out = reinterpret_cast<F*>(address);
  return ok();
}

// Loads `fileName` and lets `bind` fill an `Api` with its functions (bindSymbol for
// each); errors call the library `what`, e.g. "the PostgreSQL client library".
template <class Api, class Bind>
Result<Api> loadLibraryApi(const char* fileName, const std::string& what, Bind&& bind) {
  auto lib = loadSharedLibrary(fileName);
  if (!lib) return fail(Error::wrap(what + " could not be loaded", lib.error()));
  Api api;
  if (Status bound = bind(*lib, api); !bound) {
    return fail(Error::wrap(what + " " + fileName + " is not usable", bound.error()));
  }
  return api;
}

}  // namespace rerev
