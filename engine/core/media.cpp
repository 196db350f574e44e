/*
 * Turns one terminal graphics command and its payload into RGBA pixels, four bytes each. `decode`
 * takes the bytes from the payload itself or, through `read_medium`, from a file, temporary file
 * or shared memory object that the payload names. It then inflates them if asked and either runs
 * them through libpng or checks them against the stated dimensions. Limits are settled before the
 * reading or inflating they bound, so a sender cannot make the process allocate without end.
 * Failures come back as error strings, and the only lasting effects are the removal of temporary
 * files and shared memory objects.
 */
#include "engine/core/media.h"

#include "engine/common/base64.h"
#include "engine/common/utf8.h"

#include <fcntl.h>
#include <png.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <climits>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>

namespace ombrix::media {
namespace {

using graphics::GraphicsCommand;

// Each error text is a code, a colon and a message. `raw_maximum` and `decode` share these
// constants, so the same fault reads the same whichever of them finds it.
constexpr std::string_view zlib_error = "EINVAL:invalid or oversized zlib data";
constexpr std::string_view png_invalid = "EBADPNG:invalid png data";
constexpr std::string_view base64_error = "EINVAL:invalid base64";
constexpr std::string_view format_error =
    "ENOTSUP:only raw RGB (f=24), RGBA (f=32) and PNG (f=100) are supported";
constexpr std::string_view zero_size_error = "EINVAL:zero width or height";
constexpr std::string_view pixel_limit_error = "EINVAL:image exceeds the pixel limit";
constexpr std::string_view compression_error = "EINVAL:unknown compression";

constexpr std::size_t max_path = 4096;
constexpr std::size_t max_shm_name = 250;

/// Closes a descriptor on every path out of a reader.
class Fd {
public:
    explicit Fd(int fd) noexcept : fd_(fd) {}
    // A copy would close the same number twice, and the second close could hit a descriptor opened
    // elsewhere in between.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    [[nodiscard]] int get() const noexcept { return fd_; }
    [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }

private:
    int fd_;
};

// The components of an absolute path, for prefix and equality tests that a trailing slash or
// a doubled one cannot fool.
std::vector<std::string_view> components(std::string_view path) {
    // The pieces are views into `path`, so the caller's string must outlive them. "/tmp//a/" gives
    // "tmp" and "a"; "/" gives an empty list.
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/') ++i;
        const std::size_t start = i;
        while (i < path.size() && path[i] != '/') ++i;
        if (i > start) out.push_back(path.substr(start, i - start));
    }
    return out;
}

// Resolves symbolic links, "." and ".." on the real file system, so the path has to exist; a
// missing or unreachable one gives no value.
std::optional<std::string> canonical(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return std::nullopt;
    std::string out = resolved;
    std::free(resolved);
    return out;
}

// The system calls stop at the first NUL, so a name holding one would be checked as one string and
// opened as another.
bool has_nul(std::string_view s) {
    return s.find('\0') != std::string_view::npos;
}

// The most bytes worth reading for this command. Raw pixels have an exact size: 10 by 4 is 120
// bytes as RGB and 160 as RGBA. The size of PNG or compressed data does not follow from the
// dimensions, so those get the general `max_read`.
std::expected<std::uint64_t, Error> raw_maximum(const GraphicsCommand& c) {
    if (c.format == 100 || c.compression != 0) return max_read;
    if (c.format != 24 && c.format != 32) return std::unexpected(Error(format_error));
    if (c.width == 0 || c.height == 0) return std::unexpected(Error(zero_size_error));
    const std::uint64_t pixels = std::uint64_t{c.width} * c.height;
    if (pixels > max_pixels) return std::unexpected(Error(pixel_limit_error));
    return pixels * (c.format == 24 ? 3 : 4);
}

// Reads a file the user keeps: it may lie outside the temporary directories and is not removed
// afterwards. Symbolic links are followed, so the checks that matter are made on the opened
// descriptor, not on the name.
std::expected<std::vector<std::uint8_t>, Error> read_file(const std::string& path,
                                                          const GraphicsCommand& c,
                                                          std::uint64_t maximum) {
    if (path.empty() || path.size() > max_path || path.front() != '/' || has_nul(path)) {
        return std::unexpected(bad());
    }
    // A device node must never be opened: on Linux opening a terminal can make it the
    // controlling terminal of a session leader, and reading others can block or never end.
    struct stat before {};
    if (::stat(path.c_str(), &before) != 0 || !S_ISREG(before.st_mode)) {
        return std::unexpected(bad());
    }
    // The name may change between the `stat` above and this call. O_NONBLOCK keeps the open from
    // hanging on a FIFO put there meanwhile, and O_NOCTTY keeps a terminal from becoming the
    // controlling one.
    const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid()) return std::unexpected(bad());
    struct stat st {};
    // The same device and inode prove that the descriptor is the regular file examined before the
    // open.
    if (::fstat(fd.get(), &st) != 0 || st.st_dev != before.st_dev || st.st_ino != before.st_ino) {
        return std::unexpected(bad());
    }
    const std::optional<std::string> opened = opened_path(fd.get());
    if (!opened) return std::unexpected(bad());
    // Being a regular file is not enough: "/dev/shm/x" and entries under "/proc" pass that test.
    // The descriptor's own path is compared, so a link elsewhere that leads into these trees is
    // refused too.
    for (std::string_view prefix : {"/dev/", "/proc/", "/sys/"}) {
        if (opened->starts_with(prefix)) return std::unexpected(bad());
    }
    return read_fd(fd.get(), st.st_mode, st.st_size, c.data_offset, c.data_size, maximum);
}

