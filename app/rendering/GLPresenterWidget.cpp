/*
 * Hosts a `GLPresenter` in a Qt OpenGL widget. `create` builds the presenter in a probe context on
 * an offscreen surface, so a missing or too old OpenGL throws before a widget exists. The `show`
 * methods pass frames through `withContext`, which uses the widget's own context once it is valid
 * and the probe's until then. `paintGL` later draws what the presenter holds, which is why both
 * contexts must share objects.
 */
#include "app/rendering/GLPresenterWidget.h"

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QSurfaceFormat>

#include <cmath>

#include "app/bridge/OmbrixError.h"

namespace ombrix::app {

namespace {

// The probe and the widget both ask for this format, so what is built in one suits the other.
QSurfaceFormat coreFormat() {
    QSurfaceFormat format;
    format.setRenderableType(QSurfaceFormat::OpenGL);
    format.setVersion(3, 3);
    format.setProfile(QSurfaceFormat::CoreProfile);
    return format;
}

[[noreturn]] void unavailable() {
    throw OmbrixError("OpenGL device unavailable");
}

}  // namespace

std::unique_ptr<GLPresenterWidget> GLPresenterWidget::create(bool forceFailure,
                                                             bool forceShaderFailure,
                                                             QWidget* parent) {
    if (forceFailure || GLPresenter::environmentForces("OMBRIX_FORCE_METAL_UNAVAILABLE"))
        unavailable();
    // Qt has one only if context sharing was set up, normally with `Qt::AA_ShareOpenGLContexts`
    // before the application object is made.
    QOpenGLContext* share = QOpenGLContext::globalShareContext();
    if (!share) unavailable();
    auto context = std::make_unique<QOpenGLContext>();
    context->setFormat(coreFormat());
    context->setShareContext(share);
    // `create()` can succeed with less than was asked for, so the result is checked. Versions
    // compare by major number first: (3, 2) is refused, while (4, 1) passes.
    if (!context->create() || context->shareContext() != share ||
        context->format().version() < qMakePair(3, 3) ||
        context->format().profile() != QSurfaceFormat::CoreProfile)
        unavailable();
    auto surface = std::make_unique<QOffscreenSurface>();
    surface->setFormat(context->format());
    surface->create();
    if (!surface->isValid() || !context->makeCurrent(surface.get())) unavailable();
    std::unique_ptr<GLPresenter> presenter;
    try {
        // The context keeps its address when its owner is moved into the widget, so this pointer
        // stays good for later lookups.
        QOpenGLContext* probe = context.get();
        presenter = GLPresenter::create(
            [probe](const char* name) {
                return reinterpret_cast<void*>(probe->getProcAddress(name));
            },
            false, forceShaderFailure);
    } catch (...) {
        // Releases the context before unwinding destroys the surface it is current on.
        context->doneCurrent();
        throw;
    }
    context->doneCurrent();
    return std::unique_ptr<GLPresenterWidget>(new GLPresenterWidget(
        std::move(presenter), std::move(context), std::move(surface), parent));
}

// Judges by the names of device nodes alone and opens none: `dri/card0` or `dri/renderD128` gives
// true, a `dri` holding only `by-path` gives false. A missing `dri` yields an empty iteration, not
// an exception.
bool GLPresenterWidget::gpuDevicePresent(const std::filesystem::path& devices) {
    std::error_code error;
    if (std::filesystem::exists(devices / "nvidiactl", error)) return true;
    for (const auto& entry : std::filesystem::directory_iterator(devices / "dri", error)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("card") || name.starts_with("renderD")) return true;
    }
    return false;
}

GLPresenterWidget::GLPresenterWidget(std::unique_ptr<GLPresenter> made,
                                     std::unique_ptr<QOpenGLContext> probeContext,
                                     std::unique_ptr<QOffscreenSurface> probeSurface,
                                     QWidget* parent)
    : QOpenGLWidget(parent),
      probe(std::move(probeContext)),
      surface(std::move(probeSurface)),
      presenter(std::move(made)) {
    // Must come before Qt creates the widget's context, which happens when it is first shown.
    setFormat(coreFormat());
    setAttribute(Qt::WA_TransparentForMouseEvents);
    presenter->setNeedsDisplay = [this] { update(); };
}

