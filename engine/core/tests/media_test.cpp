/*
 * Checks how media::decode and the readers under it turn a graphics command and its base64 payload
 * into RGBA pixels, or into an exact error string. Inline payloads come first, as raw pixels, zlib
 * data and PNG. Then the payload names a source instead: a file (medium 'f'), a temporary file
 * ('t') or a shared-memory object ('s'). Several tests give input with two things wrong, so the
 * error that comes back also fixes the order of the checks. For the named sources the tests look
 * at what is left behind as well, since some are removed by reading and refused ones mostly have
 * to stay.
 */
#include "engine/core/media.h"

#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "engine/core/tests/graphics_fixtures.h"

namespace {

using namespace ombrix;
using graphics::GraphicsCommand;
using graphics::fixtures::base64;
using graphics::fixtures::Bytes;
using graphics::fixtures::bytes;
using graphics::fixtures::PngKind;
namespace fs = std::filesystem;

// One text covers a missing file, a refused one and an offset past the end, so a test expecting it
// cannot tell which check refused. Each such case therefore needs input that is wrong in a single
// way.
const std::string bad_read = "EBADF:failed to read image data";

// Sets just the format and the size. Medium, compression, offset and data size keep the command's
// defaults, and a test changes them afterwards on the returned copy.
GraphicsCommand raw(std::uint32_t format, std::uint32_t width, std::uint32_t height) {
    GraphicsCommand c;
    c.format = format;
    c.width = width;
    c.height = height;
    return c;
}

// Folds success into the string "ok", so one comparison covers both outcomes and a mismatch prints
// the real error. The payload has to be encoded already; nothing is encoded here.
std::string decode_error(const GraphicsCommand& c, std::string_view payload) {
    const auto out = media::decode(c, payload);
    return out ? std::string("ok") : out.error();
}

// The stream is flushed and closed when it goes out of scope, so the bytes are in the file before
// the caller decodes it.
void write_file(const fs::path& path, const Bytes& data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
}

/// A scratch directory under /tmp, removed with everything in it.
struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp replaces the X characters in place, which is why the pattern is a mutable string
        // and not a literal. The directory lies under /tmp because the temporary-file tests need a
        // path that under_temp_dirs accepts.
        std::string pattern = "/tmp/ombrix-media-XXXXXX";
        path = ::mkdtemp(pattern.data());
    }
    // remove_all deletes a symbolic link itself and does not follow it, so the links to devices
    // that tests put here leave their targets alone.
    ~TempDir() { fs::remove_all(path); }
};

TEST(MediaDecode, Base64PaddingIsOptionalButTheRestIsStrict) {
    // Six characters carry 36 bits: four bytes and four bits left over. Ending in "BA" leaves
    // those four bits zero; ending in "BB" sets the lowest of them, and that is refused even
    // though the four bytes would be the same.
    const std::string pixel = "AQIDBA";  // 1 2 3 4
    for (const std::string& payload : {pixel, pixel + "=="}) {
        SCOPED_TRACE(payload);
        const auto out = media::decode(raw(32, 1, 1), payload);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->pixels, Bytes({1, 2, 3, 4}));
    }
    EXPECT_EQ(decode_error(raw(32, 1, 1), "AQIDBB=="), "EINVAL:invalid base64");  // unused bits
    EXPECT_EQ(decode_error(raw(32, 1, 1), "AQID BA=="), "EINVAL:invalid base64");
}

