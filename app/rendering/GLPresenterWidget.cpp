#include "app/rendering/GLPresenterWidget.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QOpenGLWindow>
#include <QResizeEvent>
#include <QSurfaceFormat>

#include <algorithm>
#include <cctype>
#include <cmath>

#include "app/bridge/OmbrixError.h"

namespace ombrix::app {

namespace {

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
    QOpenGLContext* share = QOpenGLContext::globalShareContext();
    if (!share) unavailable();
    auto context = std::make_unique<QOpenGLContext>();
    context->setFormat(coreFormat());
    context->setShareContext(share);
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
        QOpenGLContext* probe = context.get();
        presenter = GLPresenter::create(
            [probe](const char* name) {
                return reinterpret_cast<void*>(probe->getProcAddress(name));
            },
            false, forceShaderFailure);
    } catch (...) {
        context->doneCurrent();
        throw;
    }
    context->doneCurrent();
    return std::unique_ptr<GLPresenterWidget>(new GLPresenterWidget(
        std::move(presenter), std::move(context), std::move(surface), parent));
}

const std::optional<std::string>& GLPresenterWidget::rendererName() {
    static const std::optional<std::string> name = []() -> std::optional<std::string> {
        // The application's share context already exists: asking it costs no context of its
        // own at launch. Its driver is the one every context of the group gets.
        QOpenGLContext* share = QOpenGLContext::globalShareContext();
        if (!share || !share->isValid()) return std::nullopt;
        QOffscreenSurface surface;
        surface.setFormat(share->format());
        surface.create();
        if (!surface.isValid() || !share->makeCurrent(&surface)) return std::nullopt;
        const auto* text = share->functions()->glGetString(GL_RENDERER);
        std::string renderer = text ? reinterpret_cast<const char*>(text) : "";
        share->doneCurrent();
        return renderer;
    }();
    return name;
}

bool GLPresenterWidget::isSoftwareRenderer(std::string_view name) {
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (std::string_view software : {"llvmpipe", "softpipe", "swrast", "software rasterizer"}) {
        if (lower.find(software) != std::string::npos) return true;
    }
    return false;
}

bool GLPresenterWidget::gpuDevicePresent(const std::filesystem::path& devices) {
    std::error_code error;
    if (std::filesystem::exists(devices / "nvidiactl", error)) return true;
    for (const auto& entry : std::filesystem::directory_iterator(devices / "dri", error)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("card") || name.starts_with("renderD")) return true;
    }
    return false;
}

bool GLPresenterWidget::prefersCPU() {
    if (GLPresenter::environmentForces("OMBRIX_FORCE_OPENGL")) return false;
    const std::optional<std::string>& renderer = rendererName();
    return renderer && isSoftwareRenderer(*renderer);
}

/// The pane's native window: transparent for input and focus, which stay with the widgets. It
/// draws straight into the window's back buffer, whole frames of the instances in use: keeping
/// the last frame would take a framebuffer object copied to the window at every swap, and that
/// copy of the whole window costs more than drawing every row again.
class GLPresenterWidget::Surface final : public QOpenGLWindow {
public:
    explicit Surface(GLPresenterWidget& owner)
        : QOpenGLWindow(QOpenGLContext::globalShareContext(), QOpenGLWindow::NoPartialUpdate),
          host(owner) {
        setFormat(coreFormat());
        setFlags(Qt::WindowTransparentForInput | Qt::WindowDoesNotAcceptFocus);
    }

    /// Draws the frame on the next turn of the event loop: a window's own update requests wait
    /// for the platform's frame timer (5 ms on X without a frame-sync window manager), which
    /// would delay every key's echo by that much.
    void redrawSoon() {
        update();  // marks the window for the update request that follows
        wanted = true;
        if (posted) return;
        posted = true;
        QCoreApplication::postEvent(this, new QEvent(QEvent::UpdateRequest));
    }

    /// Draws the frame into the back buffer and swaps nothing, leaving the window's context
    /// current for reading it back.
    void drawNow() {
        makeCurrent();
        drawFrame();
    }

protected:
    bool event(QEvent* event) override {
        if (event->type() == QEvent::UpdateRequest) {
            // The platform's request that `update()` also started comes after the frame was
            // drawn for the posted one, and the window would draw the same frame again for it.
            // Exposes draw without an update request.
            const bool ours = posted;
            posted = false;
            if (!ours && !wanted) return true;
        }
        return QOpenGLWindow::event(event);
    }

