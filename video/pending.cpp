// Stand-ins for the video output until it is built: there is no device to lose.
#include "video/video.h"

const char* video_vk_lost_by() { return nullptr; }