TEST(MediaDecode, RawFormatsCheckSizeAndWidenRgb) {
    const auto rgb = media::decode(raw(24, 2, 1), base64("\x01\x02\x03\x04\x05\x06"));
    ASSERT_TRUE(rgb);
    // Two RGB pixels take 2 × 1 × 3 = 6 bytes, and each gains an opaque alpha of 255, giving 8.
    EXPECT_EQ(rgb->pixels, Bytes({1, 2, 3, 255, 4, 5, 6, 255}));
    EXPECT_EQ(rgb->width, 2u);

    // The 2 × 1 RGB image needs exactly 6 bytes, so 5 and 7 both fail. The zero-width and
    // oversized cases have empty payloads, which shows that the dimensions are judged before the
    // data length.
    struct Case {
        GraphicsCommand command;
        std::string payload;
        std::string error;
    } cases[] = {
        {raw(24, 2, 1), base64("\x01\x02\x03\x04\x05"),
         "EINVAL:data size does not match dimensions"},
        {raw(24, 2, 1), base64("\x01\x02\x03\x04\x05\x06\x07"),
         "EINVAL:data size does not match dimensions"},
        {raw(32, 0, 1), "", "EINVAL:zero width or height"},
        {raw(32, 4097, 2048), "", "EINVAL:image exceeds the pixel limit"},
        {raw(33, 1, 1), base64("abcd"),
         "ENOTSUP:only raw RGB (f=24), RGBA (f=32) and PNG (f=100) are supported"},
        {raw(32, 1, 1), "!!!!", "EINVAL:invalid base64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(decode_error(c.command, c.payload), c.error);
    }
    // The empty payload would also be too short for one pixel, so this error shows that the medium
    // is checked before the data length.
    GraphicsCommand medium = raw(32, 1, 1);
    medium.medium = 'x';
    EXPECT_EQ(decode_error(medium, ""), "ENOTSUP:unknown transmission medium");
    // The payload is the right four bytes for one pixel, leaving the compression key as the only
    // thing to refuse.
    GraphicsCommand compression = raw(32, 1, 1);
    compression.compression = 'q';
    EXPECT_EQ(decode_error(compression, base64("abcd")), "EINVAL:unknown compression");
}

// The limit is 8,388,608 pixels. One more column, 4097 × 2048 as in the test above, adds 2,048
// pixels and changes the error to the pixel limit.
TEST(MediaDecode, PixelLimitIsInclusive) {
    // 4096 × 2048 is exactly the limit: the size check passes and the data length decides.
    EXPECT_EQ(decode_error(raw(32, 4096, 2048), ""), "EINVAL:data size does not match dimensions");
}

TEST(MediaDecode, ZlibRawDataMustInflateToExactlyTheExpectedSize) {
    GraphicsCommand c = raw(32, 2, 1);
    c.compression = 'z';
    const Bytes pixels = {1, 2, 3, 4, 5, 6, 7, 8};
    const auto ok = media::decode(c, base64(graphics::fixtures::zlib(pixels)));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->pixels, pixels);

    // Nine bytes where 2 × 1 × 4 = 8 are expected: the surplus is caught while inflating, so the
    // error is the zlib one and not the size mismatch.
    Bytes longer = pixels;
    longer.push_back(9);
    EXPECT_EQ(decode_error(c, base64(graphics::fixtures::zlib(longer))),
              "EINVAL:invalid or oversized zlib data");
    // Seven bytes inflate without trouble, so this one gets as far as the comparison with the
    // dimensions and fails there.
    Bytes shorter(pixels.begin(), pixels.end() - 1);
    EXPECT_EQ(decode_error(c, base64(graphics::fixtures::zlib(shorter))),
              "EINVAL:data size does not match dimensions");
    // A zlib stream ends in a four-byte checksum. Dropping three bytes cuts into it, so the stream
    // is refused although the compressed pixels before it are whole.
    Bytes truncated = graphics::fixtures::zlib(pixels);
    truncated.resize(truncated.size() - 3);
    EXPECT_EQ(decode_error(c, base64(truncated)), "EINVAL:invalid or oversized zlib data");
    EXPECT_EQ(decode_error(c, base64("not zlib")), "EINVAL:invalid or oversized zlib data");
}

TEST(MediaDecode, PngOfEveryColourTypeBecomesRgba8) {
    for (const PngKind kind : {PngKind::Gray, PngKind::GrayAlpha, PngKind::Rgb, PngKind::Rgba,
                               PngKind::Rgba16, PngKind::PaletteWithTransparency}) {
        SCOPED_TRACE(static_cast<int>(kind));
        // The command gives no width or height; the 5 and 3 expected below have to come from the
        // PNG itself. Unequal sides would expose a swap of the two.
        GraphicsCommand c;
        c.format = 100;
        const auto out = media::decode(c, base64(graphics::fixtures::make_png(kind, 5, 3)));
        ASSERT_TRUE(out) << out.error();
        EXPECT_EQ(out->width, 5u);
        EXPECT_EQ(out->height, 3u);
        EXPECT_EQ(out->pixels, graphics::fixtures::expected_rgba(kind, 5, 3));
    }
}

