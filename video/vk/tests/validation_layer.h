// The Khronos validation layer for the Vulkan tests: whether it is
// installed, and the environment that runs a program under it with its
// errors and warnings written to a log the test reads.
#pragma once
#include <filesystem>
#include <fstream>
#include <string>

// Whether the layer is installed where the loader looks for it.
inline bool have_validation_layer() {
    for (const char* dir : {"/usr/share/vulkan/explicit_layer.d", "/etc/vulkan/explicit_layer.d"}) {
        if (std::filesystem::exists(std::filesystem::path(dir) / "VkLayer_khronos_validation.json")) return true;
    }
    return false;
}

// Writes the layer's settings file (errors and warnings into log, which is
// removed first) and gives the environment assignments, each followed by a
// space, that run a program under the layer where it is installed.
inline std::string validation_layer_env(const std::filesystem::path& settings, const std::filesystem::path& log) {
    std::filesystem::remove(log);
    std::ofstream(settings) << "khronos_validation.report_flags = error,warn\n"
                            << "khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG\n"
                            << "khronos_validation.log_filename = " << log.string() << "\n";
    return std::string(have_validation_layer() ? "VK_INSTANCE_LAYERS=VK_LAYER_KHRONOS_validation " : "") +
           "VK_LAYER_SETTINGS_PATH=" + settings.string() + " ";
}
