// Animation frames of the graphics store: adding and editing frames, animation control,
// composing rectangles between frames, deleting frames, and moving animations on in time.
#include <algorithm>
#include <cstring>

#include "engine/core/graphics.h"
#include "engine/core/media.h"

namespace ombrix::graphics {
namespace {

// Passing the resolved id as the default lets a program that named its image by number learn the
// id. The reply stays empty when the quiet rules suppress it.
GraphicsOutcome answer(const GraphicsCommand& command, std::optional<std::string_view> message,
                       std::uint32_t default_id) {
    GraphicsOutcome out;
    out.reply = reply(command, message, default_id);
    return out;
}

// Negative gaps become 0, which the timing code below treats as a frame to pass over; 40 stays 40
// milliseconds.
std::uint32_t gap_of(std::int32_t z) {
    return z < 0 ? 0 : static_cast<std::uint32_t>(z);
}

}  // namespace

// Draws source onto destination with its top left corner at (x, y), both buffers holding four
// bytes per pixel with alpha last. Whatever sticks out on the right or bottom is clipped: a source
// 5 wide placed at x = 7 on a canvas 10 wide draws 3 columns. With replace set, pixels are copied
// along with their alpha; otherwise they are blended.
void compose_rect(std::vector<std::uint8_t>& destination, std::uint32_t destination_width,
                  std::uint32_t destination_height, const std::vector<std::uint8_t>& source,
                  std::uint32_t source_width, std::uint32_t source_height, std::uint32_t x,
                  std::uint32_t y, bool replace) {
    // Has to precede the subtractions below, which are unsigned and would wrap for an origin
    // outside the canvas.
    if (y >= destination_height || x >= destination_width) return;
    const std::uint32_t rows = std::min(source_height, destination_height - y);
    const std::uint32_t cols = std::min(source_width, destination_width - x);
    const std::size_t source_stride = std::size_t{source_width} * 4;
    const std::size_t destination_stride = std::size_t{destination_width} * 4;
    // Buffers of the wrong size never come from the store; refuse them rather than overrun.
    if (source.size() < source_stride * source_height ||
        destination.size() < destination_stride * destination_height) {
        return;
    }
    for (std::uint32_t r = 0; r < rows; ++r) {
        const std::uint8_t* s = source.data() + source_stride * r;
        std::uint8_t* d = destination.data() + destination_stride * (y + r) + std::size_t{x} * 4;
        if (replace) {
            std::memcpy(d, s, std::size_t{cols} * 4);
            continue;
        }
        for (std::uint32_t c = 0; c < cols; ++c, s += 4, d += 4) {
            const std::uint32_t a = s[3];
            if (a == 0) continue;
            // Gives what the formula below would give for full alpha, without the divisions.
            if (a == 255) {
                std::memcpy(d, s, 4);
                continue;
            }
            // Colours are not premultiplied, so each side is weighted by its alpha and the sum
            // divided by the resulting alpha. For a = 128 over an opaque pixel, w is 127 and total
            // 255; source 200 over 100 becomes (25600 + 12700) / 255 = 150.
            const std::uint32_t w = (255 - a) * d[3] / 255;
            const std::uint32_t total = a + w;
            for (int k = 0; k < 3; ++k) {
                d[k] = static_cast<std::uint8_t>(total == 0 ? 0 : (s[k] * a + d[k] * w) / total);
            }
            d[3] = static_cast<std::uint8_t>(total);
        }
    }
}

// Edits the frame that rows names, or appends a new one if rows names none. The payload is decoded
// and measured before either path, so bad data leaves the image unchanged.
GraphicsOutcome Graphics::add_frame(const GraphicsCommand& command, std::string_view payload) {
    const std::uint32_t id = lookup(command);
    if (id == 0) return fail(command, "EINVAL", "image id or number required");
    auto found = images.find(id);
    if (found == images.end()) return fail(command, "ENOENT", "no such image");

    GraphicsCommand data_command = command;
    // For formats other than 100, a size the program left out is taken from the image, so a
    // full-size frame needs no dimensions.
    if (command.format != 100) {
        if (data_command.width == 0) data_command.width = found->second.width;
        if (data_command.height == 0) data_command.height = found->second.height;
    }
    std::expected<media::Decoded, media::Error> decoded = media::decode(data_command, payload);
    if (!decoded) return answer(command, decoded.error(), id);
    {
        const Image& image = found->second;
        // Only the size is checked here, not the position; a frame that fits but is shifted over
        // the edge is clipped by compose_rect.
        if (decoded->width > image.width || decoded->height > image.height) {
            return fail(command, "EINVAL", "frame larger than the image");
        }
    }
    const bool replace = command.cell_x == 1;
    const std::uint64_t count = found->second.frame_count();

    // Frame numbers count from 1. With three frames, rows = 2 edits index 1, while rows = 0 or 4
    // goes on to append.
    if (command.rows >= 1 && command.rows <= count) {
        const std::uint64_t index = command.rows - 1;
        Image& image = found->second;
        compose_rect(image.frame_mut(index), image.width, image.height, decoded->pixels,
                     decoded->width, decoded->height, command.x, command.y, replace);
        // A z of 0 leaves the gap alone. The first frame's gap lives in root_gap, not in the frame
        // list, which is empty for a still image.
        if (command.z_given && command.z != 0) {
            if (index == 0) {
                if (!image.animation) image.animation.emplace();
                image.animation->root_gap = gap_of(command.z);
            } else {
                image.frames[index].gap = gap_of(command.z);
            }
        }
        // The edited frame is the one on display, so its time starts afresh and it is shown again
        // with the new pixels.
        if (index == image.current()) {
            if (image.animation) image.animation->frame_started.reset();
            show(id, index);
        }
        return answer(command, std::nullopt, id);
    }

    // Both refusals come before the eviction loop, so a command that cannot succeed pushes nothing
    // out of memory.
    if (count >= max_frames) return fail(command, "ENOSPC", "too many animation frames");
    if (command.columns > count) return fail(command, "EINVAL", "no such base frame");
    // The first added frame is charged twice, because the still picture also becomes a list entry
    // with its own charge. For a 10 by 10 image that is 800 bytes, then 400 for each later frame.
    // delete_frame gives the charges back the same way.
    const bool still = found->second.frames.empty();
    const std::uint64_t frame_bytes = std::uint64_t{found->second.width} * found->second.height * 4;
    const std::uint64_t cost = still ? 2 * frame_bytes : frame_bytes;
    auto fits = [&] {
        if (held + cost > max_held) return false;
        const std::uint64_t used = budget.used();
        // Testing cost against the limit first keeps the unsigned subtraction from wrapping.
        return cost <= budget.limit() && used <= budget.limit() - cost;
    };
    while (!fits() && evict_one(id)) {
    }
    // Looked up again because eviction may have removed this image, leaving the earlier iterator
    // unusable.
    found = images.find(id);
    if (found == images.end()) return fail(command, "ENOENT", "image was evicted to make room");
    // The loop can also end with nothing left to evict, hence the second test. The bytes are
    // claimed before the frame list grows, so a refusal leaves the list as it was.
    if (!fits() || !set_bytes(held + cost)) {
        return fail(command, "ENOSPC", "image memory limit reached");
    }
    Image& image = found->second;
    // Puts the still picture at index 0, so that frame number n is found at n - 1 from here on.
    if (still) image.frames.push_back(Frame{image.pixels, 0});
    std::vector<std::uint8_t> canvas;
    // A nonzero columns names the frame to start from. Its pixels are copied, so drawing on the
    // canvas does not touch the base frame.
    if (command.columns != 0) {
        canvas = *image.frames[command.columns - 1].pixels;
    } else {
        canvas.resize(static_cast<std::size_t>(frame_bytes));
        // Without a base frame, cell_y holds the background colour with red in the top byte:
        // 0xFF000080 gives 255, 0, 0, 128. The default 0 is fully transparent.
        const std::uint8_t rgba[4] = {
            static_cast<std::uint8_t>(command.cell_y >> 24),
            static_cast<std::uint8_t>(command.cell_y >> 16),
            static_cast<std::uint8_t>(command.cell_y >> 8),
            static_cast<std::uint8_t>(command.cell_y),
        };
        for (std::size_t i = 0; i < canvas.size(); i += 4) std::memcpy(canvas.data() + i, rgba, 4);
    }
    compose_rect(canvas, image.width, image.height, decoded->pixels, decoded->width,
                 decoded->height, command.x, command.y, replace);
    // Unlike an edit, a new frame needs some gap, so a missing or zero z means 40 milliseconds; a
    // negative one means 0.
    const std::uint32_t gap = command.z > 0   ? static_cast<std::uint32_t>(command.z)
                              : command.z < 0 ? 0
                                              : 40;
    image.frames.push_back(
        Frame{std::make_shared<std::vector<std::uint8_t>>(std::move(canvas)), gap});
    return answer(command, std::nullopt, id);
}

// Changes gaps, the displayed frame, the run mode and the loop count, each only if its key has a
// usable value. Success returns an empty outcome, so no "OK" is sent.
GraphicsOutcome Graphics::control_animation(const GraphicsCommand& command) {
    const std::uint32_t id = lookup(command);
    if (id == 0) return fail(command, "EINVAL", "image id or number required");
    const auto found = images.find(id);
    if (found == images.end()) return fail(command, "ENOENT", "no such image");
    Image& image = found->second;
    if (!image.animation) image.animation.emplace();
    Animation& animation = *image.animation;
    const std::uint64_t count = image.frame_count();

    if (command.z_given && command.z != 0 && command.rows >= 1 && command.rows <= count) {
        if (command.rows == 1) {
            animation.root_gap = gap_of(command.z);
        } else {
            image.frames[command.rows - 1].gap = gap_of(command.z);
        }
    }
    std::optional<std::uint64_t> chosen;
    // Choosing the frame already on display does nothing and does not restart its time.
    if (command.columns >= 1 && command.columns <= count &&
        command.columns - 1 != animation.current) {
        animation.frame_started.reset();
        chosen = command.columns - 1;
    }
    // Mode 1 stops, 2 runs and waits at the last frame, and 3 wraps round. Starting from a stop
    // clears the old start time, which could make the frame look overdue at once. Zeroing
    // loops_done lets a finished animation run again.
    if (command.width >= 1 && command.width <= 3) {
        if (command.width != 1 && animation.mode < 2) animation.frame_started.reset();
        animation.mode = static_cast<std::uint8_t>(command.width);
        animation.loops_done = 0;
    }
    // The stored count is one less than the value sent: 1 gives 0, which means no limit, and 3
    // gives two loops. An absent key keeps the earlier count.
    if (command.height != 0) animation.loops = command.height - 1;
    if (chosen) show(id, *chosen);
    return {};
}

// Copies a rectangle from frame rows at (cell_x, cell_y) to frame columns at (x, y). Every check
// comes before the first write, so a refused command changes no pixels.
GraphicsOutcome Graphics::compose(const GraphicsCommand& command) {
    const std::uint32_t id = lookup(command);
    if (id == 0) return fail(command, "EINVAL", "image id or number required");
    const auto found = images.find(id);
    if (found == images.end()) return fail(command, "ENOENT", "no such image");
    Image& image = found->second;
    const std::uint64_t count = image.frame_count();
    // Held in 64 bits so that the sums in the bounds checks cannot wrap.
    const std::uint64_t width = command.w != 0 ? command.w : image.width;
    const std::uint64_t height = command.h != 0 ? command.h : image.height;

    if (command.rows < 1 || command.rows > count) {
        return fail(command, "ENOENT", "no such source frame");
    }
    if (command.columns < 1 || command.columns > count) {
        return fail(command, "ENOENT", "no such destination frame");
    }
    if (command.x + width > image.width || command.y + height > image.height) {
        return fail(command, "EINVAL", "destination rectangle out of bounds");
    }
    if (command.cell_x + width > image.width || command.cell_y + height > image.height) {
        return fail(command, "EINVAL", "source rectangle out of bounds");
    }
    const auto distance = [](std::uint32_t a, std::uint32_t b) -> std::uint64_t {
        return a > b ? a - b : b - a;
    };
    // Within one frame, the rectangles overlap only if they are closer than their size on both
    // axes. At width 10 and equal y, offsets 0 and 9 clash while 0 and 10 do not.
    if (command.rows == command.columns && distance(command.x, command.cell_x) < width &&
        distance(command.y, command.cell_y) < height) {
        return fail(command, "EINVAL", "source and destination rectangles overlap");
    }

    const std::vector<std::uint8_t>& source = image.frame(command.rows - 1);
    // The rectangle is first copied into a packed block, because compose_rect takes the source
    // width as its row length. It also keeps reading apart from writing when both frames are the
    // same.
    std::vector<std::uint8_t> block(static_cast<std::size_t>(width * height * 4));
    const std::size_t row_bytes = static_cast<std::size_t>(width * 4);
    for (std::uint64_t j = 0; j < height; ++j) {
        const std::size_t from =
            static_cast<std::size_t>(((command.cell_y + j) * image.width + command.cell_x) * 4);
        std::memcpy(block.data() + j * row_bytes, source.data() + from, row_bytes);
    }
    const std::uint64_t destination = command.columns - 1;
    // Here no_move selects plain copying over blending.
    compose_rect(image.frame_mut(destination), image.width, image.height, block,
                 static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), command.x,
                 command.y, command.no_move);
    if (destination == image.current()) show(id, destination);
    return answer(command, std::nullopt, id);
}