TEST(MediaDecode, CorruptPngIsRejected) {
    GraphicsCommand c;
    c.format = 100;
    Bytes png = graphics::fixtures::make_png(PngKind::Rgb, 8, 8);
    Bytes truncated(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(png.size() / 2));
    Bytes flipped = png;
    // Inverts all eight bits of one byte in the middle and keeps the length, unlike the truncated
    // copy.
    flipped[png.size() / 2] ^= 0xFF;
    EXPECT_EQ(decode_error(c, base64(truncated)), "EBADPNG:invalid png data");
    EXPECT_EQ(decode_error(c, base64(flipped)), "EBADPNG:invalid png data");
    EXPECT_EQ(decode_error(c, base64("GIF89a")), "EBADPNG:invalid png data");
    // An empty payload is a bad PNG here, while for raw formats it is a size mismatch.
    EXPECT_EQ(decode_error(c, ""), "EBADPNG:invalid png data");
}

TEST(MediaDecode, PngHeaderOverThePixelLimitIsRefusedBeforeDecoding) {
    // Passes the PNG bytes directly, without base64 or a command. The image is 2,048 pixels over
    // the limit, and the error must be the limit's own, not the one for corrupt data.
    const auto out =
        media::png_decode(graphics::fixtures::make_png(PngKind::Gray, 4097, 2048), true);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "EINVAL:image exceeds the pixel limit");
}

TEST(MediaDecode, ZlibPngHonoursTheInlineSizeLimit) {
    GraphicsCommand c;
    c.format = 100;
    c.compression = 'z';
    const Bytes png = graphics::fixtures::make_png(PngKind::Rgb, 4, 4);
    const std::string payload = base64(graphics::fixtures::zlib(png));
    EXPECT_EQ(decode_error(c, payload), "ok");
    // For inline zlib data the size key acts as an inclusive cap: the exact length of the
    // uncompressed PNG passes, and one byte less fails.
    c.data_size = png.size();
    EXPECT_EQ(decode_error(c, payload), "ok");
    c.data_size = png.size() - 1;
    EXPECT_EQ(decode_error(c, payload), "EINVAL:invalid or oversized zlib data");
}

TEST(MediaFile, ReadsRegularFilesWithOffsetAndSize) {
    TempDir dir;
    const fs::path file = dir.path / "pixels";
    write_file(file, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
    GraphicsCommand c = raw(32, 1, 1);
    c.medium = 'f';
    // Skips bytes 0 to 3 and takes the next four, so the pixel is 4, 5, 6, 7 out of the twelve in
    // the file.
    c.data_offset = 4;
    c.data_size = 4;
    const auto out = media::decode(c, base64(file.string()));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->pixels, Bytes({4, 5, 6, 7}));
    // Medium 'f' leaves its file in place, unlike medium 't'.
    EXPECT_TRUE(fs::exists(file));

    // Without S, the rest of the file is more than one pixel needs: a file must fit.
    c.data_size = 0;
    EXPECT_EQ(decode_error(c, base64(file.string())), bad_read);
    // The file holds twelve bytes, so offset 13 starts beyond its end.
    c.data_offset = 13;
    c.data_size = 0;
    EXPECT_EQ(decode_error(c, base64(file.string())), bad_read);
}

