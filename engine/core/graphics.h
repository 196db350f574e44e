// The kitty graphics store of one terminal model: transmitted images, their placements, image
// numbers, the chunked transfer in progress and the process-wide image memory budgets. The
// model cuts commands out of the output and moves placements with the text; this store parses
// and executes the commands and answers the program.
//
// Threads: a store is used only under its model's mutex and has no lock of its own. The two
// budgets are shared by every store of the process and are safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/core/graphics_command.h"
#include "platform/clock.h"

namespace ombrix::graphics {

/// A shared, reference-counted RGBA8 pixel buffer. Holders that must change one make it
/// private first (`Image::frame_mut`), so snapshots and other frames keep theirs.
using Pixels = std::shared_ptr<std::vector<std::uint8_t>>;

/// A byte budget shared by reference between stores: an atomic counter of bytes in use and a
/// limit. Copies share the counter.
class Budget {
public:
    /// A budget of its own, with a new counter at 0 (tests make small ones).
    explicit Budget(std::uint64_t limit);

    /// The process-wide image budget, 536870912 bytes, created on first use.
    static Budget images();
    /// The process-wide budget of chunked-transfer reservations, 201326592 bytes.
    static Budget pending();

    /// Adds `bytes` unless the counter would overflow or pass the limit. Thread-safe.
    [[nodiscard]] bool try_charge(std::uint64_t bytes) noexcept;
    /// Gives `bytes` back. Thread-safe.
    void credit(std::uint64_t bytes) noexcept;
    /// Bytes in use now.
    [[nodiscard]] std::uint64_t used() const noexcept;
    [[nodiscard]] std::uint64_t limit() const noexcept { return limit_; }

private:
    std::shared_ptr<std::atomic<std::uint64_t>> used_;
    std::uint64_t limit_;
};

/// What the model hands over with each command: the cursor and the screen of the moment.
struct PlacementContext {
    std::uint64_t cursor_col = 0;    ///< cursor column of the active screen
    std::uint32_t screen_rows = 0;   ///< the model's `rows`
    std::int32_t cursor_row = 0;     ///< cursor row, counted from the top of the visible screen
    std::uint32_t cell_width = 8;    ///< pixels; the model passes 8 when it does not know
    std::uint32_t cell_height = 16;  ///< pixels; the model passes 16 when it does not know
    bool alternate = false;          ///< the model's `graphics_alternate`
};

/// The result of one command.
struct GraphicsOutcome {
    std::string reply;       ///< answer bytes for the program, possibly empty
    bool advance = false;    ///< move the cursor past the new placement
    std::uint32_t rows = 0;  ///< the placement's rows, for the cursor advance
    std::uint32_t cols = 0;  ///< the placement's columns, for the cursor advance
};

/// Parent of a relative placement.
struct ParentRef {
    std::uint32_t image = 0;
    std::uint32_t placement = 0;  ///< 0 = any placement of that image
    bool operator==(const ParentRef&) const = default;
};

/// One placement of an image on a screen.
struct Placement {
    std::uint64_t col = 0;      ///< cursor column of the put (relative: drawn from the parent)
    std::int32_t offset_h = 0;  ///< column offset from the parent
    std::int32_t offset_v = 0;  ///< row offset from the parent
    std::uint32_t image = 0;    ///< image id
    std::uint32_t id = 0;       ///< placement id, 0 for an anonymous placement
    std::int32_t row = 0;       ///< cursor row of the put; the model shifts it on scrolls
    std::uint32_t cols = 1;     ///< extent in cells, 1..1024
    std::uint32_t rows = 1;     ///< extent in cells, 1..1024
    std::int32_t z = 0;         ///< stacking order
    std::uint32_t x = 0, y = 0, w = 0, h = 0;  ///< source rectangle, clipped to the image
    std::uint32_t cell_x = 0;                  ///< pixel offset in the first cell, < cell width
    std::uint32_t cell_y = 0;                  ///< pixel offset in the first cell, < cell height
    std::optional<ParentRef> parent;           ///< set for a relative placement
    bool alternate = false;                    ///< belongs to the alternate screen
    bool virtual_placement = false;            ///< U=1: shown only through placeholder cells

    /// Neither virtual nor relative: the model moves such placements with the text.
    [[nodiscard]] bool anchored() const noexcept { return !virtual_placement && !parent; }
    /// Virtual, relative, or its bottom row is not above the top of the screen.
    [[nodiscard]] bool visible() const noexcept {
        return virtual_placement || parent || std::int64_t{row} + rows > 0;
    }
};

/// One animation frame.
struct Frame {
    Pixels pixels;
    std::uint32_t gap = 0;  ///< milliseconds before the next frame; 0 = skipped by animation
};

/// Animation state of an image, created by the first animation command.
struct Animation {
    /// When the current frame began to show; absent: timing starts at the next check.
    std::optional<clock::Uptime::time_point> frame_started;
    std::uint64_t current = 0;     ///< index of the current frame
    std::uint32_t loops = 0;       ///< loops to play, 0 = endless
    std::uint32_t loops_done = 0;  ///< loops completed since the mode was last set
    std::uint32_t root_gap = 0;    ///< gap of frame 1 in milliseconds
    std::uint8_t mode = 0;         ///< 0 never set, 1 stopped, 2 running while loading, 3 running
};

/// One transmitted image.
struct Image {
    std::vector<Frame> frames;  ///< empty for a still image, else at least 2
    std::optional<Animation> animation;
    Pixels pixels;  ///< the shown frame (shared with `frames` when animated)
    std::uint64_t generation = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool alternate = false;  ///< transmitted while the alternate screen was active
    bool transient = false;  ///< transmitted with neither `i` nor `I`

