// The INI store: settings.ini (or any other path) as ordered lines, with
// typed lookups and changes that touch one line each. Values follow the
// QSettings conventions: quoting, backslash escapes, comma lists, "@@" for a
// leading "@", "@Invalid()" for an empty list; the default section is General.
#pragma once
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// A settings file larger than this is not read (it is no settings file).
constexpr unsigned long long ini_file_limit = 16ull * 1024 * 1024;

// How the last load of a document went.
enum class IniLoadStatus {
    Read,        // the file was read whole
    Missing,     // there was no such file: the document starts empty
    Unreadable,  // the file exists but could not be read (whole): never save over it
};

struct IniFile {
    std::string path;
    std::vector<std::string> lines;
    IniLoadStatus status = IniLoadStatus::Missing;
    std::string error;  // why an unreadable file was not read
};

// The process-wide lock held while a settings file is read or written.
std::mutex& ini_mutex();

// Reads only a regular file of at most ini_file_limit bytes; anything else
// that is there (a folder, a FIFO, a device, a larger file) is unreadable.
IniFile ini_load(std::string path);
// Writes the document to its path through "<path>.tmp"; false when the file
// was not written. A document loaded from an unreadable file is never saved.
bool ini_save(const IniFile& ini);

// Loads the file, applies the change and saves it while holding ini_mutex
// across all three, so that two owners of one file cannot drop each other's
// changes. A missing file starts empty; an unreadable one is left alone and
// the result is false, as it is when the save fails.
bool ini_update(const std::string& path, const std::function<void(IniFile&)>& change);

// A key line as lookups read it: its section, key and raw value.
struct IniEntry {
    std::string section, key, raw;
};
// Every key line of the document in file order (comment lines left out).
std::vector<IniEntry> ini_entries(const IniFile& ini);

std::optional<std::string> ini_find(const IniFile& ini, const std::string& section, const std::string& key);
std::string ini_get_string(const IniFile& ini, const std::string& section, const std::string& key,
                           const std::string& fallback);
bool ini_get_bool(const IniFile& ini, const std::string& section, const std::string& key, bool fallback);
double ini_get_number(const IniFile& ini, const std::string& section, const std::string& key, double fallback);
std::vector<std::string> ini_get_list(const IniFile& ini, const std::string& section, const std::string& key);

void ini_set_raw(IniFile& ini, const std::string& section, const std::string& key, const std::string& raw);
void ini_set_string(IniFile& ini, const std::string& section, const std::string& key, const std::string& value);
void ini_set_bool(IniFile& ini, const std::string& section, const std::string& key, bool value);
void ini_set_number(IniFile& ini, const std::string& section, const std::string& key, double value);
void ini_set_list(IniFile& ini, const std::string& section, const std::string& key,
                  const std::vector<std::string>& values);

std::string ini_trim(const std::string& s);
std::string ini_escape(const std::string& value);
std::vector<std::string> ini_unescape_list(const std::string& raw);
void ini_append_utf8(std::string& out, unsigned long code_point);
