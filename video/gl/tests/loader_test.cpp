// The loader and the shader building against fake entry points (no window,
// no driver): the load's order and its first missing name, the version, the
// extension search, and what the driver is given and what its log becomes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "video/gl/gl.h"

using namespace glfn;

namespace {

// Restores every pointer after a test.
class FakeGl : public ::testing::Test {
protected:
// Expands to one member for each entry point, initialised with the pointer's present value. That
// happens as the fixture is built, so before a SetUp or a test body puts a fake in.
#define SAVE(type, name) type saved_##name = name;
    VIDEO_GL_FUNCTIONS(SAVE)
#undef SAVE
    void TearDown() override {
// Runs even when an ASSERT ended the test early, so a fake does not leak into the next one.
#define RESTORE(type, name) name = saved_##name;
        VIDEO_GL_FUNCTIONS(RESTORE)
#undef RESTORE
    }
};

// Gives the lookup an address that is not null. It is there to be compared; a call through a
// pointer of another type would be undefined.
void placeholder() {}

// The one name the lookup refuses, or null to find them all. The fixture does not restore it, so
// tests set it themselves.
const char* missing_name = nullptr;
int major_version = 4, minor_version = 1;

void* lookup_all_but(const char* name);

void APIENTRY fake_get_integerv(GLenum what, GLint* out) {
    if (what == GL_MAJOR_VERSION) *out = major_version;
    if (what == GL_MINOR_VERSION) *out = minor_version;
    if (what == GL_NUM_EXTENSIONS) *out = 4;
}

// The search must get past a longer name that begins with the wanted one, and past a null entry,
// before it reaches the right name at the end. The fakes report a count of 4, which must match
// this list.
const char* const extensions[] = {"GL_ARB_shading_language_packingX", nullptr, "GL_KHR_debug",
                                  "GL_ARB_shading_language_packing"};
const GLubyte* APIENTRY fake_get_stringi(GLenum what, GLuint i) {
    if (what != GL_EXTENSIONS || i >= 4) return nullptr;
    return reinterpret_cast<const GLubyte*>(extensions[i]);
}

void* lookup_all_but(const char* name) {
    if (missing_name && std::strcmp(name, missing_name) == 0) return nullptr;
    if (std::strcmp(name, "glGetIntegerv") == 0) return reinterpret_cast<void*>(fake_get_integerv);
    if (std::strcmp(name, "glGetStringi") == 0) return reinterpret_cast<void*>(fake_get_stringi);
    return reinterpret_cast<void*>(placeholder);
}

TEST_F(FakeGl, TheListHasEveryEntryPointOnceInItsOrder) {
    size_t count = 0;
    const char* const* names = video_gl_function_names(&count);
    // The count and a few positions pin the list down. A change to VIDEO_GL_FUNCTIONS that moves
    // one of these names needs new numbers here; the last index is count - 1 = 104.
    ASSERT_EQ(count, 105u);
    EXPECT_STREQ(names[0], "glGetString");
    EXPECT_STREQ(names[3], "glGetError");
    EXPECT_STREQ(names[85], "glLinkProgram");
    EXPECT_STREQ(names[104], "glGetQueryObjectui64v");
    for (size_t i = 0; i < count; i++) {
        for (size_t j = i + 1; j < count; j++) EXPECT_STRNE(names[i], names[j]);
    }
}

TEST_F(FakeGl, AllFoundGivesTheContextsVersion) {
    missing_name = nullptr;
    major_version = 4;
    minor_version = 1;
    // Starts as something other than null, so the check below proves that a full load clears it.
    const char* missing = "unset";
    EXPECT_EQ(video_gl_load_with(lookup_all_but, &missing), 1);
    EXPECT_EQ(missing, nullptr);
    EXPECT_EQ(video_gl_version(), 41);
    // The list's last entry is set, so the load went through to its end.
    EXPECT_EQ(reinterpret_cast<void*>(glGetQueryObjectui64v), reinterpret_cast<void*>(placeholder));
    major_version = 3;
    minor_version = 3;
    // A second load must replace the version of the first.
    EXPECT_EQ(video_gl_load_with(lookup_all_but, &missing), 1);
    EXPECT_EQ(video_gl_version(), 33);
}

TEST_F(FakeGl, TheFirstMissingNameEndsTheLoadAndKeepsWhatCameBefore) {
    // Each of these in turn: what came before is loaded, what follows not.
    for (const char* name : {"glGetString", "glBlitFramebuffer", "glLinkProgram", "glGetQueryObjectui64v"}) {
// Every pointer is cleared first, so one that is set afterwards was set by this load.
#define CLEAR(type, fn) fn = nullptr;
        VIDEO_GL_FUNCTIONS(CLEAR)
#undef CLEAR
        missing_name = name;
        const char* missing = nullptr;
        EXPECT_EQ(video_gl_load_with(lookup_all_but, &missing), 0) << name;
        ASSERT_NE(missing, nullptr);
        EXPECT_STREQ(missing, name);
        size_t count = 0;
        const char* const* names = video_gl_function_names(&count);
        // Turns false at the missing name itself, so that pointer must be null too. With
        // glLinkProgram missing, entries 0 to 84 are set and 85 to 104 are null.
        bool before = true;
        size_t i = 0;
// Expanded once for each entry point, with names[i] moving along in step, so it also holds the
// name list to the macro's order.
#define CHECK(type, fn)                                                        \
    if (std::strcmp(names[i], name) == 0) before = false;                      \
    EXPECT_EQ(fn != nullptr, before) << #fn << " with " << name << " missing"; \
    i++;
        VIDEO_GL_FUNCTIONS(CHECK)
#undef CHECK
    }
    missing_name = nullptr;
}

TEST_F(FakeGl, AnExtensionIsFoundOnlyByItsWholeName) {
    missing_name = nullptr;
    // The caller may pass null when it does not want the missing name.
    ASSERT_EQ(video_gl_load_with(lookup_all_but, nullptr), 1);
    EXPECT_TRUE(video_gl_has_extension("GL_ARB_shading_language_packing"));
    EXPECT_TRUE(video_gl_has_extension("GL_KHR_debug"));
    // A prefix of a listed name, and a name a listed one begins with.
    EXPECT_FALSE(video_gl_has_extension("GL_ARB_shading_language"));
    EXPECT_FALSE(video_gl_has_extension("GL_KHR_debug_output"));
    // Neither an empty nor a null name is found, even though the list holds a null entry.
    EXPECT_FALSE(video_gl_has_extension(""));
    EXPECT_FALSE(video_gl_has_extension(nullptr));
}

// ---- Shader building

struct ShaderLog {
    std::vector<std::string> strings;  // what the last glShaderSource got
    bool compile_ok = true, link_ok = true;
    const char* log = "";
    std::vector<GLuint> deleted_shaders, deleted_programs;
    // Shader numbers count up from 10, so a test can tell from a number which shader was made
    // first.
    GLuint next = 10;
} shaders;

GLuint APIENTRY fake_create_shader(GLenum) {
    return shaders.next++;
}
void APIENTRY fake_shader_source(GLuint, GLsizei count, const GLchar* const* strings, const GLint* lengths) {
    // Null lengths tell OpenGL that each string ends at its zero byte, which the copying below
    // relies on.
    EXPECT_EQ(lengths, nullptr);
    shaders.strings.clear();
    for (GLsizei i = 0; i < count; i++) shaders.strings.emplace_back(strings[i]);
}
void APIENTRY fake_compile(GLuint) {}
void APIENTRY fake_shader_iv(GLuint, GLenum what, GLint* out) {
    if (what == GL_COMPILE_STATUS) *out = shaders.compile_ok ? GL_TRUE : GL_FALSE;
}
// Serves shaders and programs alike, and holds the caller to a buffer of 2048 bytes.
void APIENTRY fake_info_log(GLuint, GLsizei size, GLsizei*, GLchar* out) {
    EXPECT_EQ(size, 2048);
    std::snprintf(out, size_t(size), "%s", shaders.log);
}
void APIENTRY fake_delete_shader(GLuint s) {
    shaders.deleted_shaders.push_back(s);
}
GLuint APIENTRY fake_create_program() {
    // Far from the shader numbers, so the two kinds cannot be mixed up in the deleted lists.
    return 77;
}
void APIENTRY fake_attach(GLuint, GLuint) {}
void APIENTRY fake_link(GLuint) {}
void APIENTRY fake_program_iv(GLuint, GLenum what, GLint* out) {
    if (what == GL_LINK_STATUS) *out = shaders.link_ok ? GL_TRUE : GL_FALSE;
}
void APIENTRY fake_delete_program(GLuint p) {
    shaders.deleted_programs.push_back(p);
}

class FakeShaders : public FakeGl {
protected:
    void SetUp() override {
        // Starts the numbers at 10 again for each test. The real pointers were saved when the
        // fixture was built, and the inherited TearDown puts them back.
        shaders = ShaderLog{};
        glCreateShader = fake_create_shader;
        glShaderSource = fake_shader_source;
        glCompileShader = fake_compile;
        glGetShaderiv = fake_shader_iv;
        glGetShaderInfoLog = fake_info_log;
        glGetProgramInfoLog = fake_info_log;
        glDeleteShader = fake_delete_shader;
        glCreateProgram = fake_create_program;
        glAttachShader = fake_attach;
        glLinkProgram = fake_link;
        glGetProgramiv = fake_program_iv;
        glDeleteProgram = fake_delete_program;
    }
};

TEST_F(FakeShaders, AHeaderTakesThePlaceOfTheVersionLine) {
    const char* source = "#version 450\nlayout(location = 0) out vec4 o;\nvoid main() {}\n";
    EXPECT_EQ(video_gl_compile_shader("present", GL_FRAGMENT_SHADER, "#version 330 core", source), 10u);
    ASSERT_EQ(shaders.strings.size(), 3u);
    EXPECT_EQ(shaders.strings[0], "#version 330 core");
    EXPECT_EQ(shaders.strings[1], "\n#define VARYING(n)\n#define gl_VertexIndex gl_VertexID\n#line 2\n");
    EXPECT_EQ(shaders.strings[2], "layout(location = 0) out vec4 o;\nvoid main() {}\n");
    // A source of one line is given whole after the header.
    video_gl_compile_shader("one", GL_VERTEX_SHADER, "#version 330 core", "void main() {}");
    ASSERT_EQ(shaders.strings.size(), 3u);
    EXPECT_EQ(shaders.strings[2], "void main() {}");
    // Without a header the source goes as it is.
    video_gl_compile_shader("plain", GL_VERTEX_SHADER, nullptr, source);
    ASSERT_EQ(shaders.strings.size(), 1u);
    EXPECT_EQ(shaders.strings[0], source);
    EXPECT_TRUE(shaders.deleted_shaders.empty());
}

TEST_F(FakeShaders, AFailedCompileIsPrintedWithItsLabelKindAndLogOnOneLine) {
    shaders.compile_ok = false;
    shaders.log = "0:2(7): error: syntax error\n0:3(1): error: another\n";
    testing::internal::CaptureStderr();
    EXPECT_EQ(video_gl_compile_shader("fsr_easu", GL_FRAGMENT_SHADER, "#version 400 core", "#version 450\nx\n"), 0u);
    EXPECT_EQ(video_gl_compile_shader("present", GL_VERTEX_SHADER, nullptr, "x"), 0u);
    std::string err = testing::internal::GetCapturedStderr();
    // The newline between the two errors became "; ", and the log's last one ends the printed
    // line.
    EXPECT_NE(err.find("video: OpenGL fsr_easu fragment shader: 0:2(7): error: syntax error; 0:3(1): error: another\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("video: OpenGL present vertex shader: 0:2(7)"), std::string::npos) << err;
    // Each failed shader is deleted by the compile that made it.
    EXPECT_EQ(shaders.deleted_shaders, (std::vector<GLuint>{10, 11}));
}

TEST_F(FakeShaders, AProgramDeletesItsShadersWhateverHappens) {
    // Both compile and link: the program, both shaders deleted.
    EXPECT_EQ(video_gl_program("present", "#version 330 core", "#version 450\nv\n", "#version 450\nf\n"), 77u);
    EXPECT_EQ(shaders.deleted_shaders, (std::vector<GLuint>{10, 11}));
    EXPECT_TRUE(shaders.deleted_programs.empty());
    // The link fails: its log printed, the program and both shaders deleted.
    shaders.deleted_shaders.clear();
    shaders.link_ok = false;
    shaders.log = "error: linking";
    testing::internal::CaptureStderr();
    EXPECT_EQ(video_gl_program("fsr_rcas", "#version 400 core", "#version 450\nv\n", "#version 450\nf\n"), 0u);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("video: OpenGL fsr_rcas program: error: linking\n"), std::string::npos) << err;
    // The numbers go on from the first build, since only the deleted list was cleared: 12 is the
    // vertex shader and 13 the fragment shader.
    EXPECT_EQ(shaders.deleted_shaders, (std::vector<GLuint>{12, 13}));
    EXPECT_EQ(shaders.deleted_programs, (std::vector<GLuint>{77}));
}

TEST_F(FakeShaders, AFragmentShaderThatFailsTakesTheVertexShaderWithIt) {
    // The vertex shader compiles (10); the fragment shader then fails.
    struct Once {
        static void APIENTRY shader_iv(GLuint s, GLenum what, GLint* out) {
            // The vertex shader is made first and so gets 10; the fragment shader gets 11 and
            // fails.
            if (what == GL_COMPILE_STATUS) *out = s == 10 ? GL_TRUE : GL_FALSE;
        }
    };
    glGetShaderiv = Once::shader_iv;
    testing::internal::CaptureStderr();
    EXPECT_EQ(video_gl_program("present", "#version 330 core", "#version 450\nv\n", "#version 450\nf\n"), 0u);
    testing::internal::GetCapturedStderr();
    // The order shows who deletes what: the failed compile drops its own shader 11 first, and then
    // the program's build drops the vertex shader 10.
    EXPECT_EQ(shaders.deleted_shaders, (std::vector<GLuint>{11, 10}));
    EXPECT_TRUE(shaders.deleted_programs.empty());
}

}  // namespace
