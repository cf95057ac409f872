// The frame statistics and the hang check.
#pragma once
#include "platform/types.h"

// Every 2 s from the frame loop: presence texts, statistics, the hang check.
void native_stats_tick(f64 now);