// Once the owner and type checks pass, the object is unlinked whether or not the read succeeds.
// Refusals before that point leave it in place.
std::expected<std::vector<std::uint8_t>, Error> read_shared_memory(const std::string& name,
                                                                   const GraphicsCommand& c,
                                                                   std::uint64_t maximum) {
    // The only slash allowed is the leading one, so the name cannot reach into a subdirectory.
    if (name.empty() || name.size() > max_shm_name || name.front() != '/' ||
        name.find('/', 1) != std::string::npos || has_nul(name)) {
        return std::unexpected(bad());
    }
    // The C library keeps named semaphores beside shared memory as "sem.<name>": such an object
    // belongs to another program and must not be read or unlinked on a program's word.
    if (name.starts_with("/sem.")) return std::unexpected(bad());
    // Without O_NONBLOCK a FIFO that a program left under the shared-memory directory would
    // block the session until someone writes to it.
    const Fd fd(::shm_open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY, 0));
    if (!fd.valid()) return std::unexpected(bad());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(bad());
    // Only a regular object of the user's own is read and then removed. Another user's object,
    // a FIFO or a device node is refused and left in place: it is not the program's to delete.
    if (st.st_uid != ::geteuid() || !S_ISREG(st.st_mode)) return std::unexpected(bad());
    // Wrapped in a lambda so that its early returns still lead to the unlink below.
    auto read = [&]() -> std::expected<std::vector<std::uint8_t>, Error> {
        if (st.st_size < 0) return std::unexpected(bad());
        const auto size = static_cast<std::uint64_t>(st.st_size);
        const std::uint64_t offset = c.data_offset;
        if (size < offset) return std::unexpected(bad());
        // With no stated size the count is cut to `maximum` instead of being refused, unlike in
        // `read_fd`. A 4096-byte object holding a 10 by 4 RGBA image therefore yields its first
        // 160 bytes, and the unused rest of the page does no harm.
        const std::uint64_t count =
            c.data_size != 0 ? c.data_size : std::min(size - offset, maximum);
        // A size the sender states is not cut: it must fit both the limit and what lies behind the
        // offset.
        if (count > maximum || count > size - offset) return std::unexpected(bad());
        // Positional reads rather than a mapping: the writer may shrink the object at any time,
        // and a read past the end of a mapping would kill the process.
        return read_fd(fd.get(), st.st_mode, st.st_size, offset, count, maximum);
    };
    auto out = read();
    ::shm_unlink(name.c_str());
    return out;
}

}  // namespace

