// The widget that shows a pane's GPU frames: a QOpenGLWindow of its own, in a window container
// transparent for mouse events and focus, hosting a `GLPresenter` that draws from `paintGL`. A
// frame is drawn and swapped in the pane's native window alone; the top-level window is not
// composed again for it. The widgets stacked over the pane cannot show over a native window, so
// their pixels come in as an overlay that the presenter lays over every frame. The host is made
// only after an OpenGL 3.3 core context sharing the application's global share context has
// compiled the presenter's programs, so a machine without OpenGL (or a broken shader) fails
// before any native window exists. The application sets `Qt::AA_ShareOpenGLContexts` before it
// creates QApplication. GUI thread only.
#pragma once

#include <QImage>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/rendering/GLPresenter.h"

class QOffscreenSurface;
class QOpenGLContext;

namespace ombrix::app {

class GLPresenterWidget final : public QWidget {
public:
    /// The host with its presenter, or throws `OmbrixError` with the sentence the pane shows:
    /// "OpenGL device unavailable" when forced (`forceFailure`, or `OMBRIX_FORCE_METAL_UNAVAILABLE`
    /// exactly "1"), without a global share context or a 3.3 core context; the compiler's log
    /// when a program fails (`forceShaderFailure`, or `OMBRIX_FORCE_SHADER_ERROR` "1").
    static std::unique_ptr<GLPresenterWidget> create(bool forceFailure, bool forceShaderFailure,
                                                     QWidget* parent = nullptr);

    /// `GL_RENDERER` of the application's global share context, asked once a process; nothing
    /// without that context.
    static const std::optional<std::string>& rendererName();
    /// Whether a renderer of that name rasterises in software (Mesa's llvmpipe, softpipe and
    /// swrast): no GPU to draw with, where the CPU path draws faster.
    static bool isSoftwareRenderer(std::string_view name);
    /// Whether the pane should draw on the CPU because the only OpenGL is a software one:
    /// a choice, not a failure. `OMBRIX_FORCE_OPENGL` exactly "1" keeps the OpenGL path.
    static bool prefersCPU();

    /// Whether the machine has a device that could draw OpenGL in hardware: a DRM node
    /// (`dri/card*`, `dri/renderD*`) or NVIDIA's control device below `devices`. Without one any
    /// OpenGL is a software rasteriser, so the application makes no share context (whose
    /// making loads the driver, a tenth of a second at launch) and panes draw on the CPU path.
    static bool gpuDevicePresent(const std::filesystem::path& devices = "/dev");
    ~GLPresenterWidget() override;

    // The presenter's updates with a context current; each asks for a redraw and throws as
    // the presenter does, keeping the frame on screen.
    void showBitmap(Bitmap& bitmap, GLPresenter::PixelRows damage);
    void showText(const TextFrame& frame, const GridGeometry& grid);
    void showLayers(Bitmap& background, Bitmap& foreground, GLPresenter::PixelRows damage,
                    const std::vector<ImagePlacement>& placements,
                    const std::map<std::uint32_t, ImageStore::Entry>& pixels,
                    const GridGeometry& grid);
    void showImages(const std::vector<ImagePlacement>& placements,
                    const std::map<std::uint32_t, ImageStore::Entry>& pixels,
                    const GridGeometry& grid);
    void releaseTextures();
    void setClearColor(RGB color);
    /// Lays `image` (premultiplied ARGB32, device pixels) over every frame with its top-left
    /// corner at device pixel `at` of this widget; a null image for nothing.
    void setOverlay(const QImage& image, QPoint at);

    /// The frame on screen, drawn afresh (tests).
    QImage grabFramebuffer();

    /// Told, on the GUI thread, about a failure while drawing (the view's software fallback).
    void setFailureHandler(std::function<void(const std::string&)> handler);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    class Surface;

    GLPresenterWidget(std::unique_ptr<GLPresenter> presenter, std::unique_ptr<QOpenGLContext> probe,
                      std::unique_ptr<QOffscreenSurface> surface, QWidget* parent);

    /// Runs `work` with the window's context current, or the probe's before the window's exists.
    void withContext(const std::function<void(GLPresenter&)>& work);
    /// The window's drawing context, once it has one.
    QOpenGLContext* drawingContext() const;

    /// The context that compiled the presenter's programs, and its surface; both outlive the
    /// window's own last context.
    std::unique_ptr<QOpenGLContext> probe;
    std::unique_ptr<QOffscreenSurface> surface;
    std::unique_ptr<GLPresenter> presenter;
    /// The native window (owned by the container) and its container, a child filling this.
    Surface* window = nullptr;
    QWidget* container = nullptr;
};

}  // namespace ombrix::app
