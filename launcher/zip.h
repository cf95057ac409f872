// The launcher's own zip reader: the archives it downloads (the HD texture
// pack, the randomizer generator) are unpacked without an outside tool.
// Stored and deflated entries only, no ZIP64; entries become plain files.
#pragma once
#include <filesystem>
#include <functional>
#include <string>

#include "platform/types.h"

namespace launcher {

// Files written so far, files to write, the fraction of their bytes written.
using ZipProgress = std::function<void(u64 done, u64 total, float fraction)>;
using ZipCanceled = std::function<bool()>;

// Writes every entry whose name holds the marker below destination, under
// the part of its name after the marker's first occurrence (an empty marker:
// every entry under its whole name). A name that could leave the destination
// is left out with a "left out" line. canceled is asked before each file,
// progress told after each. Empty on success, else one sentence for the
// player; files written before a failure stay.
std::string ExtractZip(const std::filesystem::path& zip, const std::filesystem::path& destination,
                       const std::string& marker, const ZipCanceled& canceled, const ZipProgress& progress);

}  // namespace launcher
