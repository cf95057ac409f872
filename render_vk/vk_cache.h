// The shader and pipeline cache files as the start-up uses them.
#pragma once

// Recreates the shader seed's modules and compiles its pipelines before the
// game draws (the preload threads are joined before it returns).
void pica_vk_preload_shaders();
