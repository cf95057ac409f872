
// Stand-in for the frame statistics until they are built: nothing is printed.
#include "core/stats.h"

void native_stats_tick(f64) {}