    /// Length of `frames`, or 1 for a still image.
    [[nodiscard]] std::uint64_t frame_count() const noexcept {
        return frames.empty() ? 1 : frames.size();
    }
    /// Index of the current frame.
    [[nodiscard]] std::uint64_t current() const noexcept {
        return animation ? animation->current : 0;
    }
    /// Pixels of frame `index` (< frame_count()).
    [[nodiscard]] const std::vector<std::uint8_t>& frame(std::uint64_t index) const;
    /// The same buffer, copied first when anything else shares it.
    [[nodiscard]] std::vector<std::uint8_t>& frame_mut(std::uint64_t index);
    /// Bytes charged to the budgets: `pixels` plus every frame's buffer.
    [[nodiscard]] std::uint64_t charge() const noexcept;
};

/// A chunked transfer in progress; destroying it gives its reservation back.
class Pending {
public:
    Pending(GraphicsCommand command, Budget budget, std::uint64_t reserved);
    /// Takes over the reservation; the moved-from transfer holds none.
    Pending(Pending&& other) noexcept;
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;
    Pending& operator=(Pending&&) = delete;
    ~Pending();

    std::vector<std::uint8_t> data;  ///< payload bytes received so far
    GraphicsCommand command;         ///< the first chunk's command
    Budget budget;
    std::uint64_t reserved;  ///< bytes held in `budget`; the buffer may grow to this much
};

/// An entry of a snapshot's image list, with the values of its keys.
struct ImageObject {
    std::uint32_t id = 0;
    std::uint64_t gen = 0;
    std::uint32_t w = 0, h = 0;  ///< image size in pixels
    std::int64_t row = 0;
    std::uint64_t col = 0;
    std::uint32_t cols = 0, rows = 0;
    std::int32_t z = 0;
    std::uint32_t sx = 0, sy = 0, sw = 0, sh = 0;
    std::uint32_t ox = 0, oy = 0;
    std::optional<std::uint32_t> dw, dh;  ///< placeholder fragments only
};

/// Limits of one store.
inline constexpr std::size_t max_images = 512;
inline constexpr std::size_t max_placements = 256;
inline constexpr std::uint64_t max_held = 0x8000000;
inline constexpr std::uint64_t max_chunked = 0x3000000;
inline constexpr std::uint32_t max_extent = 1024;
inline constexpr std::size_t max_chain = 8;
inline constexpr std::size_t max_frames = 512;

/// The store. Fields are public: the model moves and deletes placements itself when the text
/// scrolls, is cleared or the screen switches, then calls `cascade`, `sweep` or
/// `prune_numbers`.
class Graphics {
public:
    /// An empty store charged to the process-wide budgets.
    Graphics();
    /// An empty store charged to the given budgets.
    Graphics(Budget budget, Budget pending_budget);
    /// Takes over the images, placements and charges; the moved-from store is empty and
    /// holds nothing of either budget.
    Graphics(Graphics&& other) noexcept;
    Graphics(const Graphics&) = delete;
    Graphics& operator=(const Graphics&) = delete;
    Graphics& operator=(Graphics&&) = delete;
    /// Gives `held` back to the image budget and drops the pending transfer.
    ~Graphics();

    /// Parses and executes one command body (the APC bytes after `G`).
    [[nodiscard]] GraphicsOutcome handle(std::string_view body, const PlacementContext& context);
    /// Creates or replaces a placement.
    [[nodiscard]] GraphicsOutcome put(const GraphicsCommand& command,
                                      const PlacementContext& context);
    /// Deletes placements and images; the answer is non-empty only for an unknown mode.
    [[nodiscard]] GraphicsOutcome erase(const GraphicsCommand& command,
                                        const PlacementContext& context);
    /// Makes frame `index` the shown one and renews the image's generation; ignores a
    /// missing image.
    void show(std::uint32_t id, std::uint64_t index);
    /// Removes transient images without placements, then `prune_numbers`.
    void sweep();
    /// Removes relative placements whose parent is gone, then `sweep`.
    void cascade();
    /// Removes image numbers whose image is gone.
    void prune_numbers();
    /// Removes the listed images that no placement shows, then `prune_numbers`.
    void drop_unreferenced(std::span<const std::uint32_t> ids);
    /// Removes one image that nothing visible shows, never `protected_id`. False when none.
    bool evict_one(std::uint32_t protected_id);
    /// Sets `held`, charging or crediting the image budget; false (nothing changed) when the
    /// budget cannot take the increase.
    [[nodiscard]] bool set_bytes(std::uint64_t total);
    /// Copies of the placements drawn on one screen, positions of relative ones resolved.
    [[nodiscard]] std::vector<Placement> drawn(bool alternate) const;
    /// The error answer CODE:message for `command`, without cursor movement.
    [[nodiscard]] GraphicsOutcome fail(const GraphicsCommand& command, std::string_view code,
                                       std::string_view message) const;

