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
// Loads a library by its file name (no '/') from the system's own library
// folders only: never the working folder, the program's folder or a search
// path from the environment. nullptr when no system folder has it.
DynLib* dynlib_open_system(const std::string& file_name, std::string* error);
// The system folders dynlib_open_system looks in, in order.
const char* const* dynlib_system_folders();
void* dynlib_symbol(DynLib* lib, const char* name);
void dynlib_close(DynLib* lib);

// The path made absolute against the working folder; "" when it cannot be.
std::string absolute_path(const std::string& path);

}  // namespace plat
