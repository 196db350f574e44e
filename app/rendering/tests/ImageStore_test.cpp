/*
 * Tests the store that turns image placements into Cairo surfaces, fetching pixels through a
 * callback or from a session. Each sync takes the current placements: a new generation triggers a
 * fetch, an image no longer placed is dropped, and a failed fetch leaves the earlier picture in
 * use. A recording callback stands in for the session in most tests, so they can count requests
 * and choose the replies; the last one runs the whole path from terminal output to surface.
 */
#include "app/rendering/ImageStore.h"

#include <gtest/gtest.h>

#include "app/bridge/TerminalSession.h"
#include "engine/common/base64.h"

namespace ombrix::app {
namespace {

ImagePlacement placed(std::uint32_t id, std::uint64_t gen, std::int64_t w = 2, std::int64_t h = 1) {
    ImagePlacement p;
    p.id = id;
    p.gen = gen;
    p.w = w;
    p.h = h;
    p.cols = 1;
    p.rows = 1;
    return p;
}

/// A fetch that records its calls and answers with `pixels` of the asked size, filled with
/// the image id, or with what `answer` says.
struct RecordingFetch {
    std::vector<std::pair<std::uint32_t, std::int64_t>> calls;  // (id, width)
    std::function<std::optional<std::vector<std::uint8_t>>(std::uint32_t, std::size_t)> answer =
        [](std::uint32_t id, std::size_t bytes) {
            return std::vector<std::uint8_t>(bytes, static_cast<std::uint8_t>(id));
        };

