// The save server's protocol: the configuration file that names the server
// (save_server.json), the revision record, and the three calls (the newest
// revision of a save set, one revision's bundle, an upload on a base
// revision), each one HTTP exchange through the server record's transport.
// The calls return a ServerResult and fill an error text, a lower-case
// fragment without a final full stop, for the sync engine's lines.
#pragma once
#include <string>

#include "cairn/http.h"
#include "cairn/json.h"
#include "platform/types.h"

namespace cairn {

enum class ServerResult : int {
    Ok = 0,         // the newest revision is known / the revision was downloaded
    Created = 1,    // the upload became a new revision
    Unchanged = 2,  // the upload was taken without a new revision
    NotFound = 3,   // no save for the game and set / the revision is no longer kept
    Conflict = 4,   // the upload's base is not the server's newest revision
    Unauthorized = 5,
    Offline = 6,  // no server reached
    Error = 7,
};
// "ok", "created", ... ("?" for any other value).
const char* ServerResultName(ServerResult result);

struct ServerConfig {
    std::string url;  // without trailing '/'
    std::string token;
    std::string device;
};

// Reads save_server.json: false with the error text when it cannot be read
// or breaks a rule.
bool LoadServerConfig(const std::string& path, ServerConfig* config, std::string* error);

struct Revision {
    i32 rev = 0;  // 0 and below: none
    u64 size = 0;
    std::string sha256;
    std::string device;
    std::string uploaded;  // UTC, "%Y-%m-%dT%H:%M:%SZ"
    std::string note;
    std::string port_version;
};
Revision RevisionFromJson(const JsonValue& value);

// url + "/v1/saves/" + game id + "/" + set name.
std::string SavesUrl(const std::string& url, const std::string& game, const std::string& set);
// Letters, digits and "-._~" as they are, every other byte as %XX.
std::string PercentEncode(const std::string& text);
// The current UTC time as "%Y-%m-%dT%H:%M:%SZ".
std::string UtcNowText();
// A server time ("%Y-%m-%dT%H:%M:%SZ", UTC) as local "%Y-%m-%d %H:%M"; a text
// that is not one comes back unchanged.
std::string ServerTimeText(const std::string& server_time);

class SaveServer {
public:
    std::string url;
    std::string token;
    std::string device;
    HttpTransport transport;
    std::string port_version;
    // The configuration file, named in the message that refuses to send the
    // token over plain HTTP to a host outside the local network.
    std::string config_path;

    ServerResult LatestRevision(const std::string& game, const std::string& set, Revision* out,
                                std::string* error) const;
    ServerResult DownloadRevision(const std::string& game, const std::string& set, const Revision& revision,
                                  std::string* bytes, std::string* error) const;
    ServerResult UploadBundle(const std::string& game, const std::string& set, const std::string& bundle, i32 base,
                              bool force, const std::string& note, Revision* out, std::string* error) const;
    // The common reading of an answer the calls do not handle themselves.
    ServerResult AnswerError(const HttpResponse& response, std::string* error) const;

private:
    HttpResponse send(const std::string& url, const std::string& body, std::vector<std::string> headers) const;
};

}  // namespace cairn
