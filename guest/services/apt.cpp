#include "guest/services/apt.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "guest/cpu/guest_mem.h"
#include "guest/kernel/kernel_diag.h"
#include "guest/kernel/kernel_objects.h"
#include "guest/kernel/kernel_threads.h"
#include "guest/services/service.h"

namespace {

// The applet manager's commands (the id in the header's high half).
enum : u32 {
    cmd_get_lock_handle = 0x01,
    cmd_initialize = 0x02,
    cmd_enable = 0x03,
    cmd_get_applet_info = 0x06,
    cmd_is_registered = 0x09,
    cmd_inquire_notification = 0x0B,
    cmd_send_parameter = 0x0C,
    cmd_receive_parameter = 0x0D,
    cmd_glance_parameter = 0x0E,
    cmd_preload_library_applet = 0x16,
    cmd_prepare_to_start_library_applet = 0x18,
    cmd_start_library_applet = 0x1E,
    cmd_reply_sleep_query = 0x3E,
    cmd_reply_sleep_notification_complete = 0x3F,
    cmd_notify_to_wait = 0x43,
    cmd_applet_utility = 0x4B,
    cmd_limit = 0x4C,  // ids from here on are not the manager's
};

constexpr u32 signal_wakeup = 1;
constexpr u32 signal_request = 2;
constexpr u32 signal_response = 3;
constexpr u32 signal_wakeup_by_exit = 0xA;
constexpr u32 applet_registered_too = 0x300;
constexpr u32 static_buffer_offset = 0x180;  // in the thread's TLS: descriptor, address
constexpr u32 handle_descriptor = 0x04000000;
constexpr u32 parameter_handle_descriptor = 0x10;
constexpr u32 applet_block_default = 0x8000;

// The software keyboard's record, as far as it is read or written here.
constexpr u32 kb_buttons = 0x04;        // u32: number of buttons minus 1
constexpr u32 kb_max_length = 0x20;     // u16
constexpr u32 kb_initial_text = 0x120;  // i32: offset in the text block, -1 none
constexpr u32 kb_button = 0x138;        // u8, then u8 0, u16 0
constexpr u32 kb_zero_word = 0x144;     // u32
constexpr u32 kb_length = 0x148;        // u8 text length in UTF-16 units, then u8 0
constexpr int kb_letters_limit = 63;
constexpr int kb_letters_default = 10;

struct Keyboard {
    bool active;
    bool has_block;
    u32 block_address;
    u32 block_size;
    int letters;
    u8 parameter[apt_parameter_bytes];
};

// The APT mutex: the overlay's thread queues the keyboard's reply while guest
// threads receive parameters.
std::mutex apt_mutex;
AptState apt;
Keyboard keyboard;

// The applet memory block, made by the first library-applet request.
KernelObject* applet_block;
u32 applet_block_handle;

bool is_library_applet(u32 id) {
    return id >= apt_library_first && id <= apt_library_last;
}

void put16(u8* p, u16 v) {
    std::memcpy(p, &v, 2);
}
void put32(u8* p, u32 v) {
    std::memcpy(p, &v, 4);
}
u16 get16(const u8* p) {
    u16 v;
    std::memcpy(&v, p, 2);
    return v;
}
u32 get32(const u8* p) {
    u32 v;
    std::memcpy(&v, p, 4);
    return v;
}

void mark_written(u32 address, u64 length) {
    if (length) guest_mem_mark_written(address, u32(std::min<u64>(u64(address) + length, guest_mem_size - 1)));
}

// With the APT mutex held: a newer parameter replaces one not yet received.
// The parameter event's handle, for signaling once the mutex is released.
u32 queue_parameter(u32 sender, u32 signal, u32 size, u32 handle) {
    apt.sender = sender;
    apt.signal = signal;
    apt.size = size;
    apt.handle = handle;
    apt.pending = 1;
    return apt.parameter_event;
}

void signal_parameter_event(u32 handle) {
    KernelObject* event = kernel_handle_object(handle);
    if (event && event->kind == kernel_kind_event) kernel_signal_event(event);
}

// GetLockHandle(u32 flags, Handle* lock): the APT lock, made on first use.
u32 apt_get_lock_handle() {
    std::lock_guard<std::mutex> lock(apt_mutex);
    if (!apt.lock_handle) apt.lock_handle = kernel_handle_insert(kernel_object_new(kernel_kind_mutex));
    return apt.lock_handle;
}

struct AptEvents {
    u32 notification, parameter;
};

// Initialize(u32 app id, u32 attributes, Handle* events[2]): two new events,
// the parameter event signaled at once for the wake-up parameter it queues.
AptEvents apt_initialize() {
    const u32 notification = kernel_handle_insert(kernel_event_new(kernel_reset_one_shot));
    KernelObject* parameter = kernel_event_new(kernel_reset_one_shot);
    const u32 parameter_handle = kernel_handle_insert(parameter);
    {
        std::lock_guard<std::mutex> lock(apt_mutex);
        apt.notification_event = notification;
        apt.parameter_event = parameter_handle;
        apt.pending = 1;
        apt.signal = signal_wakeup;
    }
    kernel_signal_event(parameter);
    return {notification, parameter_handle};
}

// IsRegistered(u32 applet): the library applets and the one other the game asks of.
bool apt_is_registered(u32 applet) {
    return is_library_applet(applet) || applet == applet_registered_too;
}

// The block the library applets share with the game: made once, at the
// size the first request asks for, and handed out again after that. A
// handle the game has closed since is replaced by a new one for the block.
u32 applet_block_for(u32 size) {
    if (!applet_block) {
        guest_mem_commit(apt_applet_block_address, apt_applet_block_limit);
        applet_block = kernel_object_new(kernel_kind_shmem);
        applet_block->address = apt_applet_block_address;
        applet_block->size = (size + 0xFFF) & ~0xFFFu;
        applet_block_handle = kernel_handle_insert(applet_block);
    }
    KernelObject* named = kernel_handle_object(applet_block_handle);
    if (!named || named->kind != kernel_kind_shmem || named->address != apt_applet_block_address)
        applet_block_handle = kernel_handle_insert(applet_block);
    return applet_block_handle;
}

// SendParameter(u32 source, u32 destination, u32 signal, u32 size, Handle,
// const u8* data): only a library applet's request is answered.
void apt_send_parameter(u32 destination, u32 signal, u32 size, u32 address) {
    if (signal != signal_request || !is_library_applet(destination)) {
        kernel_printf("apt: SendParameter to %#x signal %u (%u bytes) not answered\n", destination, signal, size);
        return;
    }
    u32 block_size = applet_block_default;
    if (size > 3 && address) {
        const u8* data = guest_mem_range(address, 4);
        if (data) block_size = std::min(get32(data), apt_applet_block_limit);
    }
    u32 block = applet_block_for(block_size);
    u32 event;
    {
        std::lock_guard<std::mutex> lock(apt_mutex);
        event = queue_parameter(destination, signal_response, 0, block);
    }
    signal_parameter_event(event);
}

struct AptReceived {
    u32 sender, signal, length, handle, buffer_address;
};

// ReceiveParameter and GlanceParameter(u32 app id, u32 size): the parameter,
// its bytes (at most size) in the caller's first static buffer; a glance
// (keep) leaves it queued.
AptReceived apt_receive_parameter(GuestThread* caller, u32 wanted, bool keep) {
    u32 buffer_size = 0, buffer_address = 0;
    if (caller) {
        u64 at = u64(caller->context.tpidruro) + static_buffer_offset;
        const u8* words = at < guest_mem_size ? guest_mem_range(u32(at), 8) : nullptr;
        if (words) {
            buffer_size = get32(words) >> 14;
            buffer_address = get32(words + 4);
        }
    }
    u32 sender = 0, signal = 0, length = 0, handle = 0;
    {
        std::lock_guard<std::mutex> lock(apt_mutex);
        if (apt.pending) {
            length = std::min({apt.size, wanted, buffer_size, apt_parameter_bytes});
            if (length && buffer_address) {
                u8* out = guest_mem_range(buffer_address, length);
                if (out) {
                    guest_mem_commit(buffer_address, length);
                    std::memcpy(out, apt.data, length);
                    mark_written(buffer_address, length);
                } else {
                    kernel_printf("apt: the receive buffer %08x (%u bytes) lies outside guest memory\n", buffer_address,
                                  length);
                    length = 0;
                }
            }
            sender = apt.sender;
            signal = apt.signal;
            handle = apt.handle;
        }
        if (!keep) {
            apt.pending = 0;
            apt.sender = 0;
            apt.size = 0;
            apt.handle = 0;
        }
    }
    return {sender, signal, length, handle, buffer_address};
}

// The offered name: ASCII from the game's UTF-16 text, each other unit '?'.
// With the APT mutex held.
std::string keyboard_initial_text() {
    i32 offset = i32(get32(keyboard.parameter + kb_initial_text));
    if (offset < 0 || !keyboard.has_block || u64(keyboard.block_size) < u64(offset) + 2) return "";
    const u8* block = guest_mem_range(keyboard.block_address, keyboard.block_size);
    if (!block) return "";
    std::string text;
    for (u64 at = u64(offset); at + 2 <= keyboard.block_size && int(text.size()) < keyboard.letters; at += 2) {
        u16 unit = get16(block + at);
        if (!unit) break;
        text += unit > 127 ? '?' : char(unit);
    }
    return text;
}

void start_keyboard(u32 parameter_size, u32 handle, u32 address) {
    std::string offered;
    int letters;
    u32 block_address, block_size;
    {
        std::lock_guard<std::mutex> lock(apt_mutex);
        keyboard = Keyboard{};
        u32 n = std::min(parameter_size, apt_parameter_bytes);
        const u8* parameter = n && address ? guest_mem_range(address, n) : nullptr;
        if (parameter) std::memcpy(keyboard.parameter, parameter, n);
        KernelObject* block = kernel_handle_object(handle);
        if (block && block->kind == kernel_kind_shmem) {
            keyboard.block_address = block->address;
            keyboard.block_size = block->size;
            // A block that runs past guest memory is no block.
            keyboard.has_block = guest_mem_range(block->address, block->size) != nullptr;
        }
        u16 max = get16(keyboard.parameter + kb_max_length);
        keyboard.letters = max >= 1 && max <= kb_letters_limit ? max : kb_letters_default;
        offered = keyboard_initial_text();
        keyboard.active = true;
        letters = keyboard.letters;
        block_address = keyboard.block_address;
        block_size = keyboard.block_size;
    }
    std::string shown(offered.size() * 4 + 1, '\0');
    kernel_escape_text(reinterpret_cast<const u8*>(offered.data()), u32(offered.size()), shown.data());
    kernel_printf(
        "apt: the software keyboard (up to %d letters, \"%s\" offered, its text block %08x, %u bytes): "
        "the name box\n",
        letters, shown.c_str(), block_address, block_size);
    // Outside the mutex: the box may answer before this returns.
    services_host().prompt_name(offered.c_str(), letters);
}

// CRC-16/XMODEM: polynomial 0x1021, initial 0, no reflection, no final xor.
u16 crc16_xmodem(const u8* bytes, size_t n) {
    u16 crc = 0;
    for (size_t i = 0; i < n; i++) {
        crc ^= u16(bytes[i] << 8);
        for (int b = 0; b < 8; b++) crc = crc & 0x8000 ? u16(crc << 1 ^ 0x1021) : u16(crc << 1);
    }
    return crc;
}

void put_utf16(u8* at, const char* ascii) {
    for (size_t i = 0; ascii[i]; i++) put16(at + 2 * i, u8(ascii[i]));
}

// The Mii selector's answer: the built-in Mii was chosen.
void build_mii_reply(u8* out) {
    static const u8 head[] = {0x03, 0x00, 0x10, 0x30, 0xd2, 0x85, 0xb6, 0xb3, 0x00, 0xc8, 0x85, 0x0a, 0x98,
                              0x39, 0x1e, 0xe4, 0x40, 0xf4, 0x07, 0xb7, 0x37, 0x10, 0x00, 0x00, 0xa6, 0x00};
    static const u8 middle[] = {0x40, 0x40, 0x00, 0x00, 0x21, 0x01, 0x02, 0x68, 0x44, 0x18, 0x26, 0x34, 0x46,
                                0x14, 0x81, 0x12, 0x17, 0x68, 0x0d, 0x00, 0x00, 0x29, 0x00, 0x52, 0x48, 0x50};
    static_assert(sizeof head == 0x1A && sizeof middle == 0x48 - 0x2E, "the Mii record's fixed runs");
    std::memset(out, 0, apt_mii_reply_bytes);
    put32(out + 0x08, 0xFFFFFFFF);  // no guest Mii
    u8* mii = out + 0x0C;
    std::memcpy(mii, head, sizeof head);
    put_utf16(mii + 0x1A, "Player");
    std::memcpy(mii + 0x2E, middle, sizeof middle);
    put_utf16(mii + 0x48, "tideWell");
    u16 crc = crc16_xmodem(out + 0x0C, 0x5E);
    out[0x6A] = u8(crc >> 8);
    out[0x6B] = u8(crc);
}

// StartLibraryApplet(u32 applet, u32 size, Handle, const u8* parameter):
// the keyboard opens the name box; the others close at once.
void apt_start_library_applet(u32 id, u32 parameter_size, u32 handle, u32 address) {
    if (id == apt_applet_keyboard) {
        start_keyboard(parameter_size, handle, address);
    } else {
        u32 size = 0;
        u32 event;
        {
            std::lock_guard<std::mutex> lock(apt_mutex);
            if (id == apt_applet_mii_selector) {
                build_mii_reply(apt.data);
                size = apt_mii_reply_bytes;
            }
            event = queue_parameter(id, signal_wakeup_by_exit, size, 0);
        }
        if (id != apt_applet_mii_selector)
            kernel_printf("apt: library applet %#x is not available: it closes at once with no data\n", id);
        kernel_printf("apt: library applet %#x started and closed (%u bytes back)\n", id, size);
        signal_parameter_event(event);
    }
}

// One character of UTF-8 at text as one UTF-16 unit: '?' for what does not
// fit one unit or is not well formed. Moves text past the character and its
// stray continuation bytes.
u16 next_unit(const u8*& text) {
    auto continuation = [](u8 c) { return c >= 0x80 && c <= 0xBF; };
    u8 b = *text++;
    if (b < 0x80) return b;
    u32 unit = 0;
    bool good = false;
    if (b >= 0xC0 && b <= 0xDF && continuation(text[0])) {
        unit = u32(b & 0x1F) << 6 | (text[0] & 0x3F);
        text += 1;
        good = unit >= 0x80;
    } else if (b >= 0xE0 && b <= 0xEF && continuation(text[0]) && continuation(text[1])) {
        unit = u32(b & 0x0F) << 12 | u32(text[0] & 0x3F) << 6 | (text[1] & 0x3F);
        text += 2;
        // Overlong forms and lone surrogate halves are not characters.
        good = unit >= 0x800 && (unit < 0xD800 || unit > 0xDFFF);
    }
    if (!good) {
        while (continuation(*text)) text++;
        return '?';
    }
    return u16(unit);
}

u8 keyboard_button(u32 buttons, bool ok) {
    switch (buttons) {
    case 1: return ok ? 2 : 1;
    case 2: return ok ? 5 : 3;
    default: return 0;
    }
}

}  // namespace

