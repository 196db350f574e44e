// An OpenGL 3.3 core context without a display (EGL on Mesa's surfaceless platform) drawing
// into a framebuffer of its own, for the presenter's pixel tests.
#pragma once

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/glcorearb.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "app/rendering/GLPresenter.h"

namespace ombrix::app::testing {

class OffscreenGL {
public:
    /// A current context with a width × height target; nothing when no EGL device exists.
    static std::unique_ptr<OffscreenGL> create(int width, int height);
    ~OffscreenGL();

    /// The context's GL functions by name.
    static void* function(const char* name);
    static GLPresenter::Loader loader();

    /// Makes the target width × height pixels.
    void resize(int width, int height);
    unsigned framebuffer() const { return fbo; }
    int width() const { return w; }
    int height() const { return h; }
    /// The target's pixels as 32-bit premultiplied ARGB words, the top row first (the CPU
    /// bitmap's layout).
    std::vector<std::uint32_t> read() const;
    /// An integer state value (glGetIntegerv).
    int integer(GLenum name) const;

private:
    OffscreenGL() = default;

    EGLDisplay display = EGL_NO_DISPLAY;
    EGLContext context = EGL_NO_CONTEXT;
    GLuint fbo = 0;
    GLuint colour = 0;
    int w = 0;
    int h = 0;
};

}  // namespace ombrix::app::testing