TEST(MediaFile, RefusesDevicesLinksToThemAndRelativePaths) {
    TempDir dir;
    const fs::path link = dir.path / "zero";
    // Reading /dev/zero never reaches an end, so the check has to apply to what the link leads to,
    // not to the link's own path.
    fs::create_symlink("/dev/zero", link);
    const fs::path tty_link = dir.path / "tty";
    fs::create_symlink("/dev/tty", tty_link);
    GraphicsCommand c = raw(32, 1, 1);
    c.medium = 'f';
    // Besides devices and links to them, the list has a relative path, an empty one, a /proc
    // entry, a directory, a missing file and a path of 4,097 slashes. All give the same answer, so
    // a missing file looks no different from a refused one.
    const std::vector<std::string> paths = {
        "/dev/zero",         link.string(),     tty_link.string(),   "relative/path",       "",
        "/proc/self/status", dir.path.string(), "/nonexistent/file", std::string(4097, '/')};
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        EXPECT_EQ(decode_error(c, base64(path)), bad_read);
    }
    EXPECT_EQ(decode_error(c, "%%%"), "EINVAL:invalid base64");
}

// Both commands are wrong twice. The zero width is reported instead of the device path, and the
// unknown format instead of the broken base64, so format and dimensions are settled before the
// payload is decoded or a path opened.
TEST(MediaFile, FormatChecksComeBeforeTheFileSystem) {
    GraphicsCommand c = raw(32, 0, 1);
    c.medium = 'f';
    EXPECT_EQ(decode_error(c, base64("/dev/zero")), "EINVAL:zero width or height");
    // Assigning a fresh command also resets the medium, so it has to be set again.
    c = raw(7, 1, 1);
    c.medium = 'f';
    EXPECT_EQ(decode_error(c, "%%%"),
              "ENOTSUP:only raw RGB (f=24), RGBA (f=32) and PNG (f=100) are supported");
}

TEST(MediaTempFile, ReadsAndRemovesOnlyProperlyNamedFilesUnderTmp) {
    TempDir dir;
    GraphicsCommand c = raw(32, 1, 1);
    c.medium = 't';

    // The required text may stand anywhere in the file name: here it has "x-" before it and "-1"
    // after it.
    const fs::path good = dir.path / "x-tty-graphics-protocol-1";
    write_file(good, {9, 8, 7, 6});
    const auto out = media::decode(c, base64(good.string()));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->pixels, Bytes({9, 8, 7, 6}));
    EXPECT_FALSE(fs::exists(good));

    // A file of the wrong size is still removed once it was read.
    const fs::path wrong_size = dir.path / "tty-graphics-protocol-2";
    // Three bytes cannot fill a four-byte pixel, but that comparison comes after the read, when
    // the file is already gone.
    write_file(wrong_size, {1, 2, 3});
    EXPECT_EQ(decode_error(c, base64(wrong_size.string())),
              "EINVAL:data size does not match dimensions");
    EXPECT_FALSE(fs::exists(wrong_size));

    // Same directory and a fitting size, so the name alone causes the refusal. A refused file must
    // not be deleted.
    const fs::path unnamed = dir.path / "plain";
    write_file(unnamed, {1, 2, 3, 4});
    EXPECT_EQ(decode_error(c, base64(unnamed.string())), bad_read);
    EXPECT_TRUE(fs::exists(unnamed));

    // With `dir` the only temporary root, a matching name elsewhere is refused, reached through
    // a link or not, and is left in place.
    const std::vector<std::string> roots = {dir.path.string()};
    // This directory is under /tmp too, so the default roots would not exclude it; the explicit
    // list narrows the check to `dir`.
    TempDir elsewhere;
    const fs::path outside = elsewhere.path / "ombrix-test-tty-graphics-protocol";
    write_file(outside, {1, 2, 3, 4});
    // The link lies inside the root and has a matching name, so it can be refused only by looking
    // at where it leads.
    const fs::path link = dir.path / "link-tty-graphics-protocol";
    fs::create_symlink(outside, link);
    for (const fs::path& name : {outside, link}) {
        SCOPED_TRACE(name);
        const auto refused = media::read_temp_file(name.string(), 0, 0, media::max_read, roots);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), bad_read);
    }
    EXPECT_TRUE(fs::exists(outside));
    // The counterpart to the two refusals: with the same root list, a matching file inside the
    // root is read.
    const fs::path inside = dir.path / "tty-graphics-protocol-3";
    write_file(inside, {1, 2, 3, 4});
    const auto read = media::read_temp_file(inside.string(), 0, 0, media::max_read, roots);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, Bytes({1, 2, 3, 4}));
}

