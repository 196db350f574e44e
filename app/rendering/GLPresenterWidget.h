// The widget that shows a pane's GPU frames: a QOpenGLWidget, transparent for mouse events,
// that hosts a `GLPresenter` and draws it from `paintGL`. It is made only after an OpenGL 3.3
// core context sharing the application's global share context has compiled the presenter's
// programs, so a machine without OpenGL (or a broken shader) fails before any QOpenGLWidget
// exists. The application sets `Qt::AA_ShareOpenGLContexts` before it creates QApplication.
// GUI thread only.
#pragma once

#include <QOpenGLWidget>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/rendering/GLPresenter.h"

class QOffscreenSurface;
class QOpenGLContext;

namespace ombrix::app {

class GLPresenterWidget final : public QOpenGLWidget {
public:
    /// The host with its presenter, or throws `OmbrixError` with the sentence the pane shows:
    /// "OpenGL device unavailable" when forced (`forceFailure`, or `OMBRIX_FORCE_METAL_UNAVAILABLE`
    /// exactly "1"), without a global share context or a 3.3 core context; the compiler's log
    /// when a program fails (`forceShaderFailure`, or `OMBRIX_FORCE_SHADER_ERROR` "1").
    static std::unique_ptr<GLPresenterWidget> create(bool forceFailure, bool forceShaderFailure,
                                                     QWidget* parent = nullptr);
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

    /// Told, on the GUI thread, about a failure while drawing (the view's software fallback).
    void setFailureHandler(std::function<void(const std::string&)> handler);

protected:
    void initializeGL() override;
    void paintGL() override;

private:
    GLPresenterWidget(std::unique_ptr<GLPresenter> presenter, std::unique_ptr<QOpenGLContext> probe,
                      std::unique_ptr<QOffscreenSurface> surface, QWidget* parent);

    /// Runs `work` with the widget's context current, or the probe's before the widget's exists.
    void withContext(const std::function<void(GLPresenter&)>& work);

    /// The context that compiled the presenter's programs, and its surface; both outlive the
    /// widget's own last context.
    std::unique_ptr<QOpenGLContext> probe;
    std::unique_ptr<QOffscreenSurface> surface;
    std::unique_ptr<GLPresenter> presenter;
};

}  // namespace ombrix::app
