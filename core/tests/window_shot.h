// A window taken with xwd, as the tests that look at the program's window
// read it.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

using Rgb = std::vector<unsigned char>;  // 3 bytes a pixel, rows from the top

// A whole file's bytes (empty when it cannot be read).
std::string file_bytes(const std::filesystem::path& path);
// An X window dump (XWD version 7, 24-bit true colour in 32-bit pixels)
// as RGB; false when it is not one.
bool read_xwd(const std::filesystem::path& path, int* w, int* h, Rgb* out);
// The top screen's upright 400 x 240 picture from its RGB8 frame buffer as
// the handheld stores it: 400 lines of 240 pixels (B, G, R) from the
// screen's bottom up.
Rgb top_picture(const std::string& frame_buffer);