// A plain text prefix test would accept /tmpfoo/a, and a search for "tmp" anywhere would accept
// /home/tmp/a.
TEST(MediaTempDirs, ComparesWholeComponents) {
    EXPECT_TRUE(media::under_temp_dirs("/tmp/a"));
    EXPECT_TRUE(media::under_temp_dirs("/tmp/a/b"));
    EXPECT_FALSE(media::under_temp_dirs("/tmpfoo/a"));
    EXPECT_FALSE(media::under_temp_dirs("/home/tmp/a"));
}

// A shared-memory object filled with `data` for one test. The name joins the process id and a
// counter, for example "/ombrix-test-1234-0", so parallel test processes and several objects in
// one test do not collide.
struct SharedMemory {
    std::string name;
    explicit SharedMemory(const Bytes& data)
        : name("/ombrix-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++)) {
        // O_EXCL makes creation fail if the name is taken, so an object left by an earlier run is
        // never reused with its old contents.
        const int fd = ::shm_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
        ::close(fd);
    }
    // After a decode that removed the object this unlink simply fails, and the result is ignored;
    // it matters when the object is still there.
    ~SharedMemory() { ::shm_unlink(name.c_str()); }
    // Probes by opening the name without O_CREAT, so asking does not create the object.
    [[nodiscard]] bool exists() const {
        const int fd = ::shm_open(name.c_str(), O_RDONLY, 0);
        if (fd < 0) return false;
        ::close(fd);
        return true;
    }
    static inline int counter = 0;
};

TEST(MediaSharedMemory, ReadsThenUnlinksAlsoAfterAFailure) {
    GraphicsCommand c = raw(32, 1, 1);
    c.medium = 's';
    SharedMemory ok({1, 2, 3, 4});
    const auto out = media::decode(c, base64(ok.name));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->pixels, Bytes({1, 2, 3, 4}));
    EXPECT_FALSE(ok.exists());

    // Two bytes are read, the object is unlinked, and only then does the size check fail.
    SharedMemory short_object({1, 2});
    EXPECT_EQ(decode_error(c, base64(short_object.name)),
              "EINVAL:data size does not match dimensions");
    EXPECT_FALSE(short_object.exists());

    // Offset 8 lies past the four-byte object, so the read itself fails, and the object still has
    // to disappear.
    c.data_offset = 8;
    SharedMemory past_end({1, 2, 3, 4});
    EXPECT_EQ(decode_error(c, base64(past_end.name)), bad_read);
    EXPECT_FALSE(past_end.exists());
}

TEST(MediaSharedMemory, LargerThanTheMaximumYieldsOnlyTheMaximumWhileAFileFails) {
    const Bytes data = {1, 2, 3, 4, 5, 6, 7, 8};
    GraphicsCommand c = raw(32, 1, 1);
    c.medium = 's';
    SharedMemory object(data);
    // read_medium returns the bytes before any comparison with the dimensions, which makes the cut
    // visible. One RGBA pixel needs four bytes: the eight-byte object yields its first four, while
    // the eight-byte file below is an error.
    const auto out = media::read_medium(c, base64(object.name));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, Bytes({1, 2, 3, 4}));

    TempDir dir;
    write_file(dir.path / "f", data);
    c.medium = 'f';
    const auto file = media::read_medium(c, base64((dir.path / "f").string()));
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error(), bad_read);
}

