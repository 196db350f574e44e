/*
 * Stores the images and placements that graphics commands create, and answers those commands. A
 * body enters at handle, which collects chunked payloads in pending and gives the complete command
 * to run, which picks the operation. Pixel bytes are counted in held and charged to a Budget whose
 * copies share one counter; set_bytes and erase_image move both together. Code that removes some
 * placements runs cascade afterwards, which drops relative placements without a parent and sweeps
 * unplaced transient images. drawn and placement_objects turn stored anchors into positions for
 * readers.
 */
#include "engine/core/graphics.h"

#include "engine/core/media.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_set>
#include <utility>

namespace ombrix::graphics {
namespace {

// The result stays 64 bits wide but fits a 32-bit integer, so callers can narrow it without loss.
constexpr std::int64_t clamp_i32(std::int64_t v) {
    return std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                    std::numeric_limits<std::int32_t>::max());
}

// Rounds up, so 10 over 4 gives (10 + 3) / 4 = 3. The inputs are 128 bits wide because put
// multiplies three sizes together, and b must not be zero.
std::uint64_t ceil_div(unsigned __int128 a, unsigned __int128 b) {
    const unsigned __int128 q = (a + b - 1) / b;
    return q > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                         : static_cast<std::uint64_t>(q);
}

// The lower bound of 1 gives even a tiny image one cell.
std::uint32_t clamp_extent(std::uint64_t v) {
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(v, 1, max_extent));
}

bool is_chunked(std::uint8_t action) {
    return action == 'T' || action == 't' || action == 'f';
}

std::string error_text(std::string_view code, std::string_view message) {
    std::string out(code);
    out += ':';
    out += message;
    return out;
}

GraphicsOutcome answer(const GraphicsCommand& command, std::optional<std::string_view> message,
                       std::uint32_t default_id) {
    GraphicsOutcome out;
    out.reply = reply(command, message, default_id);
    return out;
}

Pixels make_pixels(std::vector<std::uint8_t> bytes) {
    return std::make_shared<std::vector<std::uint8_t>>(std::move(bytes));
}

}  // namespace

// ---- Budget ---------------------------------------------------------------------------------

Budget::Budget(std::uint64_t limit)
    : used_(std::make_shared<std::atomic<std::uint64_t>>(0)), limit_(limit) {}

// Copies share the counter, so every store built with the default constructor charges this one
// limit of 512 MiB.
Budget Budget::images() {
    static const Budget process(0x20000000);
    return process;
}

// Unfinished transfers have their own limit of 192 MiB, apart from stored images.
Budget Budget::pending() {
    static const Budget process(0xC000000);
    return process;
}

// Checks and adds in one atomic step, so stores on different threads cannot pass the limit
// together. A failed exchange reloads now, and the limit is tested again with the new value.
bool Budget::try_charge(std::uint64_t bytes) noexcept {
    std::uint64_t now = used_->load(std::memory_order_relaxed);
    for (;;) {
        // Subtracting from the limit avoids an overflowing sum. With limit 100 and 70 used, a
        // charge of 40 fails because 70 is above 60.
        if (bytes > limit_ || now > limit_ - bytes) return false;
        if (used_->compare_exchange_weak(now, now + bytes, std::memory_order_acq_rel)) return true;
    }
}

// Return exactly what was charged: the counter is unsigned and would wrap below zero.
void Budget::credit(std::uint64_t bytes) noexcept {
    used_->fetch_sub(bytes, std::memory_order_acq_rel);
}

std::uint64_t Budget::used() const noexcept {
    return used_->load(std::memory_order_acquire);
}

// ---- Image and Pending ----------------------------------------------------------------------

const std::vector<std::uint8_t>& Image::frame(std::uint64_t index) const {
    // Without frames the index is ignored; with frames it must be in range, as nothing checks it
    // here.
    return frames.empty() ? *pixels : *frames[index].pixels;
}

// Copies the buffer before writing when someone else holds it too. show makes an image and one of
// its frames share a buffer, so writing in place would change both.
std::vector<std::uint8_t>& Image::frame_mut(std::uint64_t index) {
    Pixels& slot = frames.empty() ? pixels : frames[index].pixels;
    if (slot.use_count() > 1) slot = make_pixels(*slot);
    return *slot;
}

// A buffer shared by the image and a frame is counted twice, so separating them in frame_mut
// leaves the charge unchanged.
std::uint64_t Image::charge() const noexcept {
    std::uint64_t total = pixels ? pixels->size() : 0;
    for (const Frame& f : frames) total += f.pixels ? f.pixels->size() : 0;
    return total;
}

// Takes over a charge the caller has already made; the destructor gives it back.
Pending::Pending(GraphicsCommand command_, Budget budget_, std::uint64_t reserved_)
    : command(command_), budget(std::move(budget_)), reserved(reserved_) {}

