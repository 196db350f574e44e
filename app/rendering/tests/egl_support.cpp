/*
 * Sets up the off-screen target in a fixed order: display, API, context, then the texture and
 * framebuffer, which need the context to be current. Drawing goes to framebuffer(), and read()
 * brings the pixels back flipped to top row first. GL entry points are looked up by name at each
 * call through one helper.
 */
#include "app/rendering/tests/egl_support.h"

namespace ombrix::app::testing {

namespace {

template <typename F>
F gl(const char* name) {
    return reinterpret_cast<F>(OffscreenGL::function(name));
}

}  // namespace

void* OffscreenGL::function(const char* name) {
    return reinterpret_cast<void*>(eglGetProcAddress(name));
}

GLPresenter::Loader OffscreenGL::loader() {
    return [](const char* name) { return function(name); };
}

std::unique_ptr<OffscreenGL> OffscreenGL::create(int width, int height) {
    // Owns the half-built object from the start, so each early return runs the destructor on
    // whatever exists by then.
    std::unique_ptr<OffscreenGL> made(new OffscreenGL);
    made->display =
        eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    EGLint major = 0, minor = 0;
    if (made->display == EGL_NO_DISPLAY || !eglInitialize(made->display, &major, &minor))
        return nullptr;
    // EGL starts with OpenGL ES as the current API, so this has to precede context creation to get
    // desktop OpenGL.
    if (!eglBindAPI(EGL_OPENGL_API)) return nullptr;
    const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION,
                                 3,
                                 EGL_CONTEXT_MINOR_VERSION,
                                 3,
                                 EGL_CONTEXT_OPENGL_PROFILE_MASK,
                                 EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
                                 EGL_NONE};
    made->context = eglCreateContext(made->display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
    if (made->context == EGL_NO_CONTEXT ||
        !eglMakeCurrent(made->display, EGL_NO_SURFACE, EGL_NO_SURFACE, made->context))
        return nullptr;
    made->resize(width, height);
    return made;
}

OffscreenGL::~OffscreenGL() {
    // The GL objects go while the context is still current, then the context is released and
    // destroyed, and the display is terminated last. fbo and colour are zero until resize runs,
    // which skips the GL calls when creation failed halfway.
    if (context != EGL_NO_CONTEXT) {
        if (fbo) gl<PFNGLDELETEFRAMEBUFFERSPROC>("glDeleteFramebuffers")(1, &fbo);
        if (colour) gl<PFNGLDELETETEXTURESPROC>("glDeleteTextures")(1, &colour);
        eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        eglDestroyContext(display, context);
    }
    if (display != EGL_NO_DISPLAY) eglTerminate(display);
}

// The framebuffer name may change here, so callers must ask framebuffer() again.
void OffscreenGL::resize(int width, int height) {
    if (fbo) gl<PFNGLDELETEFRAMEBUFFERSPROC>("glDeleteFramebuffers")(1, &fbo);
    if (colour) gl<PFNGLDELETETEXTURESPROC>("glDeleteTextures")(1, &colour);
    w = width;
    h = height;
    gl<PFNGLGENTEXTURESPROC>("glGenTextures")(1, &colour);
    gl<PFNGLBINDTEXTUREPROC>("glBindTexture")(GL_TEXTURE_2D, colour);
    gl<PFNGLTEXIMAGE2DPROC>("glTexImage2D")(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_BGRA,
                                            GL_UNSIGNED_BYTE, nullptr);
    gl<PFNGLBINDTEXTUREPROC>("glBindTexture")(GL_TEXTURE_2D, 0);
    gl<PFNGLGENFRAMEBUFFERSPROC>("glGenFramebuffers")(1, &fbo);
    gl<PFNGLBINDFRAMEBUFFERPROC>("glBindFramebuffer")(GL_FRAMEBUFFER, fbo);
    gl<PFNGLFRAMEBUFFERTEXTURE2DPROC>("glFramebufferTexture2D")(
        GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, colour, 0);
    // No default framebuffer exists in this surfaceless context, so a caller has to bind
    // framebuffer() before drawing.
    gl<PFNGLBINDFRAMEBUFFERPROC>("glBindFramebuffer")(GL_FRAMEBUFFER, 0);
}

std::vector<std::uint32_t> OffscreenGL::read() const {
    std::vector<std::uint32_t> bottomUp(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    gl<PFNGLFINISHPROC>("glFinish")();
    gl<PFNGLBINDFRAMEBUFFERPROC>("glBindFramebuffer")(GL_FRAMEBUFFER, fbo);
    gl<PFNGLPIXELSTOREIPROC>("glPixelStorei")(GL_PACK_ALIGNMENT, 4);
    // On a little-endian machine, BGRA bytes read as one word give 0xAARRGGBB.
    gl<PFNGLREADPIXELSPROC>("glReadPixels")(0, 0, w, h, GL_BGRA, GL_UNSIGNED_BYTE, bottomUp.data());
    gl<PFNGLBINDFRAMEBUFFERPROC>("glBindFramebuffer")(GL_FRAMEBUFFER, 0);
    // GL counts rows from the bottom.
    std::vector<std::uint32_t> rows(bottomUp.size());
    for (int y = 0; y < h; ++y) {
        std::copy_n(bottomUp.begin() + std::ptrdiff_t(y) * w, w,
                    rows.begin() + std::ptrdiff_t(h - 1 - y) * w);
    }
    return rows;
}

int OffscreenGL::integer(GLenum name) const {
    GLint value = 0;
    // Has room for a single value, so name must not be a state with several, such as GL_VIEWPORT
    // with four.
    gl<PFNGLGETINTEGERVPROC>("glGetIntegerv")(name, &value);
    return value;
}

}  // namespace ombrix::app::testing
