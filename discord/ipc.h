// What crosses the Discord app's local IPC pipe: the frames, the handshake,
// the SET_ACTIVITY command with its activity object, and the two small JSON
// tools of the module (a string escaper for what is written, a member reader
// for the app's answers). Only the presence thread uses these.
//
// Switch (environment, read when the module starts):
//   EMBR_DISCORD_PIPE  the only pipe tried: a name in the user's runtime
//                      folder, or an absolute path
#pragma once
#include <atomic>
#include <string>
#include <vector>

#include "platform/local_pipe.h"
#include "platform/types.h"

// The IPC protocol's opcodes.
enum DiscordOpcode : u32 {
    discord_op_handshake = 0,
    discord_op_frame = 1,
    discord_op_close = 2,
    discord_op_ping = 3,
    discord_op_pong = 4,
};

// A received frame whose length field is above this is never waited for.
constexpr u32 discord_frame_limit = 1u << 20;
// The most one read takes from the pipe.
constexpr size_t discord_read_chunk = 4096;

// The open pipe and what was read from it: the bytes of inbox from taken on
// are not yet taken as frames. Frames are taken in place (taken moves on) and
// the bytes before taken go at the next read, once for all the frames taken
// since, so that a peer's many small frames cost no more than their bytes.
struct DiscordConnection {
    plat::LocalPipe pipe = plat::local_pipe_invalid;
    std::string inbox;
    size_t taken = 0;
    // When set, ends a send's wait for room in the pipe (the program's end):
    // a program on the other end that never reads holds no send for long.
    const std::atomic<bool>* give_up = nullptr;
};
// The bytes read and not yet taken as frames.
inline size_t embr_discord_untaken(const DiscordConnection& c) {
    return c.inbox.size() - c.taken;
}

struct DiscordFrame {
    u32 opcode = 0;
    std::string payload;
};

// What should be shown (the presence module keeps one per process).
struct Wanted {
    bool launcher = false;  // this process is the launcher
    bool hold = false;      // the launcher handed the presence to its game: show nothing
    std::string details;    // the game's first line ("" until the first update)
    std::string state;      // the game's second line (may be empty)
};

// The pipes to try, in order, from EMBR_DISCORD_PIPE (given: that pipe alone)
// or discord-ipc-0 to discord-ipc-9, each in every runtime folder.
std::vector<std::string> embr_discord_pipe_paths(const char* pipe_switch);

bool embr_discord_connected(const DiscordConnection& c);
// Opens the first of the paths that a program listens on: false when none.
bool embr_discord_open(DiscordConnection& c, const std::vector<std::string>& paths);
// Closes the pipe (when open) and empties the inbox.
void embr_discord_close(DiscordConnection& c);
// Writes one frame: true when every byte went out; otherwise the connection
// is closed and the result is false. While the pipe is full it waits for
// room, up to plat::local_pipe_write_limit_ms in all and only while give_up
// is not set.
bool embr_discord_send(DiscordConnection& c, u32 opcode, const std::string& json);
// Reads what is waiting into the inbox, at most discord_read_chunk bytes a
// read, until nothing is waiting or the inbox holds more than a whole frame
// of the largest size not yet taken (the rest stays for the next call). 1
// when something came, 0 when nothing did, -1 when the app has gone or the
// pipe failed (the connection is then closed; when that comes after some
// bytes, the call gives 1 and the next one -1).
int embr_discord_read(DiscordConnection& c);
// Empties the inbox (what was read is dropped).
void embr_discord_drop_inbox(DiscordConnection& c);
// Takes the frame at the front of the inbox: 1 with a frame, 0 when the
// inbox holds no whole frame yet, -1 when its length field is above
// discord_frame_limit (the connection is then closed).
int embr_discord_take(DiscordConnection& c, DiscordFrame* frame);
// One frame's bytes: the header and the payload.
std::string embr_discord_frame_bytes(u32 opcode, const std::string& payload);

// The handshake's payload: {"v":1,"client_id":"<application id>"}.
std::string embr_discord_handshake(const char* client_id);
// The text as a JSON string literal, quotes included.
std::string embr_discord_json_escape(const std::string& text);
// The value of the first member of that name anywhere in the text, as text
// (a string without its quotes and with its escapes kept; anything else up
// to the next comma or closing brace); "" when not found.
std::string embr_discord_json_member(const std::string& json, const char* name);
// The activity object for what is wanted, with the one-line summary for the
// log. start_time: seconds since 1970 when the module started (0: none).
std::string embr_discord_activity(const Wanted& wanted, i64 start_time, std::string* summary);
// The whole SET_ACTIVITY command; an empty activity gives the clearing
// command, whose arguments are the process id alone. Each call counts the
// nonce counter up by one and carries its new value (a process has one
// counter, in its presence module, starting at 0: its first command carries 1).
std::string embr_discord_args(const std::string& activity, u32* nonce);
// The process id the commands carry.
u32 embr_discord_pid();

// The build's settings.
extern const char* const embr_discord_app_id;
extern const char* const embr_discord_project_url;
extern const char* const embr_discord_invite_url;