// The source keeps 0 reserved bytes, so they are credited once. Its budget is copied, not moved,
// because its destructor still uses the counter.
Pending::Pending(Pending&& other) noexcept
    : data(std::move(other.data)),
      command(other.command),
      budget(other.budget),
      reserved(std::exchange(other.reserved, 0)) {}

Pending::~Pending() {
    budget.credit(reserved);
}

// ---- Store lifetime -------------------------------------------------------------------------

Graphics::Graphics() : Graphics(Budget::images(), Budget::pending()) {}

Graphics::Graphics(Budget budget_, Budget pending_budget_)
    : budget(std::move(budget_)), pending_budget(std::move(pending_budget_)) {}

// Ownership of the held bytes moves with the images, and the source is left empty with nothing to
// credit. Both budgets are copied since the source's destructor still calls into its own.
Graphics::Graphics(Graphics&& other) noexcept
    : images(std::move(other.images)),
      placements(std::move(other.placements)),
      pending(std::move(other.pending)),
      numbers(std::move(other.numbers)),
      budget(other.budget),
      pending_budget(other.pending_budget),
      held(std::exchange(other.held, 0)),
      generation(other.generation),
      next_id(other.next_id),
      discarding(std::exchange(other.discarding, false)) {
    other.images.clear();
    other.placements.clear();
    other.pending.reset();
    other.numbers.clear();
}

Graphics::~Graphics() {
    budget.credit(held);
    pending.reset();
}

void Graphics::abandon_pending() noexcept {
    pending.reset();
    discarding = false;
}

// The images go without separate credits, as held covers them all in one. generation and next_id
// keep counting, so values from before the clear are not handed out again soon.
void Graphics::clear() {
    images.clear();
    placements.clear();
    numbers.clear();
    abandon_pending();
    budget.credit(held);
    held = 0;
}

// Placements go first, so that the check for references sees just what remains on the primary
// screen. An image sent on the alternate screen survives if it is still placed there.
void Graphics::leave_alternate_screen() {
    abandon_pending();
    std::erase_if(placements, [](const Placement& p) { return p.alternate; });
    cascade();
    // Ids are collected first because erasing from the map inside the loop would invalidate its
    // iterator.
    std::vector<std::uint32_t> gone;
    for (const auto& [id, image] : images) {
        if (image.alternate && !referenced(id)) gone.push_back(id);
    }
    for (const std::uint32_t id : gone) erase_image(id);
    prune_numbers();
    abandon_pending();
}

// ---- Command handling -----------------------------------------------------------------------

GraphicsOutcome Graphics::fail(const GraphicsCommand& command, std::string_view code,
                               std::string_view message) const {
    const std::string text = error_text(code, message);
    return answer(command, text, 0);
}

// Three states decide what a body means: idle, collecting chunks in pending, or discarding the
// rest of a refused transfer. The checks on the command's keys come before any of them and leave
// the state untouched.
GraphicsOutcome Graphics::handle(std::string_view body, const PlacementContext& context) {
    ParsedBody parsed = parse(body);
    const GraphicsCommand& command = parsed.command;
    if (command.empty_placement_key)
        return fail(command, "EINVAL", "empty value in a placement key");
    if (command.image_id != 0 && command.image_number != 0) {
        return fail(command, "EINVAL", "i= and I= cannot be combined");
    }

    // Such a body is no continuation: it drops an unfinished transfer and starts anew, either at
    // once or as a first chunk.
    if (command.other_keys) {
        abandon_pending();
        if (!command.more || !is_chunked(command.action))
            return run(command, parsed.payload, context);
        return start_transfer(command, parsed.payload, context);
    }
    // The remaining chunks of a refused transfer are swallowed without a reply, including the last
    // one, so the error is reported once.
    if (discarding) {
        discarding = command.more;
        return {};
    }
    if (!pending) {
        if (command.more && is_chunked(command.action)) {
            return start_transfer(command, parsed.payload, context);
        }
        return run(command, parsed.payload, context);
    }

    // A continuation: answers name the first chunk's image, placement and quiet level.
    const GraphicsCommand first = pending->command;
    const std::uint64_t total = pending->data.size() + parsed.payload.size();
    if (total > max_chunked) {
        // If this was the last chunk there is nothing left to discard, and the next body must be
        // read normally.
        discarding = command.more;
        pending.reset();
        return fail(first, "EINVAL", "chunked data too large");
    }
    // Doubling keeps growth steps few, and just the difference is charged: with 4096 reserved, a
    // second chunk of 4096 grows it to 8192 and charges 4096. A final chunk skips this, as the
    // data is used up right after.
    if (command.more && total > pending->reserved) {
        const std::uint64_t grown = std::min(std::max(2 * pending->reserved, total), max_chunked);
        if (!pending_budget.try_charge(grown - pending->reserved)) {
            // More chunks are certain to follow here, since growth happens only when more is set.
            discarding = true;
            pending.reset();
            return fail(first, "ENOSPC", "chunked transfers exceed the memory limit");
        }
        pending->reserved = grown;
        pending->data.reserve(grown);
    }
    pending->data.insert(pending->data.end(), parsed.payload.begin(), parsed.payload.end());
    if (command.more) return {};
    // The data is moved out and pending reset before running, so the reservation is returned
    // before decoding begins. payload is a view into data, which must outlive the call to run.
    const std::vector<std::uint8_t> data = std::move(pending->data);
    pending.reset();
    const std::string_view payload(reinterpret_cast<const char*>(data.data()), data.size());
    return run(first, payload, context);
}