// One answer for all refused reads, so the text does not tell a missing file from a forbidden one.
Error bad() {
    return "EBADF:failed to read image data";
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    return base64::decode(text, base64::Padding::Optional);
}

// Inflates through a fixed 64 KiB buffer, so `out` grows with what the stream really yields and
// does not pass `limit`. The stream must reach its end marker to succeed, except when Truncate
// cuts it at the limit. Bytes after the end marker are ignored.
std::expected<std::vector<std::uint8_t>, Error> inflate(std::string_view data, std::uint64_t limit,
                                                        Overflow overflow) {
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) return std::unexpected(Error(zlib_error));
    std::vector<std::uint8_t> out;
    std::array<Bytef, 65536> chunk{};
    auto* next_in = reinterpret_cast<const Bytef*>(data.data());
    std::size_t left_in = data.size();
    bool ok = false;
    for (;;) {
        // zlib counts input in a type narrower than size_t, so at most 1 GiB is offered per call.
        const auto in_chunk = static_cast<uInt>(std::min<std::size_t>(left_in, 1u << 30));
        zs.next_in = const_cast<Bytef*>(next_in);
        zs.avail_in = in_chunk;
        zs.next_out = chunk.data();
        zs.avail_out = static_cast<uInt>(chunk.size());
        const int rc = ::inflate(&zs, Z_NO_FLUSH);
        // zlib may stop with input unread because the output chunk is full; what it left is
        // offered again on the next round.
        const std::size_t consumed = in_chunk - zs.avail_in;
        next_in += consumed;
        left_in -= consumed;
        const std::size_t produced = chunk.size() - zs.avail_out;
        // Checked before appending. With a limit of 100000, a first full chunk brings 65536 bytes
        // and a second would make 131072: Truncate keeps 34464 of it and succeeds, Fail breaks out
        // with `ok` still false.
        if (out.size() + produced > limit) {
            if (overflow == Overflow::Truncate) {
                out.insert(out.end(), chunk.data(), chunk.data() + (limit - out.size()));
                ok = true;
            }
            break;
        }
        // Appended before the end test, because the call that reports the end can also deliver the
        // last bytes.
        out.insert(out.end(), chunk.data(), chunk.data() + produced);
        if (rc == Z_STREAM_END) {
            ok = true;
            break;
        }
        if (rc == Z_OK) continue;
        // Z_BUF_ERROR with output room left means the input ran out before the stream ended.
        if (rc == Z_BUF_ERROR && left_in > 0) continue;
        // Corrupt data, a stream that wants a preset dictionary and input that ends early all
        // leave here as failures.
        break;
    }
    inflateEnd(&zs);
    if (!ok) return std::unexpected(Error(zlib_error));
    return out;
}

