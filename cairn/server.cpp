#include "cairn/server.h"

#include <chrono>
#include <cstdio>

#include "cairn/records.h"
#include "platform/clock.h"

namespace cairn {

namespace {

// The form of address the server prints for itself: plain HTTP on the local
// network.
constexpr const char* example_url = "http://192.168.1.20:8711";

// sscanf's "%d": blanks, a sign, digits (saturating); false without digits.
bool scan_int(const std::string& s, size_t* at, i64* out) {
    size_t i = *at;
    while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) i++;
    bool negative = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
    const size_t digits = i;
    i64 v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        if (v < (i64(1) << 40)) v = v * 10 + (s[i] - '0');
        i++;
    }
    if (i == digits) return false;
    *out = negative ? -v : v;
    *at = i;
    return true;
}

i64 floor_div(i64 a, i64 b) {
    return a / b - (a % b != 0 && (a < 0) != (b < 0));
}

// The latest time the system's UTC conversion takes: 3000-12-31 23:59:59.
constexpr i64 utc_max_seconds = 32535215999;

}  // namespace

const char* ServerResultName(ServerResult result) {
    switch (result) {
    case ServerResult::Ok: return "ok";
    case ServerResult::Created: return "created";
    case ServerResult::Unchanged: return "unchanged";
    case ServerResult::NotFound: return "not found";
    case ServerResult::Conflict: return "conflict";
    case ServerResult::Unauthorized: return "unauthorized";
    case ServerResult::Offline: return "offline";
    case ServerResult::Error: return "error";
    }
    return "?";
}

bool LoadServerConfig(const std::string& path, ServerConfig* config, std::string* error) {
    *config = ServerConfig{};
    std::string text;
    if (!ReadWholeFile(path, &text)) {
        *error = "cannot read it";
        return false;
    }
    const JsonValue v = ParseJson(text);
    if (v.kind != JsonKind::Object) {
        *error = "it is not a JSON object";
        return false;
    }
    config->url = JsonMemberText(v, "url");
    config->token = JsonMemberText(v, "token");
    config->device = JsonMemberText(v, "device");
    // Trailing slashes go, but not the two of the scheme itself.
    const size_t keep = config->url.rfind("https://", 0) == 0 ? 8 : config->url.rfind("http://", 0) == 0 ? 7 : 0;
    while (config->url.size() > keep && config->url.back() == '/') config->url.pop_back();
    if (config->url.rfind("http://", 0) != 0 && config->url.rfind("https://", 0) != 0) {
        *error = std::string("\"url\" must be the server's address, like ") + example_url;
        return false;
    }
    if (config->token.empty()) {
        *error = "\"token\" is missing (the server prints one with add-device)";
        return false;
    }
    return true;
}

Revision RevisionFromJson(const JsonValue& value) {
    Revision r;
    if (value.kind != JsonKind::Object) return r;
    r.rev = i32(JsonMemberInt(value, "rev"));
    const i64 size = JsonMemberInt(value, "size");
    r.size = size > 0 ? u64(size) : 0;
    r.sha256 = JsonMemberText(value, "sha256");
    r.device = JsonMemberText(value, "device");
    r.uploaded = JsonMemberText(value, "uploaded");
    r.note = JsonMemberText(value, "note");
    r.port_version = JsonMemberText(value, "port_version");
    return r;
}

std::string SavesUrl(const std::string& url, const std::string& game, const std::string& set) {
    return url + "/v1/saves/" + game + "/" + set;
}

std::string PercentEncode(const std::string& text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

std::string UtcNowText() {
    using namespace std::chrono;
    const auto now = floor<seconds>(system_clock::now());
    const auto day = floor<days>(now);
    const year_month_day date{day};
    const hh_mm_ss<seconds> time{now - day};
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", int(date.year()), unsigned(date.month()),
                  unsigned(date.day()), int(time.hours().count()), int(time.minutes().count()),
                  int(time.seconds().count()));
    return text;
}

std::string ServerTimeText(const std::string& server_time) {
    // "%d-%d-%dT%d:%d:%dZ": six numbers with their separators.
    static const char separators[] = "--T::";
    i64 field[6];
    size_t at = 0;
    for (int i = 0; i < 6; i++) {
        if (i > 0) {
            if (at >= server_time.size() || server_time[at] != separators[i - 1]) return server_time;
            at++;
        }
        if (!scan_int(server_time, &at, &field[i])) return server_time;
    }
    // Fields out of their range carry over, as the calendar conversion does.
    const i64 months = field[0] * 12 + (field[1] - 1);
    const i64 y = floor_div(months, 12);
    const i64 m = months - y * 12 + 1;
    if (y < 1969 || y > 3001) return server_time;
    using namespace std::chrono;
    const i64 day0 = sys_days{year{int(y)} / month{unsigned(m)} / day{1}}.time_since_epoch().count();
    const i64 seconds = (day0 + field[2] - 1) * 86400 + field[3] * 3600 + field[4] * 60 + field[5];
    if (seconds < 0 || seconds > utc_max_seconds) return server_time;
    const plat::LocalTime local = plat::local_time_of(seconds);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", local.year, local.month, local.day, local.hour,
                  local.minute);
    return text;
}