    void initializeGL() override {
        // Moving the pane to another window may remake the context; the vertex array belonged
        // to the old one.
        connect(context(), &QOpenGLContext::aboutToBeDestroyed, &host, [this] {
            if (!host.presenter) return;
            makeCurrent();
            host.presenter->forgetDrawContext();
            doneCurrent();
        });
    }

    void paintGL() override {
        wanted = false;
        drawFrame();
    }

private:
    void drawFrame() {
        const double ratio = devicePixelRatio();
        // A back buffer holds nothing certain after a swap: the whole frame is drawn.
        host.presenter->draw(defaultFramebufferObject(),
                             static_cast<int>(std::lround(width() * ratio)),
                             static_cast<int>(std::lround(height() * ratio)), false);
    }

    GLPresenterWidget& host;
    bool posted = false;  ///< an update request of ours is on its way
    bool wanted = false;  ///< a frame was asked for since the last one drawn
};

GLPresenterWidget::GLPresenterWidget(std::unique_ptr<GLPresenter> made,
                                     std::unique_ptr<QOpenGLContext> probeContext,
                                     std::unique_ptr<QOffscreenSurface> probeSurface,
                                     QWidget* parent)
    : QWidget(parent),
      probe(std::move(probeContext)),
      surface(std::move(probeSurface)),
      presenter(std::move(made)) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    window = new Surface(*this);
    container = QWidget::createWindowContainer(window, this);
    container->setAttribute(Qt::WA_TransparentForMouseEvents);
    container->setFocusPolicy(Qt::NoFocus);
    container->setGeometry(rect());
    presenter->setNeedsDisplay = [this] { window->redrawSoon(); };
}

GLPresenterWidget::~GLPresenterWidget() {
    QOpenGLContext* drawing = drawingContext();
    if (drawing) disconnect(drawing, nullptr, this, nullptr);
    // The presenter's objects go with a context of their share group current; its vertex
    // array exists only once the window's own context has drawn.
    if (drawing && drawing->isValid()) {
        window->makeCurrent();
        presenter.reset();
        window->doneCurrent();
    } else if (probe->makeCurrent(surface.get())) {
        presenter.reset();
        probe->doneCurrent();
    }
    if (!drawing) return;
    // The probe compiled the programs, and the driver keeps a copy of each in it until it
    // goes. The drawing context holds on to the last programs it drew with, deleted or not,
    // until it is destroyed itself (with the window, after this body); the probe must outlive
    // it, or the driver releases those copies into the freed probe.
    connect(drawing, &QObject::destroyed, [probe = probe.release(), surface = surface.release()] {
        delete probe;
        delete surface;
    });
}

QOpenGLContext* GLPresenterWidget::drawingContext() const {
    return window->context();
}

void GLPresenterWidget::withContext(const std::function<void(GLPresenter&)>& work) {
    QOpenGLContext* drawing = drawingContext();
    const bool own = drawing && drawing->isValid();
    if (own)
        window->makeCurrent();
    else if (!probe->makeCurrent(surface.get()))
        throw OmbrixError("OpenGL device unavailable");
    try {
        work(*presenter);
    } catch (...) {
        own ? window->doneCurrent() : probe->doneCurrent();
        throw;
    }
    if (own) {
        window->doneCurrent();
    } else {
        // The window's context reads what this one wrote once it is flushed.
        probe->functions()->glFlush();
        probe->doneCurrent();
    }
}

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
    window->redrawSoon();
}

void GLPresenterWidget::setOverlay(const QImage& image, QPoint at) {
    if (image.isNull()) {
        withContext([](GLPresenter& p) { p.setOverlay(nullptr, 0, 0, 0); });
        return;
    }
    const QImage pixels = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    withContext([&](GLPresenter& p) {
        p.setOverlay(pixels.constBits(), pixels.width(), pixels.height(),
                     static_cast<int>(pixels.bytesPerLine()), at.x(), at.y());
    });
}

QImage GLPresenterWidget::grabFramebuffer() {
    // The window's context exists once it has been exposed.
    QDeadlineTimer guard(5000);
    while (!window->isValid() && !guard.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // The frame asked for is drawn now into the back buffer and read from there before any
    // swap, after which the back buffer holds nothing certain.
    window->drawNow();
    return window->grabFramebuffer();
}

void GLPresenterWidget::setFailureHandler(std::function<void(const std::string&)> handler) {
    presenter->onFailure = std::move(handler);
}

void GLPresenterWidget::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    container->setGeometry(rect());
}

}  // namespace ombrix::app
