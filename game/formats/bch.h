// BCH, the handheld's model container: a header, a relocation table, the
// content section's fifteen record tables (models, shaders, textures among
// them), strings, PICA command lists and raw vertex, index and texture data.
// bch_read copies one file, relocates the copy and reads its models (meshes
// with their vertex attributes, sub-meshes and index lists, bones, materials
// walked so that a damaged one refuses the file), shaders and textures into a
// BchFile. Every pointer of the records points into that copy (a pointer
// minus copy is a position in the file); a text pointer is null where the
// file gives no name ending inside it. Nothing is printed: a refusal leaves
// its reason in error. No state of its own; safe on any thread.
#pragma once
#include "platform/types.h"

constexpr int bch_error_size = 128;
constexpr int bch_sections = 15;
constexpr int bch_attr_limit = 12;
constexpr int bch_submesh_bone_limit = 20;

struct BchAttr {
    u8 kind = 0;        // the vertex-shader input it feeds: 0 position, 1 normal, ... 7 bone index, 8 bone weight
    u8 format = 0;      // 0 signed byte, 1 unsigned byte, 2 signed 16-bit, 3 float
    u8 components = 0;  // 1 to 4
    u8 fixed = 0;       // one value for every vertex
    u16 offset = 0;     // inside a vertex
    f32 scale = 0;
    f32 value[4] = {};  // the fixed value
};

struct BchSubMesh {
    u8 skinning = 0;   // 2 for one made from a culling list with one bone
    u8 primitive = 0;  // 0 triangle list, 1 strip, 2 fan, 3 geometry primitive
    u8 index16 = 0;
    u16 bone_count = 0;
    u16 bones[bch_submesh_bone_limit] = {};
    u32 index_count = 0;
    const u8* indices = nullptr;
};

struct BchMesh {
    u16 material = 0, node = 0;
    u8 flags = 0, priority = 0;
    u8 layer = 0;  // 0 to 3, by the model's layer ranges
    u32 extra0 = 0;
    f32 extra1 = 0;
    u32 extra2 = 0;
    f32 position_offset[4] = {};  // added to positions read from the vertex buffer
    u32 attr_count = 0;
    BchAttr attrs[bch_attr_limit] = {};
    u32 stride = 0;
    u32 vertex_count = 0;  // the highest index used plus one
    const u8* vertices = nullptr;
    u64 vertex_room = 0;  // bytes from vertices to the copy's end
    u32 buffer_count = 0;
    u32 submesh_count = 0;
    BchSubMesh* submeshes = nullptr;
};

struct BchBone {
    const char* name = nullptr;
    i16 parent = -1;  // a root when negative or not below the bone's own index
    u32 flags = 0;
    f32 scale[3] = {}, rotation[3] = {}, translation[3] = {};
    f32 inverse[12] = {};
};

// No feature reads a material; it is kept for what it names.
struct BchMaterial {
    const char* names[4] = {};
    const u8* texture_commands = nullptr;
    u32 texture_words = 0;
    const u8* fragment_commands = nullptr;
    u32 fragment_words = 0;
};

struct BchModel {
    const char* name = nullptr;
    u32 transform[12] = {};  // the 3x4 world matrix as stored, row by row
    u32 material_count = 0;
    BchMaterial* materials = nullptr;
    u32 mesh_count = 0;
    BchMesh* meshes = nullptr;
    u32 bone_count = 0;
    BchBone* bones = nullptr;
};

struct BchShader {
    const char* name = nullptr;
    u16 kind = 0;
    const u8* data = nullptr;
    u32 data_size = 0;
};

struct BchTexture {
    const char* name = nullptr;
    u8 format = 0;  // PICA texture format 0 to 13
    u32 width = 0, height = 0, levels = 0;
    const u8* data = nullptr;
    u64 data_size = 0;
};

struct BchFile {
    u8 version = 0;  // 0x20 or 0x21
    u8* copy = nullptr;
    u64 size = 0;
    i32 models_read = 0;  // started, counting one whose reading failed
    i32 textures_read = 0, shaders_read = 0;
    BchModel* models = nullptr;
    BchTexture* textures = nullptr;
    BchShader* shaders = nullptr;
    u32 counts[bch_sections] = {};
    char error[bch_error_size] = {};
};

// Reads length bytes at bytes into file (cleared first): 0, or -1 with the
// reason in file->error. The caller's bytes are left as they are.
int bch_read(BchFile* file, const u8* bytes, u64 length);
// Frees what bch_read filled, after success and failure alike, and clears the record.
void bch_free(BchFile* file);
// The mesh's first attribute of that kind, or null.
const BchAttr* bch_mesh_attr(const BchMesh* mesh, u32 kind);
// One vertex's value of the attribute, from (0, 0, 0, 1): the fixed value,
// else the stored components times scale; a component that would lie past
// the copy keeps its start value.
void bch_attr_value(const BchMesh* mesh, const BchAttr* attr, u32 vertex, f32 out[4]);
// One 3x4 world matrix (3 rows of 4 floats) per bone, in bone order.
void bch_bone_matrices(const BchModel* model, f32* out);

// The pieces, for the reader's callers and tests.
// A command list's register writes: value to register reg with its byte mask.
struct BchCommandSink {
    void (*write)(void* context, u32 reg, u32 value, u32 mask) = nullptr;
    void* context = nullptr;
};
// Walks the list of words at address: 0, or -1 when it does not lie in the
// bytes or a command's extra words run past it.
int bch_walk_commands(const u8* bytes, u64 length, u64 address, u64 words, const BchCommandSink* sink);
// The bytes of a texture's levels (0 for a format past 13, a width below 8 or no level).
u64 bch_texture_size(u32 format, u32 width, u32 height, u32 levels);
// Three words of a float24 vector as x, y, z, w.
void bch_unpack_float24(const u32 words[3], f32 out[4]);