// The bounded read shared by the three readers. A `size` of 0 means everything from `offset` to
// the end: for a 100-byte file and offset 40 that is 60 bytes, while a stated size of 61 is
// refused. An offset equal to the file size gives an empty result, and one beyond it fails.
std::expected<std::vector<std::uint8_t>, Error> read_fd(int fd, mode_t mode, std::int64_t file_size,
                                                        std::uint64_t offset, std::uint64_t size,
                                                        std::uint64_t maximum) {
    if (file_size < 0 || !S_ISREG(mode)) return std::unexpected(bad());
    const auto total = static_cast<std::uint64_t>(file_size);
    if (total < offset) return std::unexpected(bad());
    const std::uint64_t count = size != 0 ? size : total - offset;
    // Compared by subtraction, since `offset + count` could wrap around for huge values; the test
    // above has made sure that `total - offset` cannot.
    if (count > total - offset || count > maximum) return std::unexpected(bad());
    std::vector<std::uint8_t> out;
    if (count == 0) return out;
    out.resize(static_cast<std::size_t>(count));
    std::uint64_t done = 0;
    while (done < count) {
        const ssize_t n = ::pread(fd, out.data() + done, static_cast<std::size_t>(count - done),
                                  static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        // Zero here means the file shrank after its size was taken. Failing keeps the zero-filled
        // tail of `out` from passing as image data.
        if (n <= 0) return std::unexpected(bad());
        done += static_cast<std::uint64_t>(n);
    }
    return out;
}

// Asks the kernel which path an open descriptor stands for, so the answer concerns the file
// actually opened and not whatever its name points at by now.
std::optional<std::string> opened_path(int fd) {
    std::array<char, 1024> buffer{};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    // `readlink` cuts long results silently and adds no terminator. A completely filled buffer may
    // be a cut path, so the longest one accepted is 1023 bytes.
    if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return std::nullopt;
    std::string out(buffer.data(), static_cast<std::size_t>(n));
    if (!utf8::is_valid(out)) return std::nullopt;
    return out;
}

std::vector<std::string> temp_dirs() {
    std::vector<std::string> dirs;
    std::error_code ec;
    const std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
    // Without a usable system setting the fixed roots below still serve. Duplicates and
    // directories that don't exist are harmless, as `under_temp_dirs` drops both.
    if (!ec) dirs.push_back(temp.string());
    for (const char* root : {"/tmp", "/private/tmp", "/var/folders", "/private/var/folders"}) {
        dirs.emplace_back(root);
    }
    return dirs;
}

// Expects `path` to be canonical already and resolves the candidates to match, so a root that is
// itself a link still compares equal. Whole components are compared: "/tmp/a" lies under "/tmp",
// "/tmpfoo/a" does not. A path equal to a root counts as under it.
bool under_temp_dirs(std::string_view path, const std::vector<std::string>& candidates) {
    std::vector<std::string> roots;
    for (const std::string& candidate : candidates) {
        if (candidate == "/") continue;
        const std::optional<std::string> resolved = canonical(candidate);
        // The root directory has no components and would therefore match every path, so it is
        // dropped after resolving as well as before.
        if (!resolved || *resolved == "/") continue;
        bool seen = false;
        for (const std::string& r : roots) seen = seen || r == *resolved;
        if (!seen) roots.push_back(*resolved);
    }
    const std::vector<std::string_view> parts = components(path);
    for (const std::string& root : roots) {
        const std::vector<std::string_view> root_parts = components(root);
        if (root_parts.size() > parts.size()) continue;
        bool under = true;
        for (std::size_t i = 0; i < root_parts.size() && under; ++i) {
            under = root_parts[i] == parts[i];
        }
        if (under) return true;
    }
    return false;
}

// Reads a file that the sender leaves for the terminal to delete. Because of that deletion, the
// resolved path must lie under one of `roots` and carry the marker in its last component. Once
// opened and confirmed, a regular file is removed even if reading it failed.
std::expected<std::vector<std::uint8_t>, Error> read_temp_file(
    std::string_view name, std::uint64_t offset, std::uint64_t size, std::uint64_t maximum,
    const std::vector<std::string>& roots) {
    if (name.empty() || name.size() > max_path || has_nul(name) || !utf8::is_valid(name) ||
        name.front() != '/') {
        return std::unexpected(bad());
    }
    // Resolved before the checks, so a link with a fitting name is judged by the file it leads to.
    const std::optional<std::string> path = canonical(std::string(name));
    if (!path) return std::unexpected(bad());
    const std::vector<std::string_view> parts = components(*path);
    if (parts.empty() || parts.back().find("tty-graphics-protocol") == std::string_view::npos ||
        !under_temp_dirs(*path, roots)) {
        return std::unexpected(bad());
    }
    struct stat st {};
    std::expected<std::vector<std::uint8_t>, Error> out;
    {
        // The path is canonical, so a link in its last component can only have been put there
        // since; O_NOFOLLOW makes the open fail then.
        const Fd fd(
            ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY));
        if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return std::unexpected(bad());
        const std::optional<std::string> opened = opened_path(fd.get());
        // O_NOFOLLOW covers the last component alone. Comparing the descriptor's path also catches
        // a directory further up that was swapped for a link after the checks.
        if (!opened || components(*opened) != parts) return std::unexpected(bad());
        out = read_fd(fd.get(), st.st_mode, st.st_size, offset, size, maximum);
    }
    // Remove only the file that was read: the name may have been pointed elsewhere meanwhile.
    struct stat now {};
    // `lstat` looks at the name itself, so a link now in its place does not match even if it leads
    // to the same file.
    if (S_ISREG(st.st_mode) && ::lstat(path->c_str(), &now) == 0 && now.st_dev == st.st_dev &&
        now.st_ino == st.st_ino) {
        ::unlink(path->c_str());
    }
    return out;
}

