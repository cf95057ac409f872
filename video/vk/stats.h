// The presenter's counters, read and reset by the port core's statistics
// report. The counts only grow; the frame statistics set the sums, the gaps
// and the own-work figures to 0 after each block.
#pragma once
#include <atomic>

#include "platform/types.h"

struct VideoStats {
    std::atomic<u32> presented{0}, acquire_failures{0}, present_failures{0};
    std::atomic<i32> last_error{0};
    std::atomic<u32> kept_submissions{0};  // the GX thread's, kept while presenting held the queue
    // Sums in seconds: the wait for the last frame's fence, for the next
    // image, the present call, the GX thread's wait for the queue.
    std::atomic<f64> fence_wait_s{0}, image_wait_s{0}, present_s{0}, queue_wait_s{0};
    std::atomic<f64> gap_min_s{0}, gap_max_s{0};  // between pictures
    std::atomic<f64> own_work_ms{0};              // the GPU's own work per picture: sum ...
    std::atomic<u32> own_work_count{0};           // ... count ...
    std::atomic<f64> own_work_max_ms{0};          // ... longest
};
extern VideoStats video_stats;
