/*
 * Builds and parses the messages exchanged with the Discord app and moves them over a local pipe.
 * A connection is opened on the first path that answers, after which the handshake and commands go
 * out as frames, each an opcode and a length followed by JSON. Incoming bytes collect in the
 * connection's inbox through embr_discord_read, and embr_discord_take cuts whole frames from it.
 * Pipe failures and oversized frames close the connection, so callers test it again before going
 * on. Nothing here locks, so a connection belongs to one thread.
 */
#include "discord/ipc.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "discord/discord_build.h"
#include "platform/system.h"

const char* const embr_discord_app_id = TDW_DISCORD_APP_ID;
const char* const embr_discord_project_url = TDW_DISCORD_PROJECT_URL;
const char* const embr_discord_invite_url = TDW_DISCORD_INVITE_URL;

namespace {

constexpr int send_pause_ms = 5;  // between tries for room in a full pipe

// Lowest byte first whatever the host's byte order: 258 becomes 02 01 00 00.
void put_u32(std::string& out, u32 v) {
    for (int i = 0; i < 4; i++) out.push_back(char((v >> (8 * i)) & 0xFF));
}

// The caller makes sure that four bytes are there; embr_discord_take does so by waiting for the
// 8-byte header.
u32 get_u32(const std::string& in, size_t at) {
    u32 v = 0;
    for (int i = 0; i < 4; i++) v |= u32(u8(in[at + i])) << (8 * i);
    return v;
}

}  // namespace

std::vector<std::string> embr_discord_pipe_paths(const char* pipe_switch) {
    if (pipe_switch) return plat::local_pipe_paths(pipe_switch);
    // discord-ipc-0 wherever it is before discord-ipc-1 anywhere: the app
    // takes the lowest number free in its folder.
    std::vector<std::vector<std::string>> by_number;
    for (int n = 0; n <= 9; n++) by_number.push_back(plat::local_pipe_paths("discord-ipc-" + std::to_string(n)));
    std::vector<std::string> paths;
    for (const auto& some : by_number) paths.insert(paths.end(), some.begin(), some.end());
    return paths;
}

bool embr_discord_connected(const DiscordConnection& c) {
    return c.pipe != plat::local_pipe_invalid;
}

bool embr_discord_open(DiscordConnection& c, const std::vector<std::string>& paths) {
    // Closing first keeps an old pipe from leaking and leaves no bytes of the old stream in front
    // of the new one.
    embr_discord_close(c);
    for (const std::string& path : paths) {
        c.pipe = plat::local_pipe_open(path);
        if (c.pipe != plat::local_pipe_invalid) return true;
    }
    return false;
}

// May be called on a closed connection, which then only loses its inbox. give_up stays set, so the
// connection can be opened again.
void embr_discord_close(DiscordConnection& c) {
    if (c.pipe != plat::local_pipe_invalid) plat::local_pipe_close(c.pipe);
    c.pipe = plat::local_pipe_invalid;
    embr_discord_drop_inbox(c);
}

void embr_discord_drop_inbox(DiscordConnection& c) {
    c.inbox.clear();
    c.taken = 0;
}

// Opcode 1 with the payload {} gives ten bytes: 01 00 00 00, 02 00 00 00 and the two braces. The
// length counts the payload alone, not the header.
std::string embr_discord_frame_bytes(u32 opcode, const std::string& payload) {
    std::string bytes;
    bytes.reserve(8 + payload.size());
    put_u32(bytes, opcode);
    put_u32(bytes, u32(payload.size()));
    bytes += payload;
    return bytes;
}

bool embr_discord_send(DiscordConnection& c, u32 opcode, const std::string& json) {
    if (!embr_discord_connected(c)) return false;
    const std::string bytes = embr_discord_frame_bytes(opcode, json);
    size_t done = 0;
    // Never blocked in a write: between tries for room the program's end is
    // looked at, and the time so waited is bounded in all.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(plat::local_pipe_write_limit_ms);
    while (done < bytes.size()) {
        // A positive result may cover only part of the frame, 0 means that there is no room now,
        // and a negative one is a failure.
        const i64 put = plat::local_pipe_write_now(c.pipe, bytes.data() + done, bytes.size() - done);
        if (put > 0) {
            done += size_t(put);
            continue;
        }
        if (put < 0 || (c.give_up && c.give_up->load()) || std::chrono::steady_clock::now() >= until) {
            // Part of the frame may already be out, and the app would take the next frame's header
            // for the rest of this one, so the connection cannot be kept.
            embr_discord_close(c);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(send_pause_ms));
    }
    return true;
}

