// Starts the video output as a game run will and reports what it made, for
// the window tests (run under an X server of their own). Arguments are
// option key=value pairs for the video options, "scale=N", "input=none", and
// "leave-fullscreen" (fullscreen off and on again after the start).
#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "video/video.h"

int main(int argc, char** argv) {
    int scale = 1;
    bool leave_fullscreen = false;
    for (int i = 1; i < argc; i++) {
        const char* eq = std::strchr(argv[i], '=');
        if (!eq) {
            leave_fullscreen |= std::strcmp(argv[i], "leave-fullscreen") == 0;
            continue;
        }
        std::string key(argv[i], eq - argv[i]);
        if (key == "scale") {
            scale = std::atoi(eq + 1);
        } else if (key == "input") {
            video_input_off = std::strcmp(eq + 1, "none") == 0;
        } else if (video_set_option(key.c_str(), eq + 1) != 0) {
            std::printf("harness: option %s refused\n", argv[i]);
            return 2;
        }
    }
    int r = video_init(scale);
    std::printf("harness: init %d\n", r);
    if (r != 0) {
        video_no_driver_message("the harness's output");
        video_shutdown();
        std::printf("harness: exit 1\n");
        return 1;
    }
    int w = 0, h = 0;
    SDL_GetWindowSize(video_window, &w, &h);
    std::printf("harness: window %dx%d \"%s\", controllers' thread %d, opengl %d, refresh %d, resolution %d\n", w, h,
                SDL_GetWindowTitle(video_window), int(video_controllers_thread_running()), int(video_uses_opengl()),
                video_display_refresh(), video_resolution());
    if (leave_fullscreen) {
        video_set_fullscreen(false);
        SDL_GetWindowSize(video_window, &w, &h);
        std::printf("harness: fullscreen left, window %dx%d, option %d\n", w, h, video_options.fullscreen.load());
        video_set_fullscreen(true);
        std::printf("harness: fullscreen again, option %d\n", video_options.fullscreen.load());
    }
    if (video_options.resolution_auto.load())
        std::printf("harness: automatic scale %d\n", video_options.resolution_scale.load());
    for (int n = 0, count = video_display_count(); n < count; n++) {
        char name[video_display_name_limit];
        int dw = 0, dh = 0;
        video_display_name(n, name, sizeof name, &dw, &dh);
        std::printf("harness: display %d \"%s\" %dx%d\n", n, name, dw, dh);
    }
    video_shutdown();
    std::printf("harness: shut down\n");
    return 0;
}
