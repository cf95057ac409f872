// The GPU worker pool: CPU-side GPU work (decoding large textures, shading
// the vertices of big draws on the CPU, the software rasteriser's rows)
// split into n equal parts that run at once. One job runs at a time; the
// thread that posts it runs part 0 itself and returns once every part is
// done. The pool is made the first time anyone needs it and its n - 1
// worker threads live until the process ends.
//
// Switch (environment, read once when the pool is made):
//   VXN_GPU_THREADS   parts of every job, the posting thread included;
//                     1 to 32 (smaller values give 1, larger 32), default 4
//
// Only one thread posts jobs at a time: every caller runs inside the
// processing of PICA command lists, which runs one list at a time. One job
// is posted at a time.
#pragma once
#include "platform/types.h"

constexpr int gpu_pool_limit = 32;
constexpr int gpu_pool_default_parts = 4;

// One part of a job. The job's inputs are where its poster put them (its
// module statics) before posting; a part writes only its own share of the
// output.
using GpuJob = void (*)(int part, int parts);

// Runs job(part, n) for every part 0 to n - 1 and returns when all are done,
// making the pool first if needed. With n = 1 the caller runs job(0, 1)
// alone. A job posted before (gpu_pool_post) is joined first.
//
// With any_thread, parts 1 to n - 1 go to whichever thread takes them first
// (a worker may run several, and the caller takes those left when it has
// run part 0): a worker that the system wakes late then holds nothing up.
// For jobs whose parts share out work among themselves, where which thread
// runs a part changes nothing; otherwise worker k runs part k.
void gpu_pool_run(GpuJob job, bool any_thread = false);
// gpu_pool_run in two halves, so that the poster can go on with other work
// while the workers run their parts: gpu_pool_post hands parts 1 to n - 1 to
// the workers and returns at once (joining a job posted before first);
// gpu_pool_join runs part 0 on the calling thread and returns when every
// part is done (nothing when no job is posted). With n = 1 the whole job
// runs at the join. The job's inputs stay as they are until the join.
void gpu_pool_post(GpuJob job, bool any_thread = false);
void gpu_pool_join();
// Whether the posted job's parts on the workers are all done, so that a join
// would only run part 0 (true when nothing is posted, or with n = 1).
bool gpu_pool_workers_done();
// The parts of every job, n (makes the pool if needed).
int gpu_pool_size();
// Makes the pool with that many parts (clamped to 1..32) unless it is made
// already, and answers the parts in force. The program leaves this to the
// first gpu_pool_run, which takes VXN_GPU_THREADS; tests and the benchmark
// choose the size themselves.
int gpu_pool_start(int parts);
// The parts that a value of VXN_GPU_THREADS asks for (null when unset).
int gpu_pool_parts_from(const char* text);
// Jobs posted so far; a job that ran on the calling thread alone (n = 1)
// counts too.
u32 gpu_pool_generation();

// The body of worker thread `index` (1 to n - 1), which the pool starts.
void pica_gpu_worker(int index);