// Here the payload is the base64 form of a path or object name, not image data.
std::expected<std::vector<std::uint8_t>, Error> read_medium(const GraphicsCommand& command,
                                                            std::string_view payload) {
    // Worked out before anything is opened, so a raw image with an unsupported format or bad
    // dimensions is refused without its file or object being touched or removed.
    const std::expected<std::uint64_t, Error> maximum = raw_maximum(command);
    if (!maximum) return std::unexpected(maximum.error());
    const std::optional<std::vector<std::uint8_t>> name = base64_decode(payload);
    if (!name) return std::unexpected(Error(base64_error));
    const std::string path(name->begin(), name->end());
    switch (command.medium) {
    case 'f': return read_file(path, command, *maximum);
    case 't': return read_temp_file(path, command.data_offset, command.data_size, *maximum);
    case 's': return read_shared_memory(path, command, *maximum);
    default: return std::unexpected(bad());
    }
}

// Undoes the optional zlib layer around a PNG file; uncompressed bytes pass through as they are.
std::expected<std::vector<std::uint8_t>, Error> png_bytes(const GraphicsCommand& command,
                                                          std::vector<std::uint8_t> bytes) {
    if (command.compression == 0) return bytes;
    if (command.compression != 'z') return std::unexpected(Error(compression_error));
    // For inline data a stated size bounds the inflated result, up to `max_inline_inflate`. For
    // the other media the same field says how many stored bytes to read, which tells nothing about
    // the inflated size, so `max_read` applies.
    const std::uint64_t limit = command.medium == 'd' && command.data_size != 0
                                    ? std::min(command.data_size, max_inline_inflate)
                                    : max_read;
    const std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return inflate(data, limit, Overflow::Fail);
}

