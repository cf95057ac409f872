#include "state/state_buffer.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Streams are copied to and from memory as they lie, so the host's layout
// is the file's.
static_assert(std::endian::native == std::endian::little, "save states are little-endian");
static_assert(sizeof(size_t) >= sizeof(u64), "a block of any u64 capacity can be asked for");

namespace {

constexpr u64 first_block = 65536;
constexpr u64 first_large_block = 131072;

[[noreturn]] void out_of_memory() {
    // Ending here keeps a half-built state from ever being written.
    std::fputs("state: out of memory\n", stderr);
    std::fflush(stderr);
    std::abort();
}

// The capacity that holds need bytes; 0 for a size that no doubling
// reaches (it could never be allocated).
u64 grown_capacity(u64 capacity, u64 need) {
    if (capacity == 0) {
        if (need <= first_block) return first_block;
        capacity = first_large_block;
    }
    while (capacity < need) {
        if (capacity > UINT64_MAX / 2) return 0;
        capacity *= 2;
    }
    return capacity;
}

// false when the bytes cannot be had: the buffer is then failed, or the
// process has ended.
bool refuse(StateBuffer* buf) {
    if (!buf->may_fail) out_of_memory();
    buf->failed = true;
    return false;
}

bool reserve(StateBuffer* buf, u64 len) {
    if (buf->failed) return false;
    if (len > UINT64_MAX - buf->size) return refuse(buf);
    u64 need = buf->size + len;
    if (buf->limit != 0 && need > buf->limit) return refuse(buf);
    if (buf->capacity >= need) return true;
    u64 capacity = grown_capacity(buf->capacity, need);
    if (capacity == 0 || capacity > SIZE_MAX) return refuse(buf);
    void* block = std::realloc(buf->data, size_t(capacity));
    if (!block) return refuse(buf);
    buf->data = static_cast<u8*>(block);
    buf->capacity = capacity;
    return true;
}

}  // namespace

void state_buf_append(StateBuffer* buf, const void* bytes, u64 len) {
    if (len == 0 || !reserve(buf, len)) return;
    std::memcpy(buf->data + buf->size, bytes, size_t(len));
    buf->size += len;
}

void state_buf_reserve(StateBuffer* buf, u64 len) {
    if (len != 0) reserve(buf, len);
}

void state_buf_prefault(StateBuffer* buf, u64 from, u64 to) {
    constexpr u64 page = 4096;
    volatile u8* p = buf->data;
    const u64 end = std::min(to, buf->capacity);
    for (u64 at = from & ~(page - 1); at < end; at += page) p[std::max(at, from)] = 0;
}

void state_buf_section(StateBuffer* payload, const char tag[4], StateBuffer* section) {
    u64 length = section->size;
    if (section->failed && !payload->failed) refuse(payload);
    state_buf_append(payload, tag, 4);
    state_buf_append(payload, &length, sizeof length);
    state_buf_append(payload, section->data, section->size);
    std::free(section->data);
    *section = StateBuffer{};
}

void state_read(StateReader* in, void* out, u64 len) {
    u64 left = in->position < in->size ? in->size - in->position : 0;
    if (len > left) {
        std::memset(out, 0, size_t(len));
        in->damaged = 1;
        in->position = in->size;
        return;
    }
    if (len == 0) return;
    std::memcpy(out, in->base + in->position, size_t(len));
    in->position += len;
}

bool state_read_whole(const StateReader& in) {
    return in.damaged == 0 && in.position == in.size;
}

bool state_object_is(const StateObjects& objects, u32 number, u32 kind) {
    return number == 0 || (number <= objects.kinds.size() && objects.kinds[number - 1] == kind);
}
