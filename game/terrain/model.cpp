#include "game/terrain/model.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <unordered_map>

#include "base/log.h"
#include "game/formats/bch.h"
#include "game/formats/sarc.h"
#include "game/formats/yaz0.h"
#include "platform/clock.h"
#include "platform/system.h"

namespace {

// Small pieces (props) are at most this wide on both axes.
constexpr f32 piece_limit = 8;
// Positions closer than 1/64 of a unit are one corner for the welding.
constexpr f64 weld_units = 64;
constexpr f32 empty_low = 1e30f, empty_high = -1e30f;
// From this magnitude on a float has no fraction to round away.
constexpr f64 no_fraction = 8388608.0;  // 2^23

std::atomic<int> g_cut{-1};  // -1 not read yet
std::atomic<f64 (*)()> g_clock{nullptr};

bool cut_on() {
    int on = g_cut.load(std::memory_order_relaxed);
    if (on < 0) {
        const char* v = plat::env_get("VXN_EMBR_NEIGHBOUR_CUT");
        on = !(v && v[0] == '0');
        g_cut.store(on, std::memory_order_relaxed);
    }
    return on != 0;
}

f64 now_seconds() {
    f64 (*clock)() = g_clock.load();
    return clock ? clock() : plat::monotonic_seconds();
}

struct Box {
    f32 min_x = empty_low, max_x = empty_high, min_z = empty_low, max_z = empty_high;
    void add(f32 x, f32 z) {
        min_x = std::min(min_x, x);
        max_x = std::max(max_x, x);
        min_z = std::min(min_z, z);
        max_z = std::max(max_z, z);
    }
    Box with(const Box& o) const {
        return Box{std::min(min_x, o.min_x), std::max(max_x, o.max_x), std::min(min_z, o.min_z),
                   std::max(max_z, o.max_z)};
    }
    bool small() const { return max_x - min_x <= piece_limit && max_z - min_z <= piece_limit; }
};

// The welding key: a coordinate in 1/64 units, halves away from zero; values
// no integer holds are pinned, so that a damaged file's key is still defined.
i64 weld_key(f32 v) {
    const f64 k = std::round(f64(v) * weld_units);
    if (!(k > -4e18)) return k != k ? 0 : i64(-4e18);
    if (k > 4e18) return i64(4e18);
    return i64(k);
}

struct Key {
    i64 x, y, z;
    bool operator==(const Key& o) const { return x == o.x && y == o.y && z == o.z; }
};
struct KeyHash {
    size_t operator()(const Key& k) const {
        u64 h = u64(k.x) * 0x9E3779B97F4A7C15ull;
        h ^= u64(k.y) + 0x7F4A7C159E3779B9ull + (h << 6) + (h >> 2);
        h ^= u64(k.z) * 0xC2B2AE3D27D4EB4Full + (h << 6) + (h >> 2);
        return size_t(h ^ (h >> 29));
    }
};

// An index list of a sub-mesh in the model's bytes.
struct Indices {
    const u8* p;
    u32 count;
    bool wide;
    u32 operator[](u32 i) const { return wide ? u32(p[2 * i]) | u32(p[2 * i + 1]) << 8 : p[i]; }
};

Indices indices_of(const BchSubMesh& s) {
    return Indices{s.indices, s.indices ? s.index_count : 0, s.index16 != 0};
}

// Whether the triangle's footprint in x and z and the square are apart.
bool apart(const f32 (&x)[3], const f32 (&z)[3], f32 hx, f32 hz) {
    if (std::max({x[0], x[1], x[2]}) < -hx || std::min({x[0], x[1], x[2]}) > hx || std::max({z[0], z[1], z[2]}) < -hz ||
        std::min({z[0], z[1], z[2]}) > hz)
        return true;
    for (int e = 0; e < 3; e++) {
        const int p = e, q = (e + 1) % 3, t = (e + 2) % 3;
        const f32 nx = z[q] - z[p], nz = x[p] - x[q];
        const f32 d = nx * x[p] + nz * z[p];
        const f32 side = nx * x[t] + nz * z[t];
        const f32 r = std::fabs(nx) * hx + std::fabs(nz) * hz;
        if (side >= d ? d > r : d < -r) return true;
    }
    return false;
}

// The clamped value of one component as the format stores it: integers
// rounded toward the square's inside (down on its high side).
void put_component(u8* at, u8 format, f32 s, bool high_side) {
    if (format == 3) {
        std::memcpy(at, &s, 4);
        return;
    }
    f64 v = s;
    if (std::fabs(v) < no_fraction) v = high_side ? std::floor(v) : std::ceil(v);
    // An integer the format cannot hold keeps its low bits, as a store of a
    // wider integer would; one no integer holds is pinned first.
    const i64 n = !(v == v) ? 0 : v >= 9.2e18 ? INT64_MAX : v <= -9.2e18 ? INT64_MIN : i64(v);
    at[0] = u8(n);
    if (format == 2) at[1] = u8(n >> 8);
}

u32 element_bytes(u8 format) {
    return format == 3 ? 4 : format == 2 ? 2 : 1;
}

struct MeshCut {
    MeshCut(const BchFile& f, const BchModel& m, const BchMesh& me, const std::vector<f32>& b, u8* bytes_in,
            u64 size_in, f32 hx_in, f32 hz_in)
        : file(f), model(m), mesh(me), bones(b), bytes(bytes_in), size(size_in), hx(hx_in), hz(hz_in) {}
    const BchFile& file;
    const BchModel& model;
    const BchMesh& mesh;
    const std::vector<f32>& bones;
    u8* bytes;
    u64 size;
    f32 hx, hz;