namespace {

// A read position in a vector that it borrows. `offset` never passes the vector's size, which
// keeps the subtraction in `png_read_memory` from wrapping.
struct PngReader {
    const std::vector<std::uint8_t>* bytes = nullptr;
    std::size_t offset = 0;
};

// libpng expects exactly `length` bytes and has no short-read result, so running out must go
// through `png_error`, which does not return.
void png_read_memory(png_structp png, png_bytep out, png_size_t length) {
    auto* reader = static_cast<PngReader*>(png_get_io_ptr(png));
    if (reader->bytes->size() - reader->offset < length) png_error(png, "truncated");
    std::memcpy(out, reader->bytes->data() + reader->offset, length);
    reader->offset += length;
}

// libpng requires that its error handler not return. This one jumps to the `setjmp` in `read_png`
// and drops the message.
[[noreturn]] void png_fail(png_structp png, png_const_charp) {
    png_longjmp(png, 1);
}
// Replaces the default handler, which would print warnings to stderr.
void png_quiet(png_structp, png_const_charp) {}

enum class PngResult { Ok, Invalid, TooLarge };

// Everything libpng can jump out of lives here, with no object that needs a destructor
// created after the jump point.
PngResult read_png(png_structp png, png_infop info, bool header_only, Decoded& out,
                   std::vector<png_bytep>& rows, std::vector<std::uint8_t>& raw, int& color_type) {
    // Reached a second time, with a non-zero value, when any libpng call below fails.
    if (setjmp(png_jmpbuf(png))) return PngResult::Invalid;
    png_read_info(png, info);
    const png_uint_32 width = png_get_image_width(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    // Multiplied in 64 bits: 65536 by 65536 would wrap to 0 in 32 bits and pass. The test comes
    // before any pixel memory is allocated.
    if (std::uint64_t{width} * height > max_pixels) return PngResult::TooLarge;
    out.width = width;
    out.height = height;
    if (header_only) return PngResult::Ok;
    // Palettes, gray below 8 bits and transparency chunks are expanded to full channels, and
    // 16-bit samples are cut to 8. That leaves the four layouts that `png_decode` handles.
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_interlace_handling(png);
    // Must follow the transformations: only then do the color type and row size describe the
    // converted rows.
    png_read_update_info(png, info);
    color_type = png_get_color_type(png, info);
    if (png_get_bit_depth(png, info) != 8 || color_type == PNG_COLOR_TYPE_PALETTE) {
        return PngResult::Invalid;
    }
    const png_size_t stride = png_get_rowbytes(png, info);
    if (height != 0 && stride > std::numeric_limits<std::size_t>::max() / height) {
        return PngResult::Invalid;
    }
    // Both vectors belong to the caller, so a jump out of the reads below skips no destructor and
    // their memory is still released.
    raw.resize(stride * height);
    rows.resize(height);
    for (png_uint_32 y = 0; y < height; ++y) rows[y] = raw.data() + stride * y;
    png_read_image(png, rows.data());
    // Reads on to the end of the file, so a PNG cut off after its pixel data is rejected.
    png_read_end(png, nullptr);
    return PngResult::Ok;
}

}  // namespace

// With `header_only` the result has the dimensions and no pixels. The size then comes from the
// header alone, so damaged pixel data goes unnoticed.
std::expected<Decoded, Error> png_decode(const std::vector<std::uint8_t>& bytes, bool header_only) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_quiet);
    if (png == nullptr) return std::unexpected(Error(png_invalid));
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return std::unexpected(Error(png_invalid));
    }
    PngReader reader{&bytes, 0};
    png_set_read_fn(png, &reader, png_read_memory);
    Decoded out;
    std::vector<png_bytep> rows;
    std::vector<std::uint8_t> raw;
    int color_type = 0;
    const PngResult result = read_png(png, info, header_only, out, rows, raw, color_type);
    // Everything needed later has been copied out of libpng's structures, so the returns below
    // have nothing to clean up.
    png_destroy_read_struct(&png, &info, nullptr);
    if (result == PngResult::TooLarge) return std::unexpected(Error(pixel_limit_error));
    if (result == PngResult::Invalid) return std::unexpected(Error(png_invalid));
    if (header_only) return out;

    const std::size_t pixels = std::size_t{out.width} * out.height;
    std::size_t channels = 0;
    switch (color_type) {
    case PNG_COLOR_TYPE_GRAY: channels = 1; break;
    case PNG_COLOR_TYPE_GRAY_ALPHA: channels = 2; break;
    case PNG_COLOR_TYPE_RGB: channels = 3; break;
    case PNG_COLOR_TYPE_RGB_ALPHA: channels = 4; break;
    default: return std::unexpected(Error(png_invalid));
    }
    // The loop below indexes `raw` by pixel and channel, so the buffer must be exactly that large,
    // with no padding between rows.
    if (raw.size() != pixels * channels) return std::unexpected(Error(png_invalid));
    if (channels == 4) {
        out.pixels = std::move(raw);
        return out;
    }
    // Widens to RGBA: gray 77 becomes 77, 77, 77, 255, and gray 77 with alpha 128 becomes 77, 77,
    // 77, 128.
    out.pixels.resize(pixels * 4);
    for (std::size_t i = 0; i < pixels; ++i) {
        const std::uint8_t* s = raw.data() + i * channels;
        std::uint8_t* d = out.pixels.data() + i * 4;
        if (channels == 3) {
            d[0] = s[0], d[1] = s[1], d[2] = s[2], d[3] = 255;
        } else {
            d[0] = d[1] = d[2] = s[0];
            d[3] = channels == 2 ? s[1] : 255;
        }
    }
    return out;
}