// Both callers come here only with more set, so a refusal can switch to discarding without looking
// at the command.
GraphicsOutcome Graphics::start_transfer(const GraphicsCommand& command, std::string_view payload,
                                         const PlacementContext&) {
    if (payload.size() > max_chunked) {
        discarding = true;
        return fail(command, "EINVAL", "chunked data too large");
    }
    if (!pending_budget.try_charge(payload.size())) {
        discarding = true;
        return fail(command, "ENOSPC", "chunked transfers exceed the memory limit");
    }
    pending.reset();
    // From here the charge made above belongs to pending, whose destructor credits it.
    pending.emplace(command, pending_budget, payload.size());
    pending->data.assign(payload.begin(), payload.end());
    return {};
}

GraphicsOutcome Graphics::run(const GraphicsCommand& command, std::string_view payload,
                              const PlacementContext& context) {
    switch (command.action) {
    case 't': {
        std::uint32_t id = 0;
        return transmit(command, payload, context, id);
    }
    case 'T': {
        std::uint32_t id = 0;
        GraphicsOutcome transmitted = transmit(command, payload, context, id);
        // transmit sets the id only on success, so 0 means that its reply holds the error and
        // there is nothing to place.
        if (id == 0) return transmitted;
        // The copy carries the resolved id, so put also finds images sent by number or without a
        // name.
        GraphicsCommand placed = command;
        placed.image_id = id;
        GraphicsOutcome out = put(placed, context);
        // Only commands that named an image are answered; the internal id of an anonymous
        // image was never the program's to know.
        if (!command.names_image()) out.reply.clear();
        if (out.reply.empty()) out.reply = std::move(transmitted.reply);
        return out;
    }
    case 'p': return put(command, context);
    case 'd': return erase(command, context);
    case 'q': return query(command, payload);
    case 'f': return add_frame(command, payload);
    case 'a': return control_animation(command);
    case 'c': return compose(command);
    default: return fail(command, "EINVAL", "unsupported action");
    }
}

// The top bit marks ids made here: a counter of 5 gives 0x80000005. A program may have chosen such
// an id itself, hence the check for one already in use.
std::uint32_t Graphics::new_internal_id() {
    for (;;) {
        ++next_id;
        const std::uint32_t id = next_id | 0x80000000u;
        if (!images.contains(id)) return id;
    }
}

// An explicit id is returned even if no such image exists, and 0 means that nothing was found;
// callers must check both.
std::uint32_t Graphics::lookup(const GraphicsCommand& command) const {
    if (command.image_id != 0) return command.image_id;
    if (numbers.empty()) return 0;
    const auto it = numbers.find(command.image_number);
    return it == numbers.end() ? 0 : it->second;
}