void apt_swkbd_finish(const char* text, int ok) {
    u16 units[kb_letters_limit];
    u32 count = 0;
    u32 event;
    {
        std::lock_guard<std::mutex> lock(apt_mutex);
        if (!keyboard.active) return;
        keyboard.active = false;
        // Every character is one unit, so the box's limit counts characters
        // and none is ever cut in half.
        const u8* at = reinterpret_cast<const u8*>(text ? text : "");
        while (*at && count < u32(keyboard.letters)) units[count++] = next_unit(at);
        if (keyboard.has_block && u64(keyboard.block_size) >= u64(count) * 2 + 2) {
            u64 bytes = u64(count) * 2 + 2;
            u8* block = guest_mem_range(keyboard.block_address, bytes);
            if (block) {
                guest_mem_commit(keyboard.block_address, bytes);
                for (u32 i = 0; i < count; i++) put16(block + 2 * i, units[i]);
                put16(block + 2 * count, 0);
                mark_written(keyboard.block_address, bytes);
            }
        }
        u8* p = keyboard.parameter;
        p[kb_button] = keyboard_button(get32(p + kb_buttons), ok != 0);
        p[kb_button + 1] = 0;
        put16(p + kb_button + 2, 0);
        put32(p + kb_zero_word, 0);
        p[kb_length] = u8(count);
        p[kb_length + 1] = 0;
        std::memcpy(apt.data, keyboard.parameter, apt_parameter_bytes);
        event = queue_parameter(apt_applet_keyboard, signal_wakeup_by_exit, apt_parameter_bytes, 0);
    }
    // Said before the game is woken: its own lines about the answer follow.
    kernel_printf("apt: the software keyboard closed: %s, %u letters\n", ok ? "OK" : "Cancel", ok ? count : 0);
    signal_parameter_event(event);
}