// Removes one frame from an animated image. An image without a frame list is left alone unless the
// delete mode is 'F', which removes its placements and then offers the image for dropping.
void Graphics::delete_frame(const GraphicsCommand& command) {
    const std::uint32_t id = lookup(command);
    const auto found = images.find(id);
    if (found != images.end() && !found->second.frames.empty()) {
        Image& image = found->second;
        // The number is clamped into the list: with four frames, 0 selects the first and 9 the
        // last.
        const std::uint64_t k =
            std::min<std::uint64_t>(std::max<std::uint64_t>(command.rows, 1), image.frames.size()) -
            1;
        const std::uint64_t removed_bytes = image.frames[k].pixels->size();
        image.frames.erase(image.frames.begin() + static_cast<std::ptrdiff_t>(k));
        (void)set_bytes(held - std::min(held, removed_bytes));
        if (!image.animation) image.animation.emplace();
        Animation& animation = *image.animation;
        // The new first frame carried its gap in the list, but index 0 is timed by root_gap, so
        // the value moves there.
        if (k == 0) animation.root_gap = image.frames.front().gap;
        const std::uint64_t c = animation.current;
        const std::uint64_t left = image.frames.size();
        // Take four frames with index 2 on display. Deleting 0 gives 1, the same picture shifted
        // down; deleting 3 keeps 2; deleting 2 also keeps 2, now the following picture. If the
        // last frame was on display and goes, the one before it takes over.
        const std::uint64_t next =
            k >= c && c < left ? c : std::min<std::uint64_t>(c == 0 ? 0 : c - 1, left - 1);
        // Deleting the displayed frame can leave the index unchanged though the picture differs,
        // hence the second condition.
        if (next != c || k == c) {
            animation.frame_started.reset();
            if (left > 1) show(id, next);
        }
        // One remaining frame turns the image back into a still. Its pixels move to image.pixels
        // before the list is cleared, and the replaced picture's separate charge is returned.
        if (left == 1) {
            const std::uint64_t old_bytes = image.pixels->size();
            image.pixels = image.frames.front().pixels;
            image.frames.clear();
            (void)set_bytes(held - std::min(held, old_bytes));
            animation.current = 0;
            ++generation;
            image.generation = generation;
        }
        return;
    }
    if (command.delete_mode == 'F' && found != images.end()) {
        std::erase_if(placements, [id](const Placement& p) { return p.image == id; });
        const std::uint32_t ids[] = {id};
        drop_unreferenced(ids);
        cascade();
    }
}