HttpResponse SaveServer::send(const std::string& request_url, const std::string& body,
                              std::vector<std::string> headers) const {
    HttpRequest request;
    request.url = request_url;
    request.body = body;
    request.headers = std::move(headers);
    request.headers.insert(request.headers.begin(), "Authorization: Bearer " + token);
    request.secret = true;
    return transport ? transport(request) : HttpResponse{};
}

ServerResult SaveServer::AnswerError(const HttpResponse& response, std::string* error) const {
    if (response.refused_in_clear) {
        *error =
            "the token is not sent over plain HTTP to a server outside this computer and the local network "
            "(use an https:// address in " +
            (config_path.empty() ? std::string("save_server.json") : config_path) + ")";
        return ServerResult::Error;
    }
    if (!response.ok) {
        *error = "no connection to " + url;
        return ServerResult::Offline;
    }
    const JsonValue body = ParseJson(response.body);
    if (response.status == 401) {
        *error = "the server does not know this device's token";
        return ServerResult::Unauthorized;
    }
    *error = "the server answered " + std::to_string(response.status);
    const std::string message = JsonMemberText(body, "message");
    if (!message.empty()) *error += ": " + message;
    if (body.kind != JsonKind::Object) *error += " (is " + url + " a cairn server?)";
    return ServerResult::Error;
}

ServerResult SaveServer::LatestRevision(const std::string& game, const std::string& set, Revision* out,
                                        std::string* error) const {
    *out = Revision{};
    const HttpResponse response = send(SavesUrl(url, game, set) + "?limit=1", "", {});
    if (!response.ok) return AnswerError(response, error);
    if (response.status == 200) {
        *out = RevisionFromJson(JsonMember(ParseJson(response.body), "head"));
        if (out->rev > 0 && out->sha256.size() == 64) return ServerResult::Ok;
        *error = "the server's answer has no revision in it";
        return ServerResult::Error;
    }
    if (response.status == 404) {
        const JsonValue body = ParseJson(response.body);
        const JsonValue& code = JsonMember(body, "error");
        if (code.kind == JsonKind::String && code.text == "no_saves") return ServerResult::NotFound;
    }
    return AnswerError(response, error);
}

ServerResult SaveServer::DownloadRevision(const std::string& game, const std::string& set, const Revision& revision,
                                          std::string* bytes, std::string* error) const {
    bytes->clear();
    const std::string rev = std::to_string(revision.rev);
    const HttpResponse response = send(SavesUrl(url, game, set) + "/" + rev, "", {});
    if (!response.ok) return AnswerError(response, error);
    if (response.status == 200) {
        if (Sha256Hex(response.body) != revision.sha256) {
            *error = "the download of revision " + rev + " is damaged (its SHA-256 does not match)";
            return ServerResult::Error;
        }
        *bytes = response.body;
        return ServerResult::Ok;
    }
    if (response.status == 404) {
        *error = "the server no longer keeps revision " + rev;
        return ServerResult::NotFound;
    }
    return AnswerError(response, error);
}

ServerResult SaveServer::UploadBundle(const std::string& game, const std::string& set, const std::string& bundle,
                                      i32 base, bool force, const std::string& note, Revision* out,
                                      std::string* error) const {
    *out = Revision{};
    std::string request_url = SavesUrl(url, game, set) + "?base=" + std::to_string(base < 0 ? 0 : base);
    if (force) request_url += "&force=1";
    std::vector<std::string> headers = {"X-Sha256: " + Sha256Hex(bundle), "X-Client-Time: " + UtcNowText()};
    if (!port_version.empty()) headers.push_back("X-Port-Version: " + port_version);
    if (!note.empty()) headers.push_back("X-Note: " + PercentEncode(note));
    const HttpResponse response = send(request_url, bundle, std::move(headers));
    if (!response.ok || (response.status != 200 && response.status != 201 && response.status != 409)) {
        return AnswerError(response, error);
    }
    const JsonValue body = ParseJson(response.body);
    const JsonValue& head = JsonMember(body, "head");
    if (body.kind == JsonKind::Object && head.kind != JsonKind::Null) *out = RevisionFromJson(head);
    if (response.status == 409) return ServerResult::Conflict;
    if (out->rev < 1) {
        *error = "the server's answer has no revision in it";
        return ServerResult::Error;
    }
    return response.status == 201 ? ServerResult::Created : ServerResult::Unchanged;
}

}  // namespace cairn