// Decoding comes first, so a bad payload changes nothing in the store. Then room is made by count
// and by bytes, the new size is charged, and last the old image under this id is replaced.
GraphicsOutcome Graphics::transmit(const GraphicsCommand& command, std::string_view payload,
                                   const PlacementContext& context, std::uint32_t& id) {
    std::expected<media::Decoded, media::Error> decoded = media::decode(command, payload);
    if (!decoded) return answer(command, decoded.error(), 0);

    const std::uint32_t target = command.image_id != 0 ? command.image_id : new_internal_id();
    // An image with neither id nor number cannot be placed later by name, so sweep may drop it
    // once its last placement is gone.
    const bool transient = !command.names_image();
    if (!images.contains(target) && images.size() >= max_images) {
        while (images.size() >= max_images && evict_one(target)) {
        }
        if (images.size() >= max_images) return fail(command, "ENOSPC", "too many images");
    }

    const std::uint64_t fresh = decoded->pixels.size();
    auto old_charge = [&] {
        const auto it = images.find(target);
        return it == images.end() ? std::uint64_t{0} : it->second.charge();
    };
    // Tests the size after replacement against this store's limit and the growth against the
    // shared one. With 100 held, 30 old and 50 fresh bytes, the total becomes 120 and the budget
    // needs 20 more.
    auto over = [&] {
        const std::uint64_t old = old_charge();
        const std::uint64_t next = held - old + fresh;
        if (next > max_held) return true;
        if (fresh <= old) return false;
        const std::uint64_t increase = fresh - old;
        const std::uint64_t used = budget.used();
        return increase > budget.limit() || used > budget.limit() - increase;
    };
    while (over() && evict_one(target)) {
    }
    // Another store may use up the budget after the test, so the charge itself decides.
    if (over() || !set_bytes(held - old_charge() + fresh)) {
        return fail(command, "ENOSPC", "image memory limit reached");
    }

    if (const auto it = images.find(target); it != images.end()) {
        // held already counts the new pixels instead of the old ones. If the sweep inside cascade
        // erased the old image now, its bytes would be credited a second time; clearing the flag
        // prevents that.
        it->second.transient = false;
        std::erase_if(placements, [&](const Placement& p) { return p.image == target; });
        cascade();
    }
    // The counter is shared by the store, so a larger value means a later change; evict_one uses
    // it as age.
    ++generation;
    Image image;
    image.pixels = make_pixels(std::move(decoded->pixels));
    image.generation = generation;
    image.width = decoded->width;
    image.height = decoded->height;
    image.alternate = context.alternate;
    image.transient = transient;
    images.insert_or_assign(target, std::move(image));
    // A number used again points to the newest image, while the earlier one keeps its id.
    if (command.image_number != 0) numbers[command.image_number] = target;
    id = target;
    return answer(command, std::nullopt, target);
}

// Parent placement 0 accepts the first placement of that image on the same screen. The index holds
// only until placements changes.
std::optional<std::size_t> Graphics::find_parent(bool alternate, const ParentRef& parent) const {
    for (std::size_t i = 0; i < placements.size(); ++i) {
        const Placement& p = placements[i];
        if (p.alternate == alternate && p.image == parent.image &&
            (parent.placement == 0 || p.id == parent.placement)) {
            return i;
        }
    }
    return std::nullopt;
}