void apt_handler(GuestThread* caller, u32* cmd, KernelObject*) {
    if (services_switches().apt_trace)
        kernel_printf("apt: [k%d] %08x %08x %08x %08x %08x\n", kernel_thread_slot(caller), cmd[0], cmd[1], cmd[2],
                      cmd[3], cmd[4]);
    const u32 id = cmd[0] >> 16;
    if (id >= cmd_limit) {
        svc_unhandled("APT:U", cmd);
        return;
    }
    switch (id) {
    case cmd_get_lock_handle:
        ipc_reply(cmd, id, kernel_result_ok, {0, 0}, {handle_descriptor, apt_get_lock_handle()});
        break;
    case cmd_initialize: {
        const AptEvents events = apt_initialize();
        ipc_reply(cmd, id, kernel_result_ok, {}, {handle_descriptor, events.notification, events.parameter});
        break;
    }
    case cmd_get_applet_info: {
        const u32 applet = cmd[1];
        const u32 library = is_library_applet(applet) ? 1 : 0;
        // The title's low id and media, then registered and loaded.
        ipc_reply(cmd, id, kernel_result_ok,
                  {library ? ((applet & 0xFF) << 8) | 0x8000 : 0, library ? 0x00040030u : 0, 0, library, library, 0});
        break;
    }
    case cmd_is_registered: ipc_reply(cmd, id, kernel_result_ok, {apt_is_registered(cmd[1]) ? 1u : 0u}); break;
    case cmd_send_parameter:
        apt_send_parameter(cmd[2], cmd[3], cmd[4], cmd[8]);
        ipc_reply(cmd, id, kernel_result_ok);
        break;
    case cmd_receive_parameter:
    case cmd_glance_parameter: {
        const AptReceived r = apt_receive_parameter(caller, cmd[2], id == cmd_glance_parameter);
        ipc_reply(cmd, id, kernel_result_ok, {r.sender, r.signal, r.length},
                  {parameter_handle_descriptor, r.handle, r.length << 14 | 2, r.buffer_address});
        break;
    }
    case cmd_start_library_applet:
        apt_start_library_applet(cmd[1], cmd[2], cmd[4], cmd[6]);
        ipc_reply(cmd, id, kernel_result_ok);
        break;
    case cmd_inquire_notification:  // none ever comes
    case cmd_applet_utility: ipc_reply(cmd, id, kernel_result_ok, {0}); break;
    case cmd_enable:
    case cmd_preload_library_applet:
    case cmd_prepare_to_start_library_applet:
    case cmd_reply_sleep_query:
    case cmd_reply_sleep_notification_complete:
    case cmd_notify_to_wait: ipc_reply(cmd, id, kernel_result_ok); break;
    default: svc_unhandled("APT:U", cmd);
    }
}

AptState apt_state_get() {
    std::lock_guard<std::mutex> lock(apt_mutex);
    return apt;
}

void apt_state_put(const AptState& state) {
    std::lock_guard<std::mutex> lock(apt_mutex);
    apt = state;
}

void apt_reset_for_test() {
    std::lock_guard<std::mutex> lock(apt_mutex);
    apt = AptState{};
    keyboard = Keyboard{};
    applet_block = nullptr;
    applet_block_handle = 0;
}
