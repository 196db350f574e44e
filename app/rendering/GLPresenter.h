// Shows one pane's frames with OpenGL 3.3 core: a CPU bitmap of the whole view (`single`), two
// layered bitmaps with image quads under, between and over them (`layered`), or GPU text from
// instanced quads over two glyph pages (`text`). No Qt: its GL functions come from the loader it
// is made with, and it draws into the framebuffer it is handed. Every call, drawing included,
// runs on the GUI thread with the presenter's context (or one sharing with it) current.
// Resources a frame in flight may still read are never written: such an update fills a fresh
// texture or buffer and retires the old one until the fence of its frame has signalled.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/bridge/ImagePlacement.h"
#include "app/preferences/RenderAppearance.h"
#include "app/rendering/Bitmap.h"
#include "app/rendering/ImageStore.h"
#include "app/rendering/RenderValues.h"
#include "app/rendering/TextComposer.h"

namespace ombrix::app {

class GLPresenter {
public:
    /// The address of a GL function by name, nothing when the implementation lacks it.
    using Loader = std::function<void*(const char* name)>;
    /// Whether the frame numbered `frame` (counted from 1) has completed on the GPU.
    using FencePoller = std::function<bool(std::uint64_t frame)>;
    /// A half-open range of pixel rows from the bitmap's top row; nothing means all rows.
    using PixelRows = std::optional<std::pair<int, int>>;

    /// Makes a presenter with the loader's functions on the current context, its three programs
    /// compiled and linked. Throws `OmbrixError`: "OpenGL device unavailable" when forced, or
    /// without a 3.3 core context and its functions; the compiler's or linker's log when a
    /// program fails (also when forced, or when `OMBRIX_FORCE_SHADER_ERROR` is "1"). Nothing is
    /// left bound or allocated then. `poller` replaces the fence check (tests).
    static std::unique_ptr<GLPresenter> create(const Loader& loader, bool forceFailure,
                                               bool forceShaderFailure, FencePoller poller = {});
    /// Whether the environment variable `name` is exactly "1".
    static bool environmentForces(const char* name);

    ~GLPresenter();
    GLPresenter(const GLPresenter&) = delete;
    GLPresenter& operator=(const GLPresenter&) = delete;

    /// Shows a `single` frame: the whole-view bitmap and its damaged rows. Throws
    /// "OpenGL texture allocation failed" or "Render bitmap unavailable", keeping what is shown.
    void update(Bitmap& bitmap, PixelRows damage);
    /// Shows a `text` frame. Throws "Invalid OpenGL text row", "OpenGL text row exceeds its
    /// instance capacity", "OpenGL text frame is not a full repaint", "OpenGL text buffer
    /// allocation failed", "OpenGL text atlas allocation failed" or "OpenGL colour atlas
    /// allocation failed", keeping what is shown.
    void updateText(const TextFrame& frame, const GridGeometry& grid);
    /// Shows a `layered` frame: the image textures synced to the placements, then both layer
    /// bitmaps uploaded. A failed upload throws and leaves the mode as it was.
    void updateLayers(Bitmap& background, Bitmap& foreground, PixelRows damage,
                      const std::vector<ImagePlacement>& placements,
                      const std::map<std::uint32_t, ImageStore::Entry>& pixels,
                      const GridGeometry& grid);
    /// A `layered` frame whose placements changed and text did not.
    void updateImages(const std::vector<ImagePlacement>& placements,
                      const std::map<std::uint32_t, ImageStore::Entry>& pixels,
                      const GridGeometry& grid);
    /// Drops every texture, buffer and page (the pane was hidden); draws nothing until the
    /// next update.
    void releaseTextures();

    /// Encodes one pass of the frame on screen into `framebuffer` of width × height pixels and
    /// fences it. When the framebuffer is `preserved` (it still holds what the last pass drew
    /// into it, at the same size), a text frame draws only the rows changed since. A GL error
    /// or a lost context afterwards goes to `onFailure`.
    void draw(unsigned framebuffer, int width, int height, bool preserved = false);
    /// Forgets the objects that belong to the drawing context (it is about to be destroyed);
    /// call with that context current. The next pass draws the whole frame.
    void forgetDrawContext();

    /// Lays `pixels` (width × height premultiplied BGRA, `stride` bytes a row, top row first)
    /// over every pass with their top-left corner at drawable pixel (x, y): what a host's
    /// native window would hide of the widgets over it. Null pixels remove it. Throws "OpenGL
    /// texture allocation failed".
    void setOverlay(const std::uint8_t* pixels, int width, int height, int stride, int x = 0,
                    int y = 0);

    /// The clear colour of every pass: the colour's bytes / 255, alpha 1.
    void setClearColor(RGB color);

    /// The placements sorted by z, equal z in their given order.
    static std::vector<ImagePlacement> ordered(const std::vector<ImagePlacement>& placements);

    /// Told about a failure that happens while drawing.
    std::function<void(const std::string&)> onFailure;
    /// Asks the host for a redraw.
    std::function<void()> setNeedsDisplay;

    /// What the presenter holds, for tests and diagnostics: GL names (0 for none) and counts.
    struct Resources {
        unsigned texture = 0;
        unsigned backgroundLayer = 0;
        unsigned foregroundLayer = 0;
        unsigned textAtlas = 0;
        unsigned textColourAtlas = 0;
        unsigned textInstances = 0;
        std::size_t retired = 0;
        std::size_t retiredAtlases = 0;
        std::size_t retiredTextBuffers = 0;
        std::vector<std::uint32_t> boundImages;
        int pending = 0;
        std::uint64_t submittedFrames = 0;
        std::uint64_t completedFrames = 0;
        int textRowCapacity = 0;
        int textInstanceCount = 0;
    };
    Resources resources() const;

    struct State;

private:
    explicit GLPresenter(std::unique_ptr<State> state);

    std::unique_ptr<State> state;
};

}  // namespace ombrix::app
