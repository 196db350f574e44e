// The pixels of the images a pane's snapshot places, one entry per image id: fetched from the
// pane's session only for a new id or generation, converted once into display pixels
// (premultiplied ARGB32, the bitmap's format), and forgotten once no longer placed.
// `sync` runs on the pane's snapshot queue; `images` and `copyTable` on the main thread. All
// access to the table holds its lock, which is never held while pixels are fetched or converted.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "app/bridge/ImagePlacement.h"

namespace ombrix::app {

class TerminalSession;

/// A Cairo image surface shared between the store and its readers.
using ImageSurface = std::shared_ptr<cairo_surface_t>;

class ImageStore {
public:
    /// Display pixels: 4 bytes a pixel, blue, green, red, alpha (32-bit little-endian words,
    /// alpha first), alpha premultiplied, width × 4 bytes a row.
    using DevicePixels = std::shared_ptr<const std::vector<std::uint8_t>>;

    struct Entry {
        std::uint64_t generation = 0;  ///< the placement's `gen` the pixels were fetched for
        std::int64_t width = 0;
        std::int64_t height = 0;
        /// RGBA with straight alpha, rows top to bottom, as the engine delivers them; empty
        /// when `device` is present.
        std::vector<std::uint8_t> rgba;
        ImageSurface image;  ///< made on demand by `images` and kept
        DevicePixels device;
    };

    /// Fetches an image's RGBA pixels by id and size; nothing when none can be had.
    using Fetch = std::function<std::optional<std::vector<std::uint8_t>>(
        std::uint32_t image, std::int64_t width, std::int64_t height)>;

    /// Updates the table for the snapshot's placements (nothing: none placed): one fetch per new
    /// id or generation, keeping an entry's old pixels when the new ones cannot be had or are
    /// shorter than the image, and dropping entries no longer placed.
    void sync(const std::optional<std::vector<ImagePlacement>>& placements, const Fetch& fetch);
    /// The same, fetching through the pane's session.
    void sync(const std::optional<std::vector<ImagePlacement>>& placements,
              TerminalSession& session);

    /// A surface for every entry whose image can be made; made surfaces are kept in the entry.
    std::map<std::uint32_t, ImageSurface> images();

    /// A copy of the table, for the GPU presenter's textures.
    std::map<std::uint32_t, Entry> copyTable() const;

    /// Display pixels of an RGBA buffer; nothing for a size that is not positive or a buffer
    /// shorter than width × height × 4 bytes.
    static std::optional<std::vector<std::uint8_t>> devicePixels(std::span<const std::uint8_t> rgba,
                                                                 std::int64_t width,
                                                                 std::int64_t height);
    /// A surface of an RGBA buffer, or nothing as for `devicePixels`.
    static ImageSurface makeImage(std::span<const std::uint8_t> rgba, std::int64_t width,
                                  std::int64_t height);

private:
    mutable std::mutex lock;
    std::map<std::uint32_t, Entry> table;
};

}  // namespace ombrix::app