// Opening a FIFO for reading used to wait for a writer, stopping the session for good; and a
// refused object used to be unlinked all the same, so program output could delete any FIFO or
// device node of the user's in the shared-memory directory.
TEST(MediaSharedMemory, WhatIsNotARegularObjectIsRefusedWithoutBlockingAndLeftInPlace) {
    const std::string name = "/ombrix-test-special-" + std::to_string(::getpid());
    // On Linux a shared-memory name maps to a file in /dev/shm. The path is needed because
    // shm_open cannot create a FIFO or a device node.
    const std::string path = "/dev/shm" + name;
    GraphicsCommand c = raw(32, 1, 1);
    c.medium = 's';
    const struct {
        const char* what;
        mode_t mode;
    } cases[] = {{"fifo", S_IFIFO | 0600}, {"character device", S_IFCHR | 0600}};
    for (const auto& object : cases) {
        SCOPED_TRACE(object.what);
        // A device node needs the right to make one (the same numbers as /dev/null).
        if (::mknod(path.c_str(), object.mode, ::makedev(1, 3)) != 0) {
            // Making a FIFO needs no special right, so its failure means the directory is
            // unavailable and the whole test is skipped. A failure for the device node skips just
            // that case.
            if (S_ISFIFO(object.mode)) GTEST_SKIP() << "no shared-memory directory";
            continue;
        }
        EXPECT_EQ(decode_error(c, base64(name)), bad_read);
        struct stat st {};
        // lstat looks at the entry itself without following links. The next check compares only
        // the file type, because the umask may have changed the permission bits.
        EXPECT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & S_IFMT, object.mode & S_IFMT);
        ::unlink(path.c_str());
    }
}

// The C library keeps a named semaphore in the shared-memory directory as "sem.<name>", a
// regular object of the user's own: a t=s naming "/sem.<name>" used to read it and unlink it, so
// program output could delete another program's semaphore.
TEST(MediaSharedMemory, ASemaphoreIsRefusedAndLeftInPlace) {
    const std::string name = "/ombrix-test-sem-" + std::to_string(::getpid());
    sem_t* semaphore = ::sem_open(name.c_str(), O_CREAT | O_EXCL, 0600, 1);
    if (semaphore == SEM_FAILED) GTEST_SKIP() << "no named semaphores";
    GraphicsCommand c = raw(32, 1, 1);
    c.medium = 's';
    // substr(1) drops the leading slash: "/ombrix-test-sem-1234" is kept as
    // "sem.ombrix-test-sem-1234", and that is the name the command asks for.
    EXPECT_EQ(decode_error(c, base64("/sem." + name.substr(1))), bad_read);
    struct stat st {};
    EXPECT_EQ(::stat(("/dev/shm/sem." + name.substr(1)).c_str(), &st), 0);
    ::sem_close(semaphore);
    ::sem_unlink(name.c_str());
}

TEST(MediaSharedMemory, RefusesMalformedNames) {
    GraphicsCommand c = raw(32, 1, 1);
    c.medium = 's';
    // The first names break the form: empty, no leading slash, a second slash, and 251 characters
    // in all. The last is well formed but names nothing, and it gets the same answer.
    const std::vector<std::string> names = {"", "noslash", "/a/b", "/" + std::string(250, 'a'),
                                            "/missing-object"};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(decode_error(c, base64(name)), bad_read);
    }
}

TEST(MediaReadFd, RefusesWhatIsNotARegularFile) {
    // read_fd takes the file type and size as arguments, so /dev/null can be passed off as a
    // regular file of any size. It is at its end from the first read, which makes a claimed size
    // of 4 come up short.
    const int fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(media::read_fd(fd, S_IFCHR, 0, 0, 0, 10));
    EXPECT_FALSE(media::read_fd(fd, S_IFREG, -1, 0, 0, 10));
    // A size of zero is a success with no bytes, not an error, unlike the negative size before it.
    const auto empty = media::read_fd(fd, S_IFREG, 0, 0, 0, 10);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    // A file that turns out shorter than its status said ends the read with an error.
    EXPECT_FALSE(media::read_fd(fd, S_IFREG, 4, 0, 4, 10));
    ::close(fd);
}

TEST(MediaOpenedPath, NamesTheFileBehindADescriptor) {
    const int fd = ::open("/tmp", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    // The expected path is made canonical because /tmp may itself be a symbolic link, and the
    // descriptor names the directory it leads to.
    EXPECT_EQ(media::opened_path(fd), std::optional<std::string>(fs::canonical("/tmp").string()));
    ::close(fd);
    EXPECT_EQ(media::opened_path(-1), std::nullopt);
}

}  // namespace
