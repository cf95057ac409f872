// The byte streams of a quick save: each component appends its section to a
// StateBuffer and reads it back through a StateReader. Values go in the
// machine's little-endian layout, unaligned; sections are {4 tag bytes,
// u64 body length, body}.
#pragma once
#include <vector>

#include "platform/types.h"

// A growable byte stream owned by whoever fills it. An empty buffer is all
// zeros and needs no set-up. Setting size to 0 empties it and keeps the block
// for the next fill. The block comes from the C allocator, so its owner
// releases it with std::free (state_buf_section does that for a section).
//
// Memory that cannot be had ends the process, so that a half-built stream is
// never used, unless the owner set may_fail: then the buffer is marked
// failed, keeps what it holds and takes no more bytes (the quick save builds
// its payload so, and refuses the save rather than ending the player's game).
struct StateBuffer {
    u8* data = nullptr;  // null while empty
    u64 size = 0;        // bytes in use
    u64 capacity = 0;    // bytes allocated
    bool may_fail = false;
    bool failed = false;  // an append was refused for want of memory
    u64 limit = 0;        // when not 0: growing past this many bytes counts as out of memory
};

// A bounded reader over one section body that it does not own. Set it up as
// {base, size}: position 0, not damaged.
struct StateReader {
    const u8* base = nullptr;
    u64 size = 0;
    u64 position = 0;  // next byte to read, at most size
    i32 damaged = 0;   // 1 once any read ran past the end
};

// Appends len bytes. The block starts at 64 KiB (128 KiB doubled until it
// fits for a larger first append) and doubles when full; when memory cannot
// be had it prints "state: out of memory" and ends the process (or, with
// may_fail, marks the buffer failed).
void state_buf_append(StateBuffer* buf, const void* bytes, u64 len);
// Makes room for len more bytes at once (the same growth and failure as an
// append of len bytes), for a writer that knows its size before it starts.
void state_buf_reserve(StateBuffer* buf, u64 len);

// Touches every page of the block's bytes [from, to) (within its capacity),
// so that the bytes written there later cost no page faults (a writer that
// must be quick, with the block made ready before, on another thread if
// need be: nothing else may use the buffer meanwhile).
void state_buf_prefault(StateBuffer* buf, u64 from, u64 to);

// Appends the tag, the section's size as u64 and the section's bytes to the
// payload, then frees the section's block and leaves it empty. A failed
// section fails the payload.
void state_buf_section(StateBuffer* payload, const char tag[4], StateBuffer* section);

// Reads len bytes into out. A read that does not fit in what is left fills
// all len bytes with zeros, marks the reader damaged and moves it to the end.
void state_read(StateReader* in, void* out, u64 len);

// Whether a reader took its whole body: nothing read past its end and
// nothing left after it.
bool state_read_whole(const StateReader& in);

// What a load's checks know of the state's kernel objects before any of
// them is made: the kind of each, by its number (kinds[number - 1]), from
// the state's object section.
struct StateObjects {
    std::vector<u32> kinds;
};
// Whether a number of a section is 0 (none) or names a state object of
// that kind.
bool state_object_is(const StateObjects& objects, u32 number, u32 kind);
