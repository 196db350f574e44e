/*
 * Converts straight-alpha RGBA into premultiplied bytes, keeps one table entry per placed image id
 * and hands out Cairo surfaces over those bytes. `sync` decides by generation what to fetch,
 * fetches and converts with the lock released, then stores an entry that has no surface yet.
 * `images` wraps an entry's bytes in a surface on first demand, without copying them. Each surface
 * holds its own reference to the bytes, so replacing or erasing an entry leaves surfaces already
 * handed out intact.
 */
#include "app/rendering/ImageStore.h"

#include "app/bridge/TerminalSession.h"

namespace ombrix::app {

namespace {

/// width × height × 4 when both are positive and the product fits a Cairo image, else nothing.
std::optional<std::size_t> byteCount(std::int64_t width, std::int64_t height) {
    constexpr std::int64_t side = 32767;  // Cairo's largest image side
    // The limit also keeps later arithmetic in range: at 32767 a side the product is 4,294,705,156
    // bytes, and a row's width × 4 still fits an int.
    if (width <= 0 || height <= 0 || width > side || height > side) return std::nullopt;
    return static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
}

// Rounds to nearest: 200 at alpha 128 gives (25600 + 127) / 255 = 100. The result never exceeds
// alpha, as premultiplied pixels require; alpha 255 returns the value unchanged and alpha 0
// returns 0.
std::uint8_t premultiplied(std::uint8_t value, std::uint8_t alpha) {
    return static_cast<std::uint8_t>((value * alpha + 127) / 255);
}

// Cairo identifies user data by this object's address, so its content does not matter.
const cairo_user_data_key_t pixelsKey{};

ImageSurface surfaceOver(const ImageStore::DevicePixels& pixels, std::int64_t width,
                         std::int64_t height) {
    const std::optional<std::size_t> bytes = byteCount(width, height);
    if (!pixels || !bytes || pixels->size() < *bytes) return nullptr;
    // Cairo asks for a writable pointer, but the bytes are shared as const: surfaces made here are
    // for reading and must not be drawn on.
    auto* data = const_cast<std::uint8_t*>(pixels->data());
    cairo_surface_t* surface =
        cairo_image_surface_create_for_data(data, CAIRO_FORMAT_ARGB32, static_cast<int>(width),
                                            static_cast<int>(height), static_cast<int>(width * 4));
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return nullptr;
    }
    // The surface keeps the pixels alive for as long as a reader holds it.
    auto* kept = new ImageStore::DevicePixels(pixels);
    // Once this succeeds, Cairo owns `kept` and deletes it with the surface. On failure the
    // callback does not run, so it is deleted by hand.
    if (cairo_surface_set_user_data(surface, &pixelsKey, kept, [](void* p) {
            delete static_cast<ImageStore::DevicePixels*>(p);
        }) != CAIRO_STATUS_SUCCESS) {
        delete kept;
        cairo_surface_destroy(surface);
        return nullptr;
    }
    return ImageSurface(surface, cairo_surface_destroy);
}

}  // namespace

std::optional<std::vector<std::uint8_t>> ImageStore::devicePixels(
    std::span<const std::uint8_t> rgba, std::int64_t width, std::int64_t height) {
    const std::optional<std::size_t> bytes = byteCount(width, height);
    if (!bytes || rgba.size() < *bytes) return std::nullopt;
    std::vector<std::uint8_t> device(*bytes);
    // Swaps red and blue while premultiplying: RGBA 200, 100, 0, 128 becomes the bytes 0, 50, 100,
    // 128. Input beyond width × height × 4 is ignored.
    for (std::size_t i = 0; i < *bytes; i += 4) {
        const std::uint8_t a = rgba[i + 3];
        device[i] = premultiplied(rgba[i + 2], a);
        device[i + 1] = premultiplied(rgba[i + 1], a);
        device[i + 2] = premultiplied(rgba[i], a);
        device[i + 3] = a;
    }
    return device;
}

ImageSurface ImageStore::makeImage(std::span<const std::uint8_t> rgba, std::int64_t width,
                                   std::int64_t height) {
    std::optional<std::vector<std::uint8_t>> device = devicePixels(rgba, width, height);
    if (!device) return nullptr;
    return surfaceOver(std::make_shared<const std::vector<std::uint8_t>>(std::move(*device)), width,
                       height);
}

void ImageStore::sync(const std::optional<std::vector<ImagePlacement>>& placements,
                      const Fetch& fetch) {
    // One placement per id; a later placement of an id decides its generation.
    std::map<std::uint32_t, const ImagePlacement*> latest;
    if (placements) {
        for (const ImagePlacement& placement : *placements) latest[placement.id] = &placement;
    }
    for (const auto& [id, placement] : latest) {
        {
            std::lock_guard guard(lock);
            const auto found = table.find(id);
            // Only the generation is compared, so a new size under the same generation does not
            // cause a fetch.
            if (found != table.end() && found->second.generation == placement->gen) continue;
        }
        std::optional<std::vector<std::uint8_t>> rgba = fetch(id, placement->w, placement->h);
        // Pixels that do not fill the image would replace a good picture with none: the old
        // entry stays until a later sync gets whole pixels.
        const std::optional<std::size_t> bytes = byteCount(placement->w, placement->h);
        // The kept entry still has its old generation, which is what makes the next sync fetch
        // again.
        if (!rgba || !bytes || rgba->size() < *bytes) continue;
        std::optional<std::vector<std::uint8_t>> device =
            devicePixels(*rgba, placement->w, placement->h);
        Entry entry{placement->gen, placement->w, placement->h, {}, nullptr, nullptr};
        if (device)
            entry.device = std::make_shared<const std::vector<std::uint8_t>>(std::move(*device));
        else
            entry.rgba = std::move(*rgba);
        std::lock_guard guard(lock);
        // Replacing the whole entry also drops its cached surface, so `images` makes a new one
        // from the new bytes.
        table[id] = std::move(entry);
    }
    std::lock_guard guard(lock);
    // With no placements `latest` is empty and this clears the table.
    std::erase_if(table, [&](const auto& item) { return !latest.contains(item.first); });
}

void ImageStore::sync(const std::optional<std::vector<ImagePlacement>>& placements,
                      TerminalSession& session) {
    // Capturing the session by reference is enough, as the fetches finish before `sync` returns.
    sync(placements, [&session](std::uint32_t image, std::int64_t width, std::int64_t height) {
        return session.imagePixels(image, width, height);
    });
}

std::map<std::uint32_t, ImageSurface> ImageStore::images() {
    std::map<std::uint32_t, ImageSurface> made;
    std::lock_guard guard(lock);
    for (auto& [id, entry] : table) {
        // An entry without `device` gives null here and falls through to its RGBA. One that still
        // has no surface is left out of the result and tried again on the next call.
        if (!entry.image) entry.image = surfaceOver(entry.device, entry.width, entry.height);
        if (!entry.image) entry.image = makeImage(entry.rgba, entry.width, entry.height);
        if (entry.image) made.emplace(id, entry.image);
    }
    return made;
}

std::map<std::uint32_t, ImageStore::Entry> ImageStore::copyTable() const {
    std::lock_guard guard(lock);
    // Copied entries share their display pixels and surfaces with the table; only `rgba` is
    // duplicated.
    return table;
}

}  // namespace ombrix::app
