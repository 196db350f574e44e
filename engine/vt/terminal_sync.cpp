// Synchronized output: while an update is open, output is queued with a size estimate and
// applied in order, at once, when the update ends, times out or grows too large.

#include "engine/vt/terminal.h"

namespace ombrix::terminal {

namespace {

// Flat charge for each queued control, CSI or action, and for each text character. CSI values add
// 4 each and string actions add their byte count, so a CSI with three values costs 56 + 12 = 68.
constexpr std::uint64_t piece_cost = 56;
constexpr std::size_t spare_csi_limit = 64;
constexpr std::size_t kept_items = 1024;
constexpr std::size_t kept_text = 0x10000;

std::uint64_t subparam_count(const parser::Csi& c) {
    std::uint64_t n = 0;
    for (const auto& g : c.params) n += g.size();
    return n;
}

// UTF-8 continuation bytes (10xxxxxx) are skipped, so C3 A9 counts as one character. Only lead
// bytes count, so a character split across two calls is still counted once.
std::uint64_t characters(std::string_view bytes, bool ascii) {
    if (ascii) return bytes.size();
    std::uint64_t n = 0;
    for (char b : bytes) n += (static_cast<std::uint8_t>(b) & 0xC0) != 0x80;
    return n;
}

std::uint64_t action_cost(const parser::Action& a) {
    if (auto* c = std::get_if<parser::Csi>(&a)) return piece_cost + 4 * subparam_count(*c);
    if (auto* s = std::get_if<parser::String>(&a)) return piece_cost + s->bytes.size();
    return piece_cost;
}

}  // namespace

void Terminal::defer_text(std::string_view bytes, bool ascii, EventSink& sink) {
    SyncQueue& q = sync_queue_;
    const std::uint64_t before = q.text.size();
    q.text.append(bytes);
    // Adjacent text grows the last item instead of adding one: "ab" then "cd" gives a single range
    // 0..4. If a control came between them, the second piece becomes its own item, 2..4, and order
    // is kept. Items hold offsets because appending may move the buffer.
    auto* last = q.items.empty() ? nullptr : std::get_if<Deferred::Text>(&q.items.back().item);
    if (last && last->end == before) {
        last->end += bytes.size();
        // A merged run counts as ASCII only if all its pieces were.
        last->ascii = last->ascii && ascii;
    } else {
        q.items.emplace_back().item.emplace<Deferred::Text>(
            Deferred::Text{ascii, before, q.text.size()});
    }
    q.cost += piece_cost * characters(bytes, ascii);
    // Checked after queueing, so the piece that crosses the limit is replayed too, in its place.
    if (q.cost > sync_cost_limit) flush_sync(sink);
}

void Terminal::defer_control(std::uint8_t byte, EventSink& sink) {
    SyncQueue& q = sync_queue_;
    q.cost += piece_cost;
    q.items.emplace_back().item.emplace<Deferred::Control>(Deferred::Control{byte});
    if (q.cost > sync_cost_limit) flush_sync(sink);
}

void Terminal::defer_csi(const parser::Csi& csi, EventSink& sink) {
    SyncQueue& q = sync_queue_;
    parser::Csi copy;
    if (!q.spare_csi.empty()) {
        // A reused record keeps its group storage, so a long update does not allocate.
        copy = std::move(q.spare_csi.back());
        q.spare_csi.pop_back();
    }
    // The caller keeps its record, so the queue needs its own copy.
    copy.params.assign(csi.params.begin(), csi.params.end());
    copy.intermediates = csi.intermediates;
    copy.private_marker = csi.private_marker;
    copy.final_byte = csi.final_byte;
    q.cost += piece_cost + 4 * subparam_count(csi);
    q.items.emplace_back().item.emplace<Deferred::Csi>().csi = std::move(copy);
    if (q.cost > sync_cost_limit) flush_sync(sink);
}

void Terminal::defer_action(parser::Action&& action, EventSink& sink) {
    SyncQueue& q = sync_queue_;
    // The cost must be read before the action is moved from.
    q.cost += action_cost(action);
    q.items.emplace_back().item.emplace<Deferred::Action>().action = std::move(action);
    if (q.cost > sync_cost_limit) flush_sync(sink);
}

// Ends the update and replays the queue. The flag and cost are reset first, so an update opened
// during replay starts from zero and is not closed afterwards.
void Terminal::flush_sync(EventSink& sink) {
    sync_active_ = false;
    SyncQueue& q = sync_queue_;
    q.cost = 0;
    if (q.items.empty()) return;
    // Replay runs on local buffers, so output queued meanwhile cannot invalidate this loop or the
    // text views.
    std::vector<Deferred> items = std::move(q.items);
    std::string text = std::move(q.text);
    q.items = {};
    q.text = {};
    for (Deferred& d : items) {
        if (auto* t = std::get_if<Deferred::Text>(&d.item)) {
            print_text(std::string_view(text).substr(t->start, t->end - t->start), t->ascii, sink);
        } else if (auto* ctl = std::get_if<Deferred::Control>(&d.item)) {
            last_print_pos_.reset();
            control(ctl->byte, sink);
        } else if (auto* c = std::get_if<Deferred::Csi>(&d.item)) {
            last_print_pos_.reset();
            apply_csi(c->csi, sink);
            // Recycled only after it has been applied, for defer_csi to reuse.
            if (q.spare_csi.size() < spare_csi_limit) q.spare_csi.push_back(std::move(c->csi));
        } else if (auto* a = std::get_if<Deferred::Action>(&d.item)) {
            apply_action(a->action, sink);
        }
    }
    // A replayed item may have opened a new update and queued more: keep that queue.
    if (!q.items.empty()) return;
    // Oversized buffers are freed on return. Smaller ones go back emptied but with their capacity,
    // ready for the next update.
    if (items.capacity() > kept_items || text.capacity() > kept_text) return;
    items.clear();
    text.clear();
    q.items = std::move(items);
    q.text = std::move(text);
}

}  // namespace ombrix::terminal
