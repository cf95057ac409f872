// Stand-ins for the GSP until it is built: no game frame is ever counted.
#include "gpu/gsp.h"

GspFrameStats gsp_frame_stats;

void gsp_hang_dump() {}