// ---- Time -----------------------------------------------------------------------------------

namespace {

// Tells whether time can move this image on. The caller must have checked that animation is set.
bool runnable(const Image& image, const std::vector<Placement>& placements, std::uint32_t id) {
    const Animation& a = *image.animation;
    if (image.frames.empty() || a.mode <= 1) return false;
    if (a.loops != 0 && a.loops_done >= a.loops) return false;
    if (std::none_of(placements.begin(), placements.end(),
                     [id](const Placement& p) { return p.image == id; })) {
        return false;
    }
    // With a first frame of gap 0, some later frame needs a real gap, or there would be nothing to
    // stop at.
    if (a.root_gap == 0) {
        return std::any_of(image.frames.begin() + 1, image.frames.end(),
                           [](const Frame& f) { return f.gap != 0; });
    }
    return true;
}

}  // namespace

// Moves each due image on by one step and returns whether a displayed frame changed. The changes
// are collected and shown after the loop, so show does not run while images is being walked.
bool Graphics::advance_animations(clock::Uptime::time_point now) {
    std::vector<std::pair<std::uint32_t, std::uint64_t>> due;
    for (auto& [id, image] : images) {
        if (!image.animation || !runnable(image, placements, id)) continue;
        Animation& a = *image.animation;
        const std::uint64_t count = image.frames.size();
        // A missing start time, or one later than now, counts as now, so the frame gets its full
        // gap from this call.
        const clock::Uptime::time_point base =
            !a.frame_started || *a.frame_started > now ? now : *a.frame_started;
        const std::uint64_t gap = a.current == 0 ? a.root_gap : image.frames[a.current].gap;
        if (now < base + std::chrono::milliseconds(gap)) {
            a.frame_started = base;
            continue;
        }
        auto gap_at = [&](std::uint64_t i) { return i == 0 ? a.root_gap : image.frames[i].gap; };
        auto loops_remain = [&] { return a.loops_done <= a.loops - 1; };
        // Walks forward from `from` to the first frame that animation shows, wrapping into a
        // new loop when loops remain; stops on the last frame otherwise.
        auto search = [&](std::uint64_t from) {
            std::uint64_t i = from;
            for (std::uint64_t steps = 0; steps <= 2 * count; ++steps) {
                if (i < count && gap_at(i) != 0) return i;
                if (i + 1 < count) {
                    ++i;
                    continue;
                }
                ++a.loops_done;
                if (!loops_remain()) return count - 1;
                i = 0;
                if (a.root_gap != 0) return std::uint64_t{0};
            }
            return count - 1;
        };
        // A late call does not catch up: with 40 ms gaps, a call after 200 ms still takes one
        // step, and the next gap counts from now.
        std::uint64_t next = (a.current + 1) % count;
        bool stay = false;
        if (next == 0) {
            // Mode 2 waits on the last frame without counting a loop, so a frame appended later
            // lets it go on.
            if (a.mode == 2) {
                stay = true;
            } else {
                ++a.loops_done;
                // With loops = 2, the first wrap makes loops_done 1 and play continues; the second
                // makes it 2 and the last frame stays.
                if (a.loops_done > a.loops - 1) stay = true;
            }
            if (stay) {
                // Keeping the old start time means the gap has already run out when a frame is
                // appended, so the next call can show it at once.
                a.frame_started = base;
                continue;
            }
            // With gaps 0, 40, 40 the wrap passes over index 0 and lands on 1.
            if (a.root_gap == 0) next = search(0);
        } else if (image.frames[next].gap == 0) {
            // Mode 2 passes over frames of gap 0 but stops at the last one even if its gap is 0,
            // since it must not wrap.
            if (a.mode == 2) {
                while (next + 1 < count && image.frames[next].gap == 0) ++next;
            } else {
                next = search(next);
            }
        }
        a.frame_started = now;
        if (next != a.current) due.emplace_back(id, next);
    }
    for (const auto& [id, index] : due) show(id, index);
    return !due.empty();
}

// Reports whether some placed image is still running, without changing any state.
bool Graphics::animating() const {
    for (const auto& [id, image] : images) {
        if (!image.animation || image.frames.size() < 2) continue;
        const Animation& a = *image.animation;
        if (a.mode <= 1 || (a.loops != 0 && a.loops_done >= a.loops)) continue;
        if (std::none_of(placements.begin(), placements.end(),
                         [id](const Placement& p) { return p.image == id; })) {
            continue;
        }
        // Waiting on the last frame in mode 2 counts as idle, as only a new command can move it
        // on.
        if (a.mode == 2 && a.current + 1 >= image.frames.size()) continue;
        return true;
    }
    return false;
}

}  // namespace ombrix::graphics
