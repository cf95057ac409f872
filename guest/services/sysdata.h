// The system data folder: dumps of the handheld's own data titles that the
// player supplies (the Mii data, the bad-word list).
#pragma once
#include <cstddef>

// Writes where the system data file name lies into path (at most size bytes,
// terminated): user/sysdata/ first, then sysdata/ beside the program. 1 when
// that file opens for reading, else 0 (path then names the one beside the program).
int sysdata_path(const char* name, char* path, size_t size);