    ImageStore::Fetch fetch() {
        // The callback holds a pointer to this object, which must therefore outlive it and stay in
        // place. It reads `answer` at call time, so a test can change the reply after creating the
        // callback.
        return [this](std::uint32_t id, std::int64_t w, std::int64_t h) {
            calls.emplace_back(id, w);
            return answer(id, static_cast<std::size_t>(w * h * 4));
        };
    }
};

/// The first byte of the surface's pixels (blue of the top-left pixel).
int firstByte(const ImageSurface& surface) {
    // Cairo requires a flush before the pixel memory is read directly.
    cairo_surface_flush(surface.get());
    return cairo_image_surface_get_data(surface.get())[0];
}

TEST(ImageStore, FetchesEachGenerationOnceAndForgetsUnplacedImages) {
    ImageStore store;
    RecordingFetch recording;
    const auto fetch = recording.fetch();
    store.sync(std::vector{placed(1, 1), placed(2, 1)}, fetch);
    store.sync(std::vector{placed(1, 1), placed(2, 1)}, fetch);
    // Two calls for two images: the second sync repeats the same generations and fetches nothing.
    EXPECT_EQ(recording.calls.size(), 2u);
    // The later placement of an id decides which generation is fetched.
    store.sync(std::vector{placed(1, 2, 4), placed(1, 3, 3)}, fetch);
    ASSERT_EQ(recording.calls.size(), 3u);
    // The differing widths show which placement was used: 3 belongs to generation 3, 4 to the
    // skipped generation 2.
    EXPECT_EQ(recording.calls.back(), std::make_pair(1u, std::int64_t{3}));
    const auto table = store.copyTable();
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table.at(1).generation, 3u);
    EXPECT_EQ(table.at(1).width, 3);
    EXPECT_TRUE(table.at(1).device && table.at(1).rgba.empty());
    EXPECT_EQ(store.images().size(), 1u);
    store.sync(std::nullopt, fetch);
    EXPECT_TRUE(store.copyTable().empty());
    EXPECT_TRUE(store.images().empty());
}

TEST(ImageStore, KeepsTheOldPixelsWhenAFetchFailsOrComesUpShort) {
    ImageStore store;
    RecordingFetch recording;
    const auto fetch = recording.fetch();
    store.sync(std::vector{placed(7, 1)}, fetch);
    const ImageSurface before = store.images().at(7);
    // One reply is missing, the other is one byte short: 7 of the 8 bytes a 2x1 image needs.
    for (auto answer : std::vector<decltype(recording.answer)>{
             [](std::uint32_t, std::size_t) { return std::nullopt; },
             [](std::uint32_t, std::size_t bytes) {
                 return std::vector<std::uint8_t>(bytes - 1, 0x11);
             }}) {
        recording.answer = answer;
        store.sync(std::vector{placed(7, 2)}, fetch);
        // The entry keeps generation 1, so the next sync still sees generation 2 as new and asks
        // again.
        EXPECT_EQ(store.copyTable().at(7).generation, 1u);
        EXPECT_EQ(store.images().at(7), before);
    }
    // Each failed sync asked again; a later success replaces the picture.
    EXPECT_EQ(recording.calls.size(), 3u);
    recording.answer = [](std::uint32_t, std::size_t bytes) {
        return std::vector<std::uint8_t>(bytes, 0xFF);
    };
    store.sync(std::vector{placed(7, 2)}, fetch);
    EXPECT_EQ(firstByte(store.images().at(7)), 0xFF);
    // A placement of width 0 never makes an entry.
    store.sync(std::vector{placed(8, 1, 0, 1)}, fetch);
    // Image 7 is gone as well, because this sync no longer places it.
    EXPECT_TRUE(store.copyTable().empty());
}

TEST(ImageStore, DevicePixelsArePremultipliedBGRA) {
    const std::vector<std::uint8_t> rgba = {255, 128, 0, 128, 10, 20, 30, 0, 1, 2, 3, 255};
    const auto device = ImageStore::devicePixels(rgba, 3, 1);
    ASSERT_TRUE(device);
    // The first pixel has alpha 128: red becomes (255 * 128 + 127) / 255 = 128 and green (128 *
    // 128 + 127) / 255 = 64, stored blue first. Zero alpha clears the second pixel; the opaque
    // third is only reordered.
    EXPECT_EQ(*device, (std::vector<std::uint8_t>{0, 64, 128, 128, 0, 0, 0, 0, 3, 2, 1, 255}));
    for (std::size_t i = 0; i < device->size(); i += 4) {
        for (int c = 0; c < 3; ++c) EXPECT_LE((*device)[i + c], (*device)[i + 3]);
    }
    // The 12 bytes hold exactly three pixels, so 4x1 and 2x2, which need 16, are refused, as are
    // zero and negative sizes.
    EXPECT_FALSE(ImageStore::devicePixels(rgba, 4, 1));
    EXPECT_FALSE(ImageStore::devicePixels(rgba, 0, 1));
    EXPECT_FALSE(ImageStore::devicePixels(rgba, 3, -1));
    EXPECT_FALSE(ImageStore::makeImage(rgba, 2, 2));
    EXPECT_TRUE(ImageStore::makeImage(rgba, 3, 1));
}

TEST(ImageStore, FetchesAnImageAProgramSentToAHeadlessSession) {
    auto session = TerminalSession::create({.cols = 20, .rows = 6, .headless = true});
    ASSERT_TRUE(session);
    // 4x4 pixels of four bytes, matching the s=4 and v=4 of the graphics command below, where f=32
    // means RGBA.
    const std::vector<std::uint8_t> pixels(4 * 4 * 4, 0x7F);
    (void)session->call(
        "feed", {{"text", "\x1b_Ga=T,f=32,s=4,v=4,i=5;" + base64::encode(pixels) + "\x1b\\"}});
    const std::optional<Snapshot> snapshot = session->snapshot();
    ASSERT_TRUE(snapshot && snapshot->images && !snapshot->images->empty());
    ImageStore store;
    store.sync(snapshot->images, *session);
    const auto images = store.images();
    ASSERT_EQ(images.size(), 1u);
    const ImageSurface& image = images.begin()->second;
    EXPECT_EQ(cairo_image_surface_get_width(image.get()), 4);
    // Colour and alpha are both 127, so premultiplying gives 16256 / 255, rounded down to 63.
    EXPECT_EQ(firstByte(image), (0x7F * 0x7F + 127) / 255);
    session->close();
}

}  // namespace
}  // namespace ombrix::app
