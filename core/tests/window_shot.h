// A window taken with xwd, as the tests that look at the program's window
// read it.
#pragma once
#include <filesystem>
#include <vector>

using Rgb = std::vector<unsigned char>;  // 3 bytes a pixel, rows from the top

// An X window dump (XWD version 7, 24-bit true colour in 32-bit pixels)
// as RGB; false when it is not one.
bool read_xwd(const std::filesystem::path& path, int* w, int* h, Rgb* out);