    u32 v = 0;
    std::vector<f32> x, y, z;
    std::vector<u32> parent;
    std::vector<Box> box;
    std::vector<u8> touched;

    u32 find(u32 k) {
        while (parent[k] != k) {
            parent[k] = parent[parent[k]];
            k = parent[k];
        }
        return k;
    }
    u32 index(const Indices& list, u32 i) const {
        const u32 n = list[i];
        return n < v ? n : 0;
    }
    void position(const BchAttr* attr, u32 k, f32 out[3]) const {
        f32 value[4];
        bch_attr_value(&mesh, attr, k, value);
        for (int c = 0; c < 3; c++) out[c] = value[c] + mesh.position_offset[c];
    }
    // The position of the byte at p of the reader's copy in the caller's bytes.
    u64 at(const u8* p) const { return u64(p - file.copy); }

    i32 run();
    bool skin();
    void islands();
    void weld();
    i32 cut();
    void clamp(const BchAttr* attr);
};

// Skinned sub-meshes place their vertices through their first bone. The
// mesh counts as skinned when any sub-mesh says it is.
bool MeshCut::skin() {
    bool skinned = false;
    const BchAttr* attr = bch_mesh_attr(&mesh, 0);
    for (u32 s = 0; s < mesh.submesh_count; s++) {
        const BchSubMesh& sub = mesh.submeshes[s];
        if (sub.skinning) skinned = true;
        if (sub.skinning != 2 || sub.bone_count < 1 || sub.bones[0] >= model.bone_count || sub.index_count < 1)
            continue;
        const f32* m = &bones[12 * u64(sub.bones[0])];
        const Indices list = indices_of(sub);
        for (u32 i = 0; i < list.count; i++) {
            const u32 k = index(list, i);
            f32 p[3];
            position(attr, k, p);
            x[k] = m[0] * p[0] + m[1] * p[1] + m[2] * p[2] + m[3];
            y[k] = m[4] * p[0] + m[5] * p[1] + m[6] * p[2] + m[7];
            z[k] = m[8] * p[0] + m[9] * p[1] + m[10] * p[2] + m[11];
        }
    }
    return skinned;
}

void MeshCut::islands() {
    for (u32 s = 0; s < mesh.submesh_count; s++) {
        const BchSubMesh& sub = mesh.submeshes[s];
        const Indices list = indices_of(sub);
        if (sub.primitive != 0 || list.count <= 2) continue;
        for (u32 t = 0; 3 * t + 2 < list.count; t++) {
            const u32 first = find(index(list, 3 * t));
            const u32 second = find(index(list, 3 * t + 1));
            parent[second] = first;
            const u32 third = find(index(list, 3 * t + 2));
            parent[third] = first;
        }
    }
    box.assign(v, Box{});
    for (u32 k = 0; k < v; k++) box[find(k)].add(x[k], z[k]);
}

// Pieces that share a corner are one piece, while together they stay small.
void MeshCut::weld() {
    std::unordered_map<Key, u32, KeyHash> first;
    first.reserve(v);
    for (u32 k = 0; k < v; k++) {
        const auto [it, fresh] = first.try_emplace(Key{weld_key(x[k]), weld_key(y[k]), weld_key(z[k])}, k);
        if (fresh) continue;
        const u32 t = find(it->second), r = find(k);
        if (r == t) continue;
        const Box both = box[t].with(box[r]);
        if (!both.small()) continue;
        parent[r] = t;
        box[t] = both;
    }
}

i32 MeshCut::cut() {
    i32 removed = 0;
    for (u32 s = 0; s < mesh.submesh_count; s++) {
        const BchSubMesh& sub = mesh.submeshes[s];
        const Indices list = indices_of(sub);
        if (sub.primitive != 0 || list.count <= 2) continue;
        const u64 list_at = at(sub.indices);
        for (u32 t = 0; 3 * t + 2 < list.count; t++) {
            const u32 k[3] = {index(list, 3 * t), index(list, 3 * t + 1), index(list, 3 * t + 2)};
            const Box& b = box[find(k[0])];
            bool keep;
            if (b.small()) {
                const f32 mx = (b.min_x + b.max_x) / 2, mz = (b.min_z + b.max_z) / 2;
                keep = mx >= -hx && mx <= hx && mz >= -hz && mz <= hz;
            } else {
                for (u32 n : k) touched[n] = 1;
                const f32 tx[3] = {x[k[0]], x[k[1]], x[k[2]]}, tz[3] = {z[k[0]], z[k[1]], z[k[2]]};
                keep = !apart(tx, tz, hx, hz);
            }
            if (keep) continue;
            // The triangle becomes a point: its other two corners are its first.
            const u32 w = list.wide ? 2 : 1;
            for (u32 i = 1; i < 3; i++) {
                const u64 to = list_at + u64(3 * t + i) * w;
                if (to + w > size) continue;
                bytes[to] = u8(k[0]);
                if (w == 2) bytes[to + 1] = u8(k[0] >> 8);
            }
            removed++;
        }
    }
    return removed;
}

// Touched corners outside the square go onto its edge, in the stored format.
void MeshCut::clamp(const BchAttr* attr) {
    const u32 size_of = element_bytes(attr->format);
    const u64 buffer = at(mesh.vertices);
    const f32* off = mesh.position_offset;
    for (u32 k = 0; k < v; k++) {
        if (!touched[k]) continue;
        f32 p[3];
        position(attr, k, p);
        const u64 vertex = buffer + u64(k) * mesh.stride + attr->offset;
        struct Axis {
            u32 component;
            f32 value, half, offset;
        };
        const Axis axes[2] = {{0, p[0], hx, off[0]}, {2, p[2], hz, off[2]}};
        for (const Axis& a : axes) {
            if (attr->components < a.component + 1 || (a.value >= -a.half && a.value <= a.half)) continue;
            const bool above = a.value > 0;
            const f32 s = ((above ? a.half : -a.half) - a.offset) / attr->scale;
            // A damaged file's attribute may lie past its stride: a store
            // that would leave the model's bytes is not made.
            const u64 to = vertex + u64(a.component) * size_of;
            if (to > size || size - to < size_of) continue;
            put_component(bytes + to, attr->format, s, above);
        }
    }
}

i32 MeshCut::run() {
    const BchAttr* attr = bch_mesh_attr(&mesh, 0);
    v = mesh.vertex_count;
    if (!attr || v == 0) return 0;
    x.resize(v);
    y.resize(v);
    z.resize(v);
    parent.resize(v);
    touched.assign(v, 0);
    for (u32 k = 0; k < v; k++) {
        f32 p[3];
        position(attr, k, p);
        x[k] = p[0];
        y[k] = p[1];
        z[k] = p[2];
        parent[k] = k;
    }
    const bool skinned = skin();
    islands();
    weld();
    const i32 removed = cut();
    if (!attr->fixed && !skinned && mesh.vertices && attr->scale != 0) clamp(attr);
    return removed;
}

}  // namespace