GraphicsOutcome Graphics::put(const GraphicsCommand& command, const PlacementContext& context) {
    const std::uint32_t id = lookup(command);
    const auto found = images.find(id);
    if (id == 0 || found == images.end()) return fail(command, "ENOENT", "no such image");
    const Image& image = found->second;

    std::optional<ParentRef> parent;
    if (command.parent_image != 0) {
        parent = ParentRef{command.parent_image, command.parent_placement};
        std::optional<std::size_t> at = find_parent(context.alternate, *parent);
        if (!at) return fail(command, "ENOPARENT", "no such parent placement");
        // Climbs from the parent towards the root. visited counts ancestors, so max_chain of them
        // are accepted and one more is refused.
        for (std::size_t visited = 1;; ++visited) {
            const Placement& p = placements[*at];
            // The new placement would replace this ancestor or follow another placement of the
            // same image, which could close a loop. Without a placement id, any ancestor showing
            // the image is refused.
            if (p.image == id && (command.placement_id == 0 || p.id == command.placement_id)) {
                return fail(command, "ECYCLE", "relative placements may not loop");
            }
            if (!p.parent) break;
            const std::optional<std::size_t> above = find_parent(p.alternate, *p.parent);
            if (!above) break;
            if (visited == max_chain) return fail(command, "ETOODEEP", "relative chain too deep");
            at = above;
        }
    }

    // This must come before the subtractions below, which would wrap for a corner outside the
    // image.
    if (command.x >= image.width || command.y >= image.height) {
        return fail(command, "EINVAL", "empty source rectangle");
    }
    // Zero or too large means up to the edge: at width 100 and x 30, a w of 0 or 90 gives 70, and
    // 20 stays 20.
    const std::uint32_t sw =
        command.w != 0 && command.w < image.width - command.x ? command.w : image.width - command.x;
    const std::uint32_t sh = command.h != 0 && command.h < image.height - command.y
                                 ? command.h
                                 : image.height - command.y;
    // The offset stays inside the first cell; an unknown cell size of 0 gives 0.
    const std::uint32_t cell_x =
        std::min(command.cell_x, context.cell_width > 0 ? context.cell_width - 1 : 0);
    const std::uint32_t cell_y =
        std::min(command.cell_y, context.cell_height > 0 ? context.cell_height - 1 : 0);

    // At least 1, so the divisions below are defined, and 128 bits wide, so the products are
    // computed at that width.
    const unsigned __int128 cw = std::max<std::uint32_t>(context.cell_width, 1);
    const unsigned __int128 ch = std::max<std::uint32_t>(context.cell_height, 1);
    std::uint64_t cols = 0, rows = 0;
    if (command.columns != 0) {
        cols = command.columns;
        // A missing side follows the source's proportions. A 200 by 100 source in 10 by 20 pixel
        // cells, asked for 10 columns, needs 10000 / 4000 = 2.5 rows, rounded up to 3.
        rows = command.rows != 0 ? command.rows : ceil_div(sh * cw * cols, sw * ch);
    } else if (command.rows != 0) {
        rows = command.rows;
        cols = ceil_div(sw * ch * rows, sh * cw);
    } else {
        // Without a requested size the pixels decide, offset included: 200 pixels plus 5 over
        // cells of 10 take 21 columns.
        rows = ceil_div(std::uint64_t{sh} + cell_y, ch);
        cols = ceil_div(std::uint64_t{sw} + cell_x, cw);
    }

    const bool alternate = context.alternate;
    const std::int32_t row = context.cursor_row;
    const std::uint64_t col = context.cursor_col;
    // An unnamed image drawn where another one stands replaces it, so repeated drawing in one cell
    // does not pile up. The images themselves stay until the sweep below.
    if (command.placement_id == 0 && image.transient) {
        std::erase_if(placements, [&](const Placement& p) {
            if (p.alternate != alternate || p.row != row || p.col != col || !p.anchored()) {
                return false;
            }
            const auto it = images.find(p.image);
            return it != images.end() && it->second.transient;
        });
    }
    // A named placement is replaced wherever it was; an unnamed one only if it has the same
    // anchor.
    std::erase_if(placements, [&](const Placement& p) {
        if (p.image != id || p.alternate != alternate) return false;
        if (command.placement_id != 0) return p.id == command.placement_id;
        return p.id == 0 && p.row == row && p.col == col;
    });
    // Invisible placements give way first, then the oldest, since new ones are added at the end.
    while (placements.size() >= max_placements) {
        const auto hidden = std::find_if(placements.begin(), placements.end(),
                                         [](const Placement& p) { return !p.visible(); });
        placements.erase(hidden != placements.end() ? hidden : placements.begin());
    }

    Placement p;
    p.col = col;
    p.offset_h = command.offset_h;
    p.offset_v = command.offset_v;
    p.image = id;
    p.id = command.placement_id;
    p.row = row;
    p.cols = clamp_extent(cols);
    p.rows = clamp_extent(rows);
    p.z = command.z;
    p.x = command.x;
    p.y = command.y;
    p.w = sw;
    p.h = sh;
    p.cell_x = cell_x;
    p.cell_y = cell_y;
    p.parent = parent;
    p.alternate = alternate;
    p.virtual_placement = command.virtual_placement;
    placements.push_back(p);

    // This must wait until the placement is stored: a transient image without one would be swept
    // away at once.
    sweep();
    cascade();
    GraphicsOutcome out = answer(command, std::nullopt, id);
    out.advance = !parent && !command.virtual_placement && !command.no_move;
    out.rows = p.rows;
    out.cols = p.cols;
    return out;
}

// Checks whether a transmission would work without storing anything. Raw formats are measured by
// the command's own size before decoding, and format 100 by the size in the PNG header.
GraphicsOutcome Graphics::query(const GraphicsCommand& command, std::string_view payload) const {
    constexpr std::string_view limit_error = "EINVAL:queries are limited to 4096 pixels";
    if (command.format != 100) {
        if (!query_pixel_rule(command.width, command.height)) {
            return answer(command, limit_error, 0);
        }
        const std::expected<media::Decoded, media::Error> decoded = media::decode(command, payload);
        if (!decoded) return answer(command, decoded.error(), 0);
        return answer(command, std::nullopt, 0);
    }

    std::vector<std::uint8_t> data;
    if (command.medium == 'd') {
        std::optional<std::vector<std::uint8_t>> decoded = media::base64_decode(payload);
        if (!decoded) return answer(command, "EINVAL:invalid base64", 0);
        data = std::move(*decoded);
    } else if (command.medium == 'f' || command.medium == 't' || command.medium == 's') {
        std::expected<std::vector<std::uint8_t>, media::Error> read =
            media::read_medium(command, payload);
        if (!read) return answer(command, read.error(), 0);
        data = std::move(*read);
    } else {
        return answer(command, "ENOTSUP:unknown transmission medium", 0);
    }

    // Only the header is needed, so a compressed stream is inflated no further than 64 KiB
    // unless the program bounded it itself.
    const bool bounded =
        command.medium == 'd' && command.data_size >= 1 && command.data_size <= 65536;
    std::expected<std::vector<std::uint8_t>, media::Error> png =
        command.compression != 'z' || bounded
            ? media::png_bytes(command, std::move(data))
            : media::inflate(
                  std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), 65536,
                  media::Overflow::Truncate);
    if (!png) return answer(command, png.error(), 0);
    const std::expected<media::Decoded, media::Error> header = media::png_decode(*png, true);
    if (!header) return answer(command, header.error(), 0);
    if (!query_pixel_rule(header->width, header->height)) return answer(command, limit_error, 0);
    return answer(command, std::nullopt, 0);
}

