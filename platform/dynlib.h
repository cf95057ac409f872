// Loading shared libraries at run time.
#pragma once
#include <string>

namespace plat {

struct DynLib;

// Loads a library (a path with a '/' is taken as it is; the library's own
// dependencies are found as its build arranged). nullptr on failure, with the
// system's reason in *error when given.
DynLib* dynlib_open(const std::string& path, std::string* error);
// The address of an exported name, nullptr when the library has none.
void* dynlib_symbol(DynLib* lib, const char* name);
void dynlib_close(DynLib* lib);

// The path made absolute against the working folder; "" when it cannot be.
std::string absolute_path(const std::string& path);

}  // namespace plat
