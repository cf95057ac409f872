#include "core/calls.h"

#include "cairn/cairn.h"
#include "content/mods.h"
#include "core/base/activity.h"
#include "core/base/settings.h"
#include "core/run.h"
#include "game/view.h"
#include "gpu/gsp.h"
#include "guest/audio/audio_device.h"
#include "guest/kernel/kernel.h"
#include "guest/services/dsp.h"
#include "guest/services/service.h"
#include "overlay/overlay.h"
#include "video/video.h"

void native_register_calls() {
    native_set_role_hook(kernel_set_thread_role);

    settings_set_live({
        [] { return EMBR::Overlay::Get().GetSettings(); },
        [](const EMBR::Settings& s) { EMBR::Overlay::Get().SetSettings(s); },
        [](const EMBR::Settings& s) { return EMBR::EffectiveSettings(s); },
    });

    ServiceHostCalls host{};
    host.prompt_name = overlay_prompt_name;
    host.set_hid_memory = input_set_hid_memory;
    host.system_language = settings_system_language;
    host.system_region = settings_system_region;
    host.save_write_begin = cairn_write_begin;
    host.save_write_end = cairn_write_end;
    host.romfs_mods_active = [] { return romfs_mods_active; };
    host.romfs_mods_size = [] { return u64(romfs_mods_size); };
    host.romfs_mods_read = [](u64 offset, u64 size, void* destination) {
        return u64(romfs_mods_read(offset, size, destination));
    };
    host.romfs_note_read = [](u64 offset, u64 bytes) { romfs_note_read(offset, bytes); };
    host.romfs_report_failed_read = [](u64 offset, u64 size) { romfs_report_failed_read(offset, size); };
    services_set_host_calls(host);

    DspAudioDeviceCalls audio = audio_device_calls();
    audio.muted = [] { return run_muted; };
    dsp_audio_set_device_calls(audio);

    service_set_handler("gsp::Gpu", gsp_service);
    GspHostCalls gsp{};
    gsp.video_uses_opengl = video_uses_opengl;
    gsp.bottom_screen_wanted = video_bottom_screen_wanted;
    gsp.fill_value = embr_fill_value;
    gsp_set_host_calls(gsp);
}