int embr_discord_read(DiscordConnection& c) {
    if (!embr_discord_connected(c)) return -1;
    int got_any = 0;
    // The frames taken since the last read go, all at once.
    if (c.taken > 0) {
        // Moves the untaken bytes to the front, so taken has to go back to 0 with it.
        c.inbox.erase(0, c.taken);
        c.taken = 0;
    }
    // A peer that never stops sending does not hold the thread here, nor
    // grow the inbox past one frame of the largest size.
    while (c.inbox.size() <= size_t(discord_frame_limit) + 8) {
        // The end of the pipe after some bytes is told on the next call, so
        // that the frames before it (a close frame, say) are taken first.
        i64 waiting = plat::local_pipe_waiting(c.pipe);
        if (waiting < 0) {
            // The pipe stays open here, so the caller can still take frames from the inbox;
            // closing would empty it.
            if (got_any) return 1;
            embr_discord_close(c);
            return -1;
        }
        if (waiting == 0) break;
        char chunk[discord_read_chunk];
        // The loop is entered with at most 1048584 bytes in the inbox and adds at most 4096 a
        // turn, so the inbox ends at no more than 1052680.
        size_t want = size_t(waiting) < sizeof chunk ? size_t(waiting) : sizeof chunk;
        i64 got = plat::local_pipe_read(c.pipe, chunk, want);
        if (got <= 0) {
            if (got_any) return 1;
            embr_discord_close(c);
            return -1;
        }
        c.inbox.append(chunk, size_t(got));
        got_any = 1;
    }
    return got_any;
}

// Moves taken only when a whole frame is there, so after a 0 the next call starts again at the
// same header. With a 10-byte frame and 3 bytes behind it, the first call gives the frame and the
// second gives 0.
int embr_discord_take(DiscordConnection& c, DiscordFrame* frame) {
    const size_t waiting = embr_discord_untaken(c);
    if (waiting < 8) return 0;
    const u32 length = get_u32(c.inbox, c.taken + 4);
    // Tested before the wait for the payload: embr_discord_read stops filling the inbox just past
    // this size, so a longer frame might never become whole.
    if (length > discord_frame_limit) {
        embr_discord_close(c);
        return -1;
    }
    // The subtraction cannot wrap, since at least 8 bytes are known to be waiting.
    if (waiting - 8 < length) return 0;
    frame->opcode = get_u32(c.inbox, c.taken);
    // A copy, so the frame stays valid when the inbox is emptied or the connection closed.
    frame->payload.assign(c.inbox, c.taken + 8, length);
    c.taken += 8 + size_t(length);
    if (c.taken == c.inbox.size()) embr_discord_drop_inbox(c);
    return 1;
}

std::string embr_discord_handshake(const char* client_id) {
    return "{\"v\":1,\"client_id\":" + embr_discord_json_escape(client_id) + "}";
}

std::string embr_discord_json_escape(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (char ch : text) {
        // Where char is signed, bytes from 0x80 up would be negative and pass for control
        // characters. As u8 they go out unchanged, which keeps UTF-8 text whole.
        const u8 b = u8(ch);
        if (ch == '"') {
            out += "\\\"";
        } else if (ch == '\\') {
            out += "\\\\";
        } else if (b < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", unsigned(b));
            out += escape;
        } else {
            out.push_back(ch);
        }
    }
    out.push_back('"');
    return out;
}

// A plain text search, not a parser, so nesting is ignored. In {"code":4000,"evt":null} the name
// code gives 4000 and evt gives the text null. A missing member and an empty string both give "".
std::string embr_discord_json_member(const std::string& json, const char* name) {
    const std::string key = std::string("\"") + name + "\"";
    size_t at = json.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    while (at < json.size() &&
           (json[at] == ' ' || json[at] == '\t' || json[at] == '\n' || json[at] == '\r' || json[at] == ':'))
        at++;
    if (at >= json.size()) return "";
    if (json[at] == '"') {
        size_t end = json.find('"', at + 1);
        if (end == std::string::npos) return "";
        return json.substr(at + 1, end - at - 1);
    }
    size_t end = json.find_first_of(",}", at);
    return end == std::string::npos ? json.substr(at) : json.substr(at, end - at);
}

// Presence::Run compares the result with the activity last sent and sends only on a difference, so
// equal inputs must give equal text; a value that changed on each call would cause needless sends.
std::string embr_discord_activity(const Wanted& wanted, i64 start_time, std::string* summary) {
    std::string details, state;
    if (wanted.launcher) {
        details = "In the launcher";
    } else {
        details = wanted.details.empty() ? "On the title screen" : wanted.details;
        state = wanted.state;
    }
    if (summary) *summary = state.empty() ? details : details + ", " + state;
    std::string a = "{\"details\":" + embr_discord_json_escape(details);
    if (!state.empty()) a += ",\"state\":" + embr_discord_json_escape(state);
    // The launcher gets no start time, only the game does.
    if (!wanted.launcher && start_time != 0)
        a += ",\"timestamps\":{\"start\":" + std::to_string(static_cast<long long>(start_time)) + "}";
    a += ",\"buttons\":[{\"label\":\"Get Tidewell\",\"url\":" + embr_discord_json_escape(embr_discord_project_url) +
         "},{\"label\":\"Join the Discord\",\"url\":" + embr_discord_json_escape(embr_discord_invite_url) + "}]}";
    return a;
}

std::string embr_discord_args(const std::string& activity, u32* nonce) {
    std::string args = "{\"pid\":" + std::to_string(embr_discord_pid());
    // The activity goes in as it is, so it must already be a JSON object with its texts escaped.
    if (!activity.empty()) args += ",\"activity\":" + activity;
    args += "}";
    ++*nonce;
    return "{\"cmd\":\"SET_ACTIVITY\",\"args\":" + args + ",\"nonce\":\"" + std::to_string(*nonce) + "\"}";
}

u32 embr_discord_pid() {
    return plat::process_id();
}