GLPresenterWidget::~GLPresenterWidget() {
    QOpenGLContext* drawing = context();
    // The base class destroys this context after the members are gone, and the handler from
    // `initializeGL` would then read a dead `presenter`.
    if (drawing) disconnect(drawing, nullptr, this, nullptr);
    // The presenter's objects go with a context of their share group current; its vertex
    // array exists only once the widget's own context has drawn.
    if (drawing && drawing->isValid()) {
        makeCurrent();
        presenter.reset();
        doneCurrent();
    } else if (probe->makeCurrent(surface.get())) {
        presenter.reset();
        probe->doneCurrent();
    }
    if (!drawing) return;
    // The probe compiled the programs, and the driver keeps a copy of each in it until it
    // goes. The drawing context holds on to the last programs it drew with, deleted or not,
    // until it is destroyed itself (after this body, by the base class); the probe must
    // outlive it, or the driver releases those copies into the freed probe.
    connect(drawing, &QObject::destroyed, [probe = probe.release(), surface = surface.release()] {
        // The connection names no receiver, since the widget is no longer whole when this runs.
        // The context goes before the surface it was used with.
        delete probe;
        delete surface;
    });
}

// Runs `work` with a context current and releases that same context on success and on a throw, so
// the presenter's errors reach the caller unchanged. Throws before `work` starts if the probe
// cannot be made current.
void GLPresenterWidget::withContext(const std::function<void(GLPresenter&)>& work) {
    const bool own = context() && context()->isValid();
    if (own)
        makeCurrent();
    else if (!probe->makeCurrent(surface.get()))
        throw OmbrixError("OpenGL device unavailable");
    try {
        work(*presenter);
    } catch (...) {
        own ? doneCurrent() : probe->doneCurrent();
        throw;
    }
    if (own) {
        doneCurrent();
    } else {
        // The widget's context reads what this one wrote once it is flushed.
        probe->functions()->glFlush();
        probe->doneCurrent();
    }
}

// Like the other `show` methods, schedules no repaint itself; that is left to the presenter's
// `setNeedsDisplay`.
void GLPresenterWidget::showBitmap(Bitmap& bitmap, GLPresenter::PixelRows damage) {
    withContext([&](GLPresenter& p) { p.update(bitmap, damage); });
}

void GLPresenterWidget::showText(const TextFrame& frame, const GridGeometry& grid) {
    withContext([&](GLPresenter& p) { p.updateText(frame, grid); });
}

void GLPresenterWidget::showLayers(Bitmap& background, Bitmap& foreground,
                                   GLPresenter::PixelRows damage,
                                   const std::vector<ImagePlacement>& placements,
                                   const std::map<std::uint32_t, ImageStore::Entry>& pixels,
                                   const GridGeometry& grid) {
    withContext([&](GLPresenter& p) {
        p.updateLayers(background, foreground, damage, placements, pixels, grid);
    });
}

void GLPresenterWidget::showImages(const std::vector<ImagePlacement>& placements,
                                   const std::map<std::uint32_t, ImageStore::Entry>& pixels,
                                   const GridGeometry& grid) {
    withContext([&](GLPresenter& p) { p.updateImages(placements, pixels, grid); });
}

void GLPresenterWidget::releaseTextures() {
    withContext([](GLPresenter& p) { p.releaseTextures(); });
}

void GLPresenterWidget::setClearColor(RGB color) {
    presenter->setClearColor(color);
    update();
}

void GLPresenterWidget::setFailureHandler(std::function<void(const std::string&)> handler) {
    presenter->onFailure = std::move(handler);
}

// Qt calls this once for each context it makes for the widget, so a remade context gets its own
// connection.
void GLPresenterWidget::initializeGL() {
    // Moving the widget to another window remakes its context; the vertex array belonged to
    // the old one.
    connect(context(), &QOpenGLContext::aboutToBeDestroyed, this, [this] {
        if (!presenter) return;
        makeCurrent();
        presenter->forgetDrawContext();
        doneCurrent();
    });
}

void GLPresenterWidget::paintGL() {
    const double ratio = devicePixelRatioF();
    // Qt sizes are logical while the framebuffer counts device pixels: a width of 333 at ratio
    // 1.25 is 416.25, rounded to 416. `preserved` stays false, so each pass draws the whole frame.
    presenter->draw(defaultFramebufferObject(), static_cast<int>(std::lround(width() * ratio)),
                    static_cast<int>(std::lround(height() * ratio)));
}

}  // namespace ombrix::app
