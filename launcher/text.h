// The launcher's small shared helpers: the masking of the user's profile
// folder and the launcher's log line, trimming, the text and path
// conversions, whole-file reading and writing, opening folders and web
// pages, and the size text of downloads. None keeps state; failures are
// answered by the result (an empty text, false) and none of them logs.
#pragma once
#include <filesystem>
#include <string>

#include "platform/types.h"

namespace launcher {

// The system's own text of a path: UTF-16 on Windows, the UTF-8 bytes here.
using NativeText = std::filesystem::path::string_type;

// The text with the user's profile folder written as "%USERPROFILE%"
// (the same masking as every other log line of the program).
std::string MaskUserProfile(const std::string& text);
// One line to standard error, masked, written with one call; the format
// carries its own line end.
void LauncherLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Trailing spaces, tabs, LF and CR removed, then leading spaces and tabs;
// then one pair of enclosing double quotes.
std::string TrimUnquote(const std::string& text);
// A-Z to a-z, every other byte unchanged.
std::string LowerAscii(const std::string& text);
NativeText WideFromUtf8(const std::string& text);
std::string Utf8FromWide(const NativeText& text);
std::filesystem::path PathFromUtf8(const std::string& text);
std::string PathToUtf8(const std::filesystem::path& path);
// The running program's own file.
std::filesystem::path ProgramPath();
// The user folder with the relative path appended.
std::filesystem::path UserPath(const std::filesystem::path& relative);
// The whole file as it is; empty when it cannot be read.
std::string ReadFileText(const std::filesystem::path& path);
// The text as the whole file, written beside it under "<name>.tmp" and moved
// over it: false when it could not be written, and then the old file is
// whole and no ".tmp" file of this write is left.
bool WriteFileText(const std::filesystem::path& path, const std::string& text);
// Makes the folder (with its parents) and shows it in the desktop's file
// browser.
void OpenFolder(const std::filesystem::path& folder);
// Shows the page in the browser, only for an address that begins with
// "https://" exactly; anything else is dropped.
void OpenWebPage(const std::string& address);
// "%.1f MB" of the byte count.
std::string SizeText(u64 bytes);

}  // namespace launcher