// Obtains the bytes first, then interprets them by format. A temporary file or shared memory
// object may thus already be gone when a later step reports an error.
std::expected<Decoded, Error> decode(const GraphicsCommand& command, std::string_view payload) {
    std::vector<std::uint8_t> data;
    if (command.medium == 'd') {
        std::optional<std::vector<std::uint8_t>> decoded = base64_decode(payload);
        if (!decoded) return std::unexpected(Error(base64_error));
        data = std::move(*decoded);
    } else if (command.medium == 'f' || command.medium == 't' || command.medium == 's') {
        std::expected<std::vector<std::uint8_t>, Error> read = read_medium(command, payload);
        if (!read) return std::unexpected(read.error());
        data = std::move(*read);
    } else {
        return std::unexpected(Error("ENOTSUP:unknown transmission medium"));
    }

    // A PNG brings its own dimensions; the command's width and height are not consulted.
    if (command.format == 100) {
        std::expected<std::vector<std::uint8_t>, Error> png = png_bytes(command, std::move(data));
        if (!png) return std::unexpected(png.error());
        return png_decode(*png, false);
    }
    if (command.format != 24 && command.format != 32) {
        return std::unexpected(Error(format_error));
    }
    // `raw_maximum` made these checks for the named media, but inline data did not pass through
    // it.
    if (command.width == 0 || command.height == 0) return std::unexpected(Error(zero_size_error));
    const std::uint64_t pixels = std::uint64_t{command.width} * command.height;
    if (pixels > max_pixels) return std::unexpected(Error(pixel_limit_error));
    const std::uint64_t bpp = command.format == 24 ? 3 : 4;
    const std::uint64_t expected = pixels * bpp;
    if (command.compression == 'z') {
        const std::string_view z(reinterpret_cast<const char*>(data.data()), data.size());
        // Inflating stops with an error as soon as the output exceeds what the dimensions call
        // for; a stream that yields too little is caught by the size comparison below.
        std::expected<std::vector<std::uint8_t>, Error> inflated =
            inflate(z, expected, Overflow::Fail);
        if (!inflated) return std::unexpected(inflated.error());
        data = std::move(*inflated);
    } else if (command.compression != 0) {
        return std::unexpected(Error(compression_error));
    }
    // Neither padding nor a missing tail is tolerated: a 10 by 4 RGB image must be exactly 120
    // bytes. The copy loop relies on this for its indexes.
    if (data.size() != expected) {
        return std::unexpected(Error("EINVAL:data size does not match dimensions"));
    }
    Decoded out{{}, command.width, command.height};
    if (bpp == 4) {
        out.pixels = std::move(data);
        return out;
    }
    // RGB gains an opaque alpha byte, so the 120 bytes of a 10 by 4 image become 160.
    out.pixels.resize(static_cast<std::size_t>(pixels * 4));
    for (std::size_t i = 0; i < pixels; ++i) {
        out.pixels[i * 4] = data[i * 3];
        out.pixels[i * 4 + 1] = data[i * 3 + 1];
        out.pixels[i * 4 + 2] = data[i * 3 + 2];
        out.pixels[i * 4 + 3] = 255;
    }
    return out;
}

}  // namespace ombrix::media