// The 64-bit product matters: 65536 by 65536 would be 0 in 32 bits and pass. 64 by 64 is just
// allowed.
bool query_pixel_rule(std::uint32_t width, std::uint32_t height) {
    return std::uint64_t{width} * height <= 4096;
}

// ---- Deleting -------------------------------------------------------------------------------

std::optional<Graphics::Position> Graphics::resolve(std::size_t index) const {
    // Adds up offsets on the way to the root and then the root's own anchor. A child with offset_v
    // 1 and offset_h 2 under a root at row 4, column 10 lands at row 5, column 12.
    const Placement* p = &placements[index];
    std::int64_t row = 0;
    std::int64_t col = 0;
    for (std::size_t links = 0; p->parent; ++links) {
        // The bound ends the walk even if the links form a loop.
        if (links == max_chain) return std::nullopt;
        row += p->offset_v;
        col += p->offset_h;
        const std::optional<std::size_t> above = find_parent(p->alternate, *p->parent);
        if (!above) return std::nullopt;
        p = &placements[*above];
    }
    if (p->virtual_placement) return std::nullopt;
    // Capping the root column at half the range leaves room to add the offsets without overflow.
    const std::int64_t root_col =
        p->col > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 2)
            ? std::numeric_limits<std::int64_t>::max() / 2
            : static_cast<std::int64_t>(p->col);
    return Position{clamp_i32(p->row + row), root_col + col};
}

GraphicsOutcome Graphics::erase(const GraphicsCommand& command, const PlacementContext& context) {
    abandon_pending();
    const std::uint8_t mode = command.delete_mode;
    const std::uint32_t id = lookup(command);
    if (mode == 'f' || mode == 'F') {
        delete_frame(command);
        return {};
    }
    // The lower-case letter says which placements match; upper case also frees their images when
    // no placement is left.
    const std::uint8_t lower = mode >= 'A' && mode <= 'Z' ? mode + ('a' - 'A') : mode;
    if (lower == 0 ||
        std::string_view("acinpqrxyz").find(static_cast<char>(lower)) == std::string_view::npos) {
        // With no image to name, the error has a fixed form without an id, and quiet 2 or higher
        // suppresses it.
        if (!command.names_image()) {
            GraphicsOutcome out;
            if (command.quiet < 2) out.reply = "\x1b_G;EINVAL:unknown delete mode\x1b\\";
            return out;
        }
        return fail(command, "EINVAL", "unknown delete mode");
    }

    // Positions are computed while every parent is still in place, and share their index with
    // placements.
    std::vector<std::optional<Position>> positions(placements.size());
    for (std::size_t i = 0; i < placements.size(); ++i) positions[i] = resolve(i);

    auto inside_col = [](const Placement& p, const Position& at, std::int64_t c) {
        return at.col <= c && c < at.col + p.cols;
    };
    auto inside_row = [](const Placement& p, const Position& at, std::int64_t r) {
        return at.row <= r && r < at.row + p.rows;
    };
    // Modes i, n and r go by image id and so also reach virtual placements and those without a
    // position; the others need a place on the grid. For r, x and y are the inclusive ends of an
    // id range.
    auto matches = [&](const Placement& p, const std::optional<Position>& at) {
        if (p.alternate != context.alternate) return false;
        switch (lower) {
        case 'i':
        case 'n':
            return id != 0 && p.image == id &&
                   (command.placement_id == 0 || p.id == command.placement_id);
        case 'r': return command.x <= p.image && p.image <= command.y;
        default: break;
        }
        if (!at || p.virtual_placement) return false;
        // Command coordinates count from 1, so a value of 0 means not given; p, q, x and y test
        // for that.
        const auto x = static_cast<std::int64_t>(command.x) - 1;
        const auto y = static_cast<std::int64_t>(command.y) - 1;
        switch (lower) {
        // Any overlap with the screen counts. Two rows starting at row -2 end at 0 and are left
        // alone.
        case 'a': return at->row < std::int64_t{context.screen_rows} && at->row + p.rows > 0;
        case 'c': {
            const auto cursor_col = static_cast<std::int64_t>(std::min<std::uint64_t>(
                context.cursor_col, std::numeric_limits<std::int32_t>::max()));
            return inside_row(p, *at, context.cursor_row) && inside_col(p, *at, cursor_col);
        }
        case 'p':
            return command.x != 0 && command.y != 0 && inside_col(p, *at, x) &&
                   inside_row(p, *at, y);
        case 'q':
            return command.x != 0 && command.y != 0 && inside_col(p, *at, x) &&
                   inside_row(p, *at, y) && p.z == command.z;
        case 'x': return command.x != 0 && inside_col(p, *at, x);
        case 'y': return command.y != 0 && inside_row(p, *at, y);
        case 'z': return p.z == command.z;
        default: return false;
        }
    };

    std::vector<std::uint32_t> removed;
    // Naming an image in upper case frees it even when it had no placement to delete.
    if ((mode == 'I' || mode == 'N') && id != 0) removed.push_back(id);
    std::vector<Placement> kept;
    kept.reserve(placements.size());
    for (std::size_t i = 0; i < placements.size(); ++i) {
        if (matches(placements[i], positions[i])) {
            removed.push_back(placements[i].image);
        } else {
            kept.push_back(placements[i]);
        }
    }
    placements = std::move(kept);
    // Children of deleted placements go too, but their images are not added to removed, so just
    // transient ones are freed with them.
    cascade();
    if (mode != lower) drop_unreferenced(removed);
    return {};
}