i32 embr_neighbours_cut_model(std::vector<u8>& bytes, const NeighbourArea& area) {
    BchFile file;
    if (bch_read(&file, bytes.data(), bytes.size()) != 0) {
        log_printf("embr: neighbours: %s: %s\n", area.model.c_str(), file.error);
        bch_free(&file);
        return -1;
    }
    i32 removed = 0;
    for (i32 m = 0; m < file.models_read; m++) {
        const BchModel& model = file.models[m];
        std::vector<f32> bones(12 * (u64(model.bone_count) + 1));
        bch_bone_matrices(&model, bones.data());
        for (u32 n = 0; n < model.mesh_count; n++) {
            MeshCut mesh(file, model, model.meshes[n], bones, bytes.data(), bytes.size(), area.hx, area.hz);
            removed += mesh.run();
        }
    }
    bch_free(&file);
    return removed;
}

NeighbourModel embr_neighbours_load_model(const NeighbourArea& area) {
    const f64 start = now_seconds();
    NeighbourModel out;
    const std::vector<u8> archive = yaz0_decompress(romfs_read_vector("Archive/" + area.name + ".szs"));
    SarcIndex index;
    u32 multiplier = 0;
    if (!sarc_read(archive.data(), archive.size(), &index, &multiplier)) return out;
    const auto found = index.find(sarc_name_hash("World/MapActor/" + area.model + ".bch", multiplier));
    if (found == index.end()) return out;
    out.bytes.assign(archive.begin() + found->second.begin, archive.begin() + found->second.end);
    out.cut = cut_on() ? embr_neighbours_cut_model(out.bytes, area) : 0;
    out.ms = (now_seconds() - start) * 1000;
    return out;
}

void embr_neighbours_model_set_clock(f64 (*now)()) {
    g_clock.store(now);
}

void embr_neighbours_model_reset_for_test() {
    g_cut.store(-1);
    g_clock.store(nullptr);
}
