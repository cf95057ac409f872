// The presenter's contexts against fake context calls (no window, no
// driver): which versions are asked for, the shared contexts and what
// happens without them, and which contexts the shut-down deletes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "video/gl/present.h"

namespace {

struct FakeContexts {
    int major = 0, minor = 0, share = 0;
    int best = 46;          // the highest version the fake driver makes
    int refuse_shared = 0;  // refuse shared contexts from this one on (1 the first, 2 the second)
    int shared_made = 0;
    std::vector<int> asked;  // versions asked for
    std::vector<intptr_t> made, destroyed, current;
    intptr_t next = 100;
} fake;

int fake_set(SDL_GLattr a, int v) {
    if (a == SDL_GL_CONTEXT_MAJOR_VERSION) fake.major = v;
    if (a == SDL_GL_CONTEXT_MINOR_VERSION) fake.minor = v;
    if (a == SDL_GL_SHARE_WITH_CURRENT_CONTEXT) fake.share = v;
    return 0;
}

SDL_GLContext fake_create(SDL_Window*) {
    if (fake.share) {
        fake.shared_made++;
        if (fake.refuse_shared && fake.shared_made >= fake.refuse_shared) {
            SDL_SetError("no sharing here");
            return nullptr;
        }
    } else {
        fake.asked.push_back(fake.major * 10 + fake.minor);
        if (fake.major * 10 + fake.minor > fake.best) {
            SDL_SetError("version refused");
            return nullptr;
        }
    }
    intptr_t c = fake.next++;
    fake.made.push_back(c);
    fake.current.push_back(c);  // a new context is current
    return reinterpret_cast<SDL_GLContext>(c);
}

int fake_make_current(SDL_Window*, SDL_GLContext c) {
    fake.current.push_back(reinterpret_cast<intptr_t>(c));
    return 0;
}

void fake_destroy(SDL_GLContext c) {
    fake.destroyed.push_back(reinterpret_cast<intptr_t>(c));
}

SDL_Window* const window = reinterpret_cast<SDL_Window*>(0x1000);

class Contexts : public ::testing::Test {
protected:
    void SetUp() override {
        fake = FakeContexts{};
        const VideoGlContextCalls calls{fake_set, fake_create, fake_make_current, fake_destroy};
        video_gl_set_context_calls(&calls);
    }
    void TearDown() override {
        video_gl_shutdown();
        video_gl_set_context_calls(nullptr);
    }
};

TEST_F(Contexts, EachVersionIsAskedForInTurnWithoutFourFour) {
    struct Row {
        int best;
        int made;
        std::vector<int> asked;
    };
    const Row rows[] = {
        {46, 46, {46}},
        {45, 45, {46, 45}},
        // A driver offering 4.4 but not 4.5 or 4.6 gets asked for 4.3.
        {44, 43, {46, 45, 43}},
        {41, 41, {46, 45, 43, 42, 41}},
        {33, 33, {46, 45, 43, 42, 41, 40, 33}},
        {32, 0, {46, 45, 43, 42, 41, 40, 33}},
    };
    for (const Row& r : rows) {
        fake = FakeContexts{};
        fake.best = r.best;
        int version = -1;
        SDL_GLContext c = video_gl_first_context(window, &version);
        EXPECT_EQ(fake.asked, r.asked) << r.best;
        if (r.made) {
            EXPECT_NE(c, nullptr) << r.best;
            EXPECT_EQ(version, r.made) << r.best;
        } else {
            EXPECT_EQ(c, nullptr) << r.best;
        }
    }
}

TEST_F(Contexts, TheSharedContextsShareAndThePresentersIsCurrentAgain) {
    SDL_GLContext presenter = reinterpret_cast<SDL_GLContext>(intptr_t(7));
    SDL_GLContext renderer = nullptr, compile = nullptr;
    video_gl_make_shared_contexts(window, presenter, &renderer, &compile);
    EXPECT_NE(renderer, nullptr);
    EXPECT_NE(compile, nullptr);
    EXPECT_NE(renderer, compile);
    EXPECT_EQ(fake.shared_made, 2);
    EXPECT_EQ(fake.share, 0);  // sharing no longer asked for
    ASSERT_FALSE(fake.current.empty());
    EXPECT_EQ(fake.current.back(), 7);
}

TEST_F(Contexts, WithoutTheRenderersContextThereIsNoCompileContext) {
    fake.refuse_shared = 1;
    SDL_GLContext presenter = reinterpret_cast<SDL_GLContext>(intptr_t(7));
    SDL_GLContext renderer = presenter, compile = presenter;
    testing::internal::CaptureStderr();
    video_gl_make_shared_contexts(window, presenter, &renderer, &compile);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(renderer, nullptr);
    EXPECT_EQ(compile, nullptr);
    EXPECT_EQ(fake.shared_made, 1);  // the compile context was not tried
    EXPECT_NE(err.find("video: no second OpenGL context for the 3D (no sharing here): it is drawn on the CPU\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(fake.share, 0);
    EXPECT_EQ(fake.current.back(), 7);
}

TEST_F(Contexts, NoContextAtAllIsTheStartsFailure) {
    fake.best = 32;
    char error[256] = {};
    EXPECT_EQ(video_gl_init(window, error, sizeof error), -1);
    EXPECT_STREQ(error, "OpenGL 3.3: version refused");
    EXPECT_TRUE(fake.made.empty());
    // Nothing to bind, nothing to delete.
    EXPECT_EQ(video_gl_bind_renderer_context(), -1);
    EXPECT_EQ(video_gl_bind_compile_context(), -1);
    video_gl_shutdown();
    EXPECT_TRUE(fake.destroyed.empty());
}

TEST_F(Contexts, AContextAThreadTookIsLeftToItByTheShutDown) {
    // Without SDL's video the entry points cannot be looked up: the start
    // fails after making its three contexts, which the shut-down ends.
    char error[256] = {};
    EXPECT_EQ(video_gl_init(window, error, sizeof error), -1);
    EXPECT_STREQ(error, "OpenGL lacks glGetString");
    ASSERT_EQ(fake.made.size(), 3u);
    const intptr_t presenter = fake.made[0], renderer = fake.made[1], compile = fake.made[2];
    EXPECT_EQ(fake.current.back(), presenter);
    EXPECT_EQ(video_gl_bind_renderer_context(), 0);
    EXPECT_EQ(fake.current.back(), renderer);
    video_gl_shutdown();
    std::sort(fake.destroyed.begin(), fake.destroyed.end());
    EXPECT_EQ(fake.destroyed, (std::vector<intptr_t>{presenter, compile}));
    // Down again: nothing more to bind or delete.
    EXPECT_EQ(video_gl_bind_renderer_context(), -1);
    video_gl_shutdown();
    EXPECT_EQ(fake.destroyed.size(), 2u);
}

TEST_F(Contexts, TheSwapIntervalWantsAPresenterContext) {
    // Without a presenter nothing is asked of SDL (which has no video here).
    SDL_ClearError();
    video_gl_swap_interval(1);
    EXPECT_STREQ(SDL_GetError(), "");
}

}  // namespace