// ---- Housekeeping ---------------------------------------------------------------------------

bool Graphics::referenced(std::uint32_t id) const {
    return std::any_of(placements.begin(), placements.end(),
                       [id](const Placement& p) { return p.image == id; });
}

// Leaves placements and numbers as they are, so callers erase unreferenced images or clean up
// themselves. The charge is read before the erase because the iterator is invalid afterwards.
void Graphics::erase_image(std::uint32_t id) {
    const auto it = images.find(id);
    if (it == images.end()) return;
    const std::uint64_t charge = it->second.charge();
    images.erase(it);
    const std::uint64_t credit = std::min(charge, held);
    held -= credit;
    budget.credit(credit);
}

void Graphics::remove_image(std::uint32_t id) {
    erase_image(id);
    std::erase_if(placements, [id](const Placement& p) { return p.image == id; });
}

// Collecting placed ids in a set first avoids a walk over all placements for each image.
void Graphics::sweep() {
    std::unordered_set<std::uint32_t> placed;
    placed.reserve(placements.size());
    for (const Placement& p : placements) placed.insert(p.image);
    std::vector<std::uint32_t> gone;
    for (const auto& [id, image] : images) {
        if (image.transient && !placed.contains(id)) gone.push_back(id);
    }
    for (const std::uint32_t id : gone) erase_image(id);
    prune_numbers();
}

void Graphics::cascade() {
    // Removing one orphan can orphan its own children, and it invalidates the iterator, so the
    // search restarts until none is left.
    for (;;) {
        const auto orphan = std::find_if(
            placements.begin(), placements.end(),
            [&](const Placement& p) { return p.parent && !find_parent(p.alternate, *p.parent); });
        if (orphan == placements.end()) break;
        placements.erase(orphan);
    }
    sweep();
}

void Graphics::prune_numbers() {
    std::erase_if(numbers, [&](const auto& entry) { return !images.contains(entry.second); });
}

void Graphics::drop_unreferenced(std::span<const std::uint32_t> ids) {
    for (const std::uint32_t id : ids) {
        if (!referenced(id)) erase_image(id);
    }
    prune_numbers();
}

// Frees one image: the oldest without placements, or failing that the oldest whose placements are
// all invisible. An unplaced image of generation 9 goes before an invisible one of generation 2.
// Visible images and the protected one are passed over. Each true result means fewer images, so
// callers' loops end.
bool Graphics::evict_one(std::uint32_t protected_id) {
    // One pass over the placements: false = placed but never visible, true = visible.
    std::unordered_map<std::uint32_t, bool> shown;
    shown.reserve(placements.size());
    for (const Placement& p : placements) shown[p.image] = shown[p.image] || p.visible();
    std::optional<std::uint32_t> chosen;
    bool chosen_unplaced = false;
    std::uint64_t chosen_generation = 0;
    for (const auto& [id, image] : images) {
        if (id == protected_id) continue;
        const auto it = shown.find(id);
        if (it != shown.end() && it->second) continue;
        const bool unplaced = it == shown.end();
        if (!chosen || (unplaced && !chosen_unplaced) ||
            (unplaced == chosen_unplaced && image.generation < chosen_generation)) {
            chosen = id;
            chosen_unplaced = unplaced;
            chosen_generation = image.generation;
        }
    }
    if (!chosen) return false;
    // The chosen image may still have invisible placements, which must go with it, and then their
    // children.
    remove_image(*chosen);
    cascade();
    return true;
}

// Takes the new total, not a difference: from 100, a total of 160 charges 60 and a total of 40
// credits 60. If the charge fails, held keeps its value.
bool Graphics::set_bytes(std::uint64_t total) {
    if (total > held) {
        if (!budget.try_charge(total - held)) return false;
    } else {
        budget.credit(held - total);
    }
    held = total;
    return true;
}

