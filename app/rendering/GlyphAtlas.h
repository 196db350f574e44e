// The CPU side of the GPU text path's glyph textures: every distinct glyph rendered once, at the
// pixel size and sub-pixel phase it is drawn at, packed on shelves into a 2048-pixel coverage
// page (one byte a pixel) or colour page (premultiplied BGRA), with the new tiles' pixels kept
// as pending uploads for the presenter. Touches no texture. One pane's text composer owns it and
// uses it on that pane's raster queue only; not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/bridge/Cell.h"
#include "app/rendering/Geometry.h"
#include "app/rendering/ShapedText.h"

namespace ombrix::app {

/// The pixel geometry of one composed frame.
struct TextGeometry {
    int cols = 0;
    int rows = 0;
    Size cell;         ///< one cell in points
    double scale = 1;  ///< the backing scale, a whole number from 1 to 3
    Size size;         ///< the drawable in points
    int pixelWidth = 0;
    int pixelHeight = 0;
    double descent = 0;  ///< the primary font's descent, points
    double xHeight = 0;  ///< the primary font's x-height, points
    /// The fractional device-pixel position of a cell's left edge.
    double originPhase = 0;
    /// The fractional device-pixel position of a row's baseline, from the top.
    double baselinePhase = 0;

    friend bool operator==(const TextGeometry&, const TextGeometry&) = default;
};

class GlyphAtlas {
public:
    static constexpr int pageSize = 2048;
    /// A dictionary takes new keys only while it holds at most this many entries.
    static constexpr std::size_t entryLimit = 4095;
    /// Texts of more scalars are never laid out.
    static constexpr std::size_t maxScalars = 8;

    enum class Decoration : std::uint8_t { Underline, Strike };

    /// What a tile shows. `style` is the face index (bold + 2 × italic), `fg` 0xRRGGBB for a
    /// colour tile; a coverage tile is tinted when drawn, so its key holds no colour.
    struct Key {
        enum class Kind : std::uint8_t { Text, Fitted, Accent, Colour, Decoration, Cell };
        Kind kind = Kind::Text;
        std::uint8_t style = 0;
        std::uint8_t columns = 1;
        std::uint32_t fg = 0;
        std::string text;         ///< a text key's text
        std::u32string scalars;   ///< fitted: the scalar; accent: base, mark; colour: all; cell
        std::uint32_t width = 0;  ///< a cell key's pixel size and integral scale
        std::uint32_t height = 0;
        std::uint32_t scale = 0;

        static Key textKey(std::uint8_t style, std::string_view text);
        friend bool operator==(const Key&, const Key&) = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const noexcept;
    };

    /// A tile: its top-left corner divided by the page size, its size and its offset in pixels
    /// from its anchor (a text tile's from the cell's left column and baseline row, every other
    /// tile's from the top-left pixel of its cell box).
    struct Entry {
        float u = 0;
        float v = 0;
        int width = 0;
        int height = 0;
        int dx = 0;
        int dy = 0;

        friend bool operator==(const Entry&, const Entry&) = default;
    };
    /// Coverage of width × height bytes, rows top to bottom.
    struct Mask {
        int width = 0;
        int height = 0;
        int dx = 0;
        int dy = 0;
        std::vector<std::uint8_t> coverage;
    };
    /// A coverage tile for the page at (x, y).
    struct Upload {
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
        std::vector<std::uint8_t> coverage;
    };
    /// A colour tile: width × height × 4 bytes of premultiplied BGRA, rows top to bottom.
    struct ColourUpload {
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
        std::vector<std::uint8_t> pixels;
    };

    /// A laid-out line and its ink bounds (points, y up, standardised).
    struct FittedLine {
        ShapedText line;
        Rect ink;
    };
    /// How a text draws in a face.
    struct FittedAnalysis {
        enum class Kind : std::uint8_t { Monochrome, Colour, Unsupported, Blank };
        Kind kind = Kind::Unsupported;
        std::shared_ptr<const FittedLine> line;  ///< for monochrome and colour
    };
    /// A fitted lookup: a tile, or nothing to draw (`entry` empty: the glyph is blank).
    struct Fitted {
        std::optional<Entry> entry;
    };

    /// A face with the fallback fonts that complete it.
    struct Face {
        std::shared_ptr<const Font> font;
        FallbackFonts* fallbacks = nullptr;
    };

    /// The tile of a procedural glyph (U+2500–U+259F, U+2800–U+28FF) for the geometry's cell.
    std::optional<Entry> entry(char32_t scalar, const TextGeometry& geometry);
    /// One scalar (or a letter with one mark) fitted into its cell or cells.
    std::optional<Fitted> fittedEntry(std::uint8_t style, std::string_view text, int columns,
                                      const CellColor& fg, const Face& face,
                                      const TextGeometry& geometry);
    /// A colour cluster on the colour page, the whole cell box.
    std::optional<Entry> colourEntry(std::uint8_t style, std::string_view text, int columns,
                                     const CellColor& fg, const Face& face,
                                     const TextGeometry& geometry);
    /// The underline or strike strip: 3 pixels wide, one cell high.
    std::optional<Entry> decorationEntry(Decoration decoration, const TextGeometry& geometry);
    /// A natural-size text mask with three pixels of margin; nothing for more than 8 scalars,
    /// no ink or a colour that is not three bytes.
    std::optional<Mask> rasterize(std::string_view text, const Face& face, const CellColor& fg,
                                  const TextGeometry& geometry);
    /// Places a mask on the coverage page under `key`; nothing (and `exhausted`) without room.
    std::optional<Entry> insert(Mask mask, const Key& key);
    /// The cached analysis of `text` in `face`.
    FittedAnalysis fittedAnalysis(std::uint8_t style, std::string_view text, const Face& face);

    /// Forgets every tile and pending upload and empties both pages; keeps the analyses.
    void reset();
    void clearPending();
    /// Forgets the analyses (their lines hold the old fonts).
    void clearAnalyses() { analyses.clear(); }

    /// The scalars of `text`, or nothing for more than 8.
    static std::optional<std::u32string> boundedScalars(std::string_view text);

    std::unordered_map<Key, Entry, KeyHash> entries;
    std::unordered_map<Key, Entry, KeyHash> colourEntries;
    /// Set when a request found no room or would exceed the entry limit.
    bool exhausted = false;
    std::vector<Upload> pending;
    std::vector<ColourUpload> colourPending;

    /// The packing state of one page.
    struct Shelves {
        int top = 0;
        int bottom = 0;
        int cursorX = 0;

        /// A w × h tile's top-left corner; nothing, and no change, without room.
        std::optional<std::pair<int, int>> allocate(int w, int h);
    };
    Shelves coverageShelves;
    Shelves colourShelves;

private:
    struct LineKey {
        std::uint8_t style = 0;
        std::u32string scalars;
        friend bool operator==(const LineKey&, const LineKey&) = default;
    };
    struct LineKeyHash {
        std::size_t operator()(const LineKey& key) const noexcept;
    };

    FittedAnalysis analyse(std::string_view text, const Face& face);
    std::optional<Mask> rasterizeFitted(const FittedLine& line, const CellColor& fg,
                                        const TextGeometry& geometry, int columns);

    std::unordered_map<LineKey, FittedAnalysis, LineKeyHash> analyses;
};

}  // namespace ombrix::app