    /// The image objects of the placements a snapshot shows: drawn placements of existing
    /// images on the given screen, rows moved by the display `offset` and kept when they
    /// intersect the `rows` visible rows.
    [[nodiscard]] std::vector<ImageObject> placement_objects(bool alternate, std::uint64_t offset,
                                                             std::uint64_t rows) const;

    /// Moves running animations on to the frames due at `now`; true when any frame changed
    /// (the model then advances its generation).
    bool advance_animations(clock::Uptime::time_point now);
    /// Some placed image is running an animation.
    [[nodiscard]] bool animating() const;

    /// The image stored under `id`, or null. Valid until the store next changes.
    [[nodiscard]] const Image* image(std::uint32_t id) const;
    /// Copies the shown RGBA8 pixels of image `id` into `out` when it is large enough;
    /// returns the bytes copied (0 for a missing image or a short buffer).
    [[nodiscard]] std::size_t read_pixels(std::uint32_t id, std::span<std::uint8_t> out) const;

    /// The first broken invariant of the store, described, or none: `held` is the sum of the
    /// charges and counted in the budget, placements show existing images, relative ones have
    /// their parent, numbers map to existing images, and the caps hold. For tests and fuzzing.
    [[nodiscard]] std::optional<std::string> check_invariants() const;

    /// Removes an image, its charge and its placements (callers run `cascade` afterwards).
    void remove_image(std::uint32_t id);
    /// Drops the chunked transfer in progress, returning its reservation, and clears
    /// `discarding`.
    void abandon_pending() noexcept;
    /// Removes every image, placement and number and gives `held` back (terminal reset).
    void clear();
    /// The alternate screen was left: its placements go, then the images transmitted there
    /// that nothing shows any more; the pending transfer is abandoned.
    void leave_alternate_screen();

    std::unordered_map<std::uint32_t, Image> images;
    std::vector<Placement> placements;  ///< in insertion order
    std::optional<Pending> pending;
    std::unordered_map<std::uint32_t, std::uint32_t> numbers;  ///< image number → id
    Budget budget;
    Budget pending_budget;
    std::uint64_t held = 0;        ///< sum of the images' charges, all counted in `budget`
    std::uint64_t generation = 0;  ///< counter for `Image::generation`
    std::uint32_t next_id = 0;     ///< counter for internal ids
    bool discarding = false;       ///< the transfer in progress failed; drop its chunks

private:
    GraphicsOutcome run(const GraphicsCommand& command, std::string_view payload,
                        const PlacementContext& context);
    GraphicsOutcome start_transfer(const GraphicsCommand& command, std::string_view payload,
                                   const PlacementContext& context);
    GraphicsOutcome transmit(const GraphicsCommand& command, std::string_view payload,
                             const PlacementContext& context, std::uint32_t& id);
    GraphicsOutcome query(const GraphicsCommand& command, std::string_view payload) const;
    GraphicsOutcome add_frame(const GraphicsCommand& command, std::string_view payload);
    GraphicsOutcome control_animation(const GraphicsCommand& command);
    GraphicsOutcome compose(const GraphicsCommand& command);
    void delete_frame(const GraphicsCommand& command);
    std::uint32_t lookup(const GraphicsCommand& command) const;
    std::uint32_t new_internal_id();
    std::optional<std::size_t> find_parent(bool alternate, const ParentRef& parent) const;
    struct Position {
        std::int64_t row;
        std::int64_t col;
    };
    std::optional<Position> resolve(std::size_t index) const;
    bool referenced(std::uint32_t id) const;
    void erase_image(std::uint32_t id);
};

/// Composes a block of `source` pixels (width × height RGBA8) into `destination` at (x, y),
/// clipped to the destination; copies with `replace`, else blends non-premultiplied RGBA.
void compose_rect(std::vector<std::uint8_t>& destination, std::uint32_t destination_width,
                  std::uint32_t destination_height, const std::vector<std::uint8_t>& source,
                  std::uint32_t source_width, std::uint32_t source_height, std::uint32_t x,
                  std::uint32_t y, bool replace);

/// Queries may ask about at most 4096 pixels.
[[nodiscard]] bool query_pixel_rule(std::uint32_t width, std::uint32_t height);

}  // namespace ombrix::graphics
