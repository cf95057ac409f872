// The overworld area table of the neighbouring terrain: for each area of the
// game's two overworlds, the one terrain model that draws its ground and the
// square it covers, read once per run from the game's own files (the course
// file's areas, each area's archive and its stage file) through the RomFS
// with mods. Only areas whose terrain is one model placed without scaling or
// rotation are kept.
//
// Switch (environment, read once): VXN_EMBR_NEIGHBOUR_LOG  the two lines of
// areas left out, and the terrain's other log lines.
#pragma once
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/types.h"

struct NeighbourArea {
    i32 course = 0;      // 0 the first world's overworld, 1 the second's
    i32 scene = 0;       // the number in the area's name minus 1
    f32 cx = 0, cz = 0;  // the square's centre in world x and z
    f32 hx = 0, hz = 0;  // half its size: 16 or 32
    std::string model;   // "fld_" + the course's letter + "_" + two hexadecimal digits
    std::string name;    // the course's name and the area's number, as the course file gives it
};

// The neighbouring terrain's shared state that the reader publishes into.
// The areas lock guards the table; the terrain takes it before its work lock.
extern std::mutex embr_neighbours_areas_lock;
extern std::vector<NeighbourArea> embr_neighbours_areas;
// 0 not started, 1 reading, 2 the table is published (also when empty).
extern std::atomic<i32> embr_neighbours_reader_state;
constexpr i32 embr_neighbours_reader_idle = 0;
constexpr i32 embr_neighbours_reader_reading = 1;
constexpr i32 embr_neighbours_reader_published = 2;

// VXN_EMBR_NEIGHBOUR_LOG, read by the first caller.
bool embr_neighbours_logging();

// The reader thread's body: reads the table, publishes it under the areas
// lock with the reader state set to 2, and returns.
void embr_neighbours_read_areas();

// A whole RomFS file by its path from the root (through the RomFS with
// mods): empty when it is missing or cannot be read.
std::vector<u8> romfs_read_vector(const std::string& path);

// The table the game's files give, read through source (romfs_read_vector
// in the game), not yet published.
using NeighbourFileSource = std::vector<u8> (*)(const std::string& path, void* context);
std::vector<NeighbourArea> embr_neighbours_collect_areas(NeighbourFileSource source, void* context);

// Forgets the published table, the reader state and the log switch (tests).
void embr_neighbours_areas_reset_for_test();
