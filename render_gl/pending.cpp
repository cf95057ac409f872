// Stand-ins for the OpenGL PICA renderer until it is built: it never starts
// and is never active, so the renderer front leaves every draw to the
// software rasteriser.
#include "gpu/draw/pica_hw.h"
#include "render_gl/pica_gl.h"

int pica_gl_init() {
    return -1;
}

int pica_gl_active() {
    return 0;
}

// Never started, so it keeps no presented screens.
void pica_gl_screens_lock(int) {}

int pica_gl_screen_find(u32, u32*, int*, int*, void**) {
    return 0;
}

void pica_gl_screen_fence(void*) {}

// Never active, so it holds no read-back.
int pica_gl_screen_copy(unsigned, unsigned char*) {
    return 0;
}

const PicaRendererOps* pica_gl_renderer() {
    static const PicaRendererOps ops = [] {
        PicaRendererOps o{};
        o.prefix = "pica_gl";
        o.caps.gpu_vertex_shading = true;
        o.caps.draws_always_ready = true;
        o.init = pica_gl_init;
        return o;
    }();
    return &ops;
}
