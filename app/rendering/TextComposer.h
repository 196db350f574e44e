// The GPU text path of one pane: turns a snapshot into a `TextFrame` of per-row text instances
// and the glyph tiles they need, or into nothing when the frame cannot be drawn exactly this way
// (the view then rasterises it on the CPU). Keeps every row's instances between frames, encodes
// only damaged rows, moves rows that merely scrolled, and resets or suspends its glyph atlas when
// it overflows. One pane's raster queue uses a composer; frames it returns share nothing with it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "app/bridge/Snapshot.h"
#include "app/preferences/RenderAppearance.h"
#include "app/rendering/Font.h"
#include "app/rendering/Geometry.h"
#include "app/rendering/GlyphAtlas.h"
#include "app/rendering/RenderLayout.h"
#include "app/rendering/ShapedText.h"
#include "app/rendering/TextInstance.h"

namespace ombrix::app {

/// One frame of the GPU text path.
struct TextFrame {
    int rows = 0;                ///< the snapshot's row count
    std::vector<int> dirtyRows;  ///< rows whose instances this frame carries, ascending
    /// One instance list per entry of `dirtyRows`, in the same order.
    std::vector<std::vector<TextInstance>> content;
    std::vector<GlyphAtlas::Upload> uploads;
    std::vector<GlyphAtlas::ColourUpload> colourUploads;
    bool usesColourPage = false;  ///< the atlas holds at least one colour tile
    /// Every tile uploaded before is void; this frame's uploads hold every live tile.
    bool resetAtlas = false;
};

class TextComposer {
public:
    /// What one frame is composed from.
    struct Request {
        const Snapshot* snapshot = nullptr;
        /// The view's damaged rows; nothing means all rows.
        std::optional<std::set<std::int64_t>> damage;
        Size size;  ///< the drawable in points
        double scale = 1;
        std::string fontName;
        double fontSize = 12;
        Size cell;  ///< one cell in points
        std::string cjkFontName;
        RenderAppearance appearance;
        /// Keep the uploads and flags until `published()` (the view's way).
        bool deferPublication = false;
        std::optional<TextGeometry> prevalidated;
        /// Rows the content moved up since the last frame.
        std::int64_t scroll = 0;
    };

    /// What the fonts and rows were built for.
    struct Layout {
        RenderLayout frame;
        double descent = 0;  ///< the primary font's, points
        double xHeight = 0;

        friend bool operator==(const Layout&, const Layout&) = default;
    };
    struct Epoch {
        Layout layout;
        RenderAppearance appearance;

        friend bool operator==(const Epoch&, const Epoch&) = default;
    };

    /// Frames declined while suspended before a retry.
    static constexpr int suspensionFrames = 600;

    /// `languages` choose the CJK fallback fonts (the process's preferred languages).
    explicit TextComposer(std::vector<std::string> languages);

    /// The frame for `request`, or nothing when it must be drawn on the CPU.
    std::optional<TextFrame> compose(const Request& request);

    /// The presenter took the last deferred frame: its uploads and flags are done with.
    void published();

    /// Forgets what a hidden pane need not keep; the faces stay.
    void releaseFrames();

    /// The instances of one row (its cells in column order), or nothing when the row cannot be
    /// drawn on this path.
    std::optional<std::vector<TextInstance>> instances(std::int64_t row,
                                                       std::span<const Cell> cells,
                                                       const TextGeometry& geometry,
                                                       const RenderAppearance& appearance,
                                                       const Cursor& cursor);
    /// Appends the cursor's quads for its column.
    static void appendCursor(std::vector<TextInstance>& to, const Cursor& cursor,
                             const TextGeometry& geometry, const RenderAppearance& appearance);
    /// Device RGB of three colour bytes; white for anything else.
    static std::array<float, 3> deviceColor(const CellColor& color);

    GlyphAtlas atlas;
    /// The current instances of every row.
    std::vector<std::vector<TextInstance>> rows;
    std::optional<Layout> layout;
    std::optional<std::int64_t> lastCursorRow;
    /// The row count of the last snapshot found fully eligible.
    std::optional<std::int64_t> eligibleContentRows;
    std::optional<Epoch> epoch;
    int rebuilds = 0;  ///< atlas resets by overflow since the epoch began
    int suspendedFrames = 0;
    bool resetPending = false;
    bool recoveryPending = false;
    bool isSuspended = false;

private:
    struct FontSet {
        std::shared_ptr<const Font> base;
        std::array<std::shared_ptr<const Font>, 4> faces;
    };

    std::optional<FontSet> makeFonts(const std::string& fontName, double fontSize,
                                     const std::string& cjkFontName);
    bool contentEligible(const Snapshot& snapshot,
                         const std::optional<std::set<std::int64_t>>& damage, std::int64_t scroll,
                         const std::array<std::shared_ptr<const Font>, 4>& faces,
                         GlyphAtlas& analysisAtlas);
    std::optional<TextFrame> build(const Snapshot& snapshot,
                                   const std::optional<std::set<std::int64_t>>& damage,
                                   const TextGeometry& geometry, const RenderAppearance& appearance,
                                   bool resetAtlas, std::int64_t scroll);
    GlyphAtlas::Face face(std::uint8_t style,
                          const std::array<std::shared_ptr<const Font>, 4>& set);

    std::vector<std::string> languages;
    std::string cascadeKey;
    std::optional<FontSet> fonts;
    FallbackFonts fallbacks;
};

}  // namespace ombrix::app
