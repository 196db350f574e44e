// Small values the renderers and the view share: the grid shape a GPU text frame is drawn for
// and the view's record of why it fell back to software rendering. The appearance and cursor
// style are the preferences' (app/preferences/RenderAppearance.h).
#pragma once

#include <optional>
#include <string>

#include "app/rendering/Geometry.h"

namespace ombrix::app {

/// The cell grid of one GPU text frame.
struct GridGeometry {
    int cols = 0;
    int rows = 0;
    Size cell;         ///< one cell in points
    double scale = 1;  ///< device pixels per point of the window

    friend bool operator==(const GridGeometry&, const GridGeometry&) = default;
};

/// Whether a view's GPU path has failed; a new view starts healthy.
struct RendererHealth {
    /// The sentence saying why the view draws in software; nothing while healthy.
    std::optional<std::string> failure;

    bool usesSoftware() const { return failure.has_value(); }

    /// Records the first failure only; later ones change nothing, so the first is shown.
    void fail(std::string message) {
        if (!failure) failure = std::move(message);
    }
};

}  // namespace ombrix::app
