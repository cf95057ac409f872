// The save-sync client's local files: the record of the server revision
// this device's save was last in step with, and the file primitives every
// file access of the client goes through (a whole-file read, an atomic write
// through "<path>.sync-tmp", the SHA-256 text that names a save's content).
// Paths are UTF-8 texts, which this system takes as they are.
#pragma once
#include <string>

#include "platform/types.h"

namespace cairn {

struct SyncRecord {
    i32 rev = 0;         // 0: none
    std::string sha256;  // 64 lowercase hex digits of that revision's bundle, or empty
};

// What the atomic write appends to a path for its temporary file.
inline constexpr const char* temp_suffix = ".sync-tmp";

// The whole of a regular file; false when it is missing or cannot be read.
bool ReadWholeFile(const std::string& path, std::string* out);
// Writes the bytes under the temporary name, puts them on the disk and moves
// them over the path: true when the file now holds exactly them. On false the
// old file is untouched and no temporary file is left.
bool WriteFileAtomically(const std::string& path, const std::string& bytes);
// SHA-256 of the bytes as 64 lowercase hex digits.
std::string Sha256Hex(const std::string& bytes);

// The record's four lines of JSON, written atomically.
bool WriteSyncRecord(const std::string& path, const SyncRecord& record);
std::string SyncRecordText(const SyncRecord& record);
// A missing, unreadable or non-object file reads as rev 0 and no hash.
SyncRecord ReadSyncRecord(const std::string& path);

}  // namespace cairn