void Graphics::show(std::uint32_t id, std::uint64_t index) {
    const auto it = images.find(id);
    if (it == images.end()) return;
    Image& image = it->second;
    if (image.animation) image.animation->current = index;
    if (!image.frames.empty() && index < image.frames.size()) {
        // The buffer is shared, not copied. held stays correct only if the frame is as large as
        // the buffer it replaces.
        image.pixels = image.frames[index].pixels;
    }
    // A new generation tells readers that the picture changed, and also makes the image the newest
    // for evict_one.
    ++generation;
    image.generation = generation;
}

// ---- Reading the store ----------------------------------------------------------------------

std::vector<Placement> Graphics::drawn(bool alternate) const {
    std::vector<Placement> out;
    for (std::size_t i = 0; i < placements.size(); ++i) {
        const Placement& p = placements[i];
        if (p.alternate != alternate || p.virtual_placement) continue;
        const std::optional<Position> at = resolve(i);
        // A placement left of column 0 is dropped, since the column is unsigned; rows above the
        // screen are kept for scrollback.
        if (!at || at->col < 0) continue;
        Placement copy = p;
        copy.row = static_cast<std::int32_t>(at->row);
        copy.col = static_cast<std::uint64_t>(at->col);
        out.push_back(copy);
    }
    return out;
}

// Shifts the drawn placements by the scroll offset and keeps those that touch the view: row -3
// with offset 5 appears at row 2.
std::vector<ImageObject> Graphics::placement_objects(bool alternate, std::uint64_t offset,
                                                     std::uint64_t rows) const {
    std::vector<ImageObject> out;
    const auto offset_rows = static_cast<std::int64_t>(
        std::min<std::uint64_t>(offset, std::numeric_limits<std::int32_t>::max()));
    const auto screen_rows = static_cast<std::int64_t>(
        std::min<std::uint64_t>(rows, std::numeric_limits<std::int32_t>::max()));
    for (const Placement& p : drawn(alternate)) {
        const Image* image = this->image(p.image);
        if (image == nullptr) continue;
        const std::int64_t row = std::int64_t{p.row} + offset_rows;
        if (row + p.rows <= 0 || row >= screen_rows) continue;
        ImageObject o;
        o.id = p.image;
        o.gen = image->generation;
        o.w = image->width;
        o.h = image->height;
        o.row = row;
        o.col = p.col;
        o.cols = p.cols;
        o.rows = p.rows;
        o.z = p.z;
        o.sx = p.x;
        o.sy = p.y;
        o.sw = p.w;
        o.sh = p.h;
        o.ox = p.cell_x;
        o.oy = p.cell_y;
        out.push_back(o);
    }
    return out;
}

// Describes the first broken rule, or returns nothing. It walks the whole store and looks up
// parents one by one, which is slow with many placements.
std::optional<std::string> Graphics::check_invariants() const {
    std::uint64_t sum = 0;
    for (const auto& [id, image] : images) {
        sum += image.charge();
        // The frame list is either empty or has at least two entries.
        if (image.frames.size() == 1) return "image " + std::to_string(id) + " has one frame";
        if (!image.pixels) return "image " + std::to_string(id) + " has no pixels";
    }
    if (sum != held) return "held " + std::to_string(held) + " but charges " + std::to_string(sum);
    // Other stores may share the budget, so it can count more than held but not less.
    if (budget.used() < held) return "budget counts less than held";
    if (images.size() > max_images) return "too many images";
    if (placements.size() > max_placements) return "too many placements";
    for (const Placement& p : placements) {
        if (!images.contains(p.image))
            return "placement of missing image " + std::to_string(p.image);
        if (p.parent && !find_parent(p.alternate, *p.parent)) {
            return "orphaned relative placement of image " + std::to_string(p.image);
        }
    }
    for (const auto& [number, id] : numbers) {
        if (!images.contains(id)) return "number " + std::to_string(number) + " of missing image";
    }
    return std::nullopt;
}

// The pointer refers into the map and must not be used after the image is erased.
const Image* Graphics::image(std::uint32_t id) const {
    const auto it = images.find(id);
    return it == images.end() ? nullptr : &it->second;
}

// Copies the buffer now shown, or nothing at all: a missing image or a too small target returns 0.
std::size_t Graphics::read_pixels(std::uint32_t id, std::span<std::uint8_t> out) const {
    const Image* found = image(id);
    if (found == nullptr || !found->pixels || out.size() < found->pixels->size()) return 0;
    std::memcpy(out.data(), found->pixels->data(), found->pixels->size());
    return found->pixels->size();
}

}  // namespace ombrix::graphics
