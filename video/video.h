// The video output: window, presenters and the Vulkan device.
#pragma once

// The "seen by" text of a lost Vulkan device, nullptr while the device is fine.
const char* video_vk_lost_by();
