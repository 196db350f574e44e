/*
 * Draws a pane's content with OpenGL 3.3. The update calls move bitmaps, image pixels and glyph
 * instances into GL objects held by `State` and choose a frame mode; `draw` later turns that mode
 * into passes over a framebuffer and ends the frame with a fence. Signalled fences tell which
 * frames the GPU has finished, so an update writes into an object in place when no frame is in
 * flight, and otherwise fills another one and retires the old. Text frames also record their
 * changed rows, which lets `draw` repaint just those bands when the framebuffer kept its content.
 * The calls that touch GL need a current context that holds these objects.
 */
#include "app/rendering/GLPresenter.h"

#include <GL/glcorearb.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <set>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "app/bridge/OmbrixError.h"
#include "app/rendering/shaders/presenter.glsl.h"

namespace ombrix::app {

namespace {

constexpr int pageSize = GlyphAtlas::pageSize;
// Images with a z below this go under the background layer; those from here up to -1 go between
// the two layers.
constexpr std::int64_t lowestBand = -1'073'741'824;
// Checked before an image's `std::int64_t` sides are narrowed to `int`. The GL's own limit,
// `maxTextureSize`, is checked separately in `allocate`.
constexpr std::int64_t maxImageSide = 16384;
// The stride between instances in the GL buffer. The shadow copy is uploaded byte for byte, so the
// struct's layout has to match the attributes set up in `encodeText`.
constexpr std::size_t instanceBytes = sizeof(TextInstance);

// Reports a failure the caller has to see. Callers rely on it not returning, for instance when
// they dereference an optional right after the check.
[[noreturn]] void fail(const char* sentence) {
    throw OmbrixError(sentence);
}

// The GL functions the presenter calls, loaded by name.
#define OMBRIX_GL_FUNCTIONS(X)                                   \
    X(PFNGLGETERRORPROC, GetError)                               \
    X(PFNGLGETINTEGERVPROC, GetIntegerv)                         \
    X(PFNGLGENTEXTURESPROC, GenTextures)                         \
    X(PFNGLDELETETEXTURESPROC, DeleteTextures)                   \
    X(PFNGLBINDTEXTUREPROC, BindTexture)                         \
    X(PFNGLTEXIMAGE2DPROC, TexImage2D)                           \
    X(PFNGLTEXSUBIMAGE2DPROC, TexSubImage2D)                     \
    X(PFNGLTEXPARAMETERIPROC, TexParameteri)                     \
    X(PFNGLACTIVETEXTUREPROC, ActiveTexture)                     \
    X(PFNGLPIXELSTOREIPROC, PixelStorei)                         \
    X(PFNGLGENBUFFERSPROC, GenBuffers)                           \
    X(PFNGLDELETEBUFFERSPROC, DeleteBuffers)                     \
    X(PFNGLBINDBUFFERPROC, BindBuffer)                           \
    X(PFNGLBUFFERDATAPROC, BufferData)                           \
    X(PFNGLBUFFERSUBDATAPROC, BufferSubData)                     \
    X(PFNGLGENVERTEXARRAYSPROC, GenVertexArrays)                 \
    X(PFNGLDELETEVERTEXARRAYSPROC, DeleteVertexArrays)           \
    X(PFNGLBINDVERTEXARRAYPROC, BindVertexArray)                 \
    X(PFNGLENABLEVERTEXATTRIBARRAYPROC, EnableVertexAttribArray) \
    X(PFNGLVERTEXATTRIBPOINTERPROC, VertexAttribPointer)         \
    X(PFNGLVERTEXATTRIBDIVISORPROC, VertexAttribDivisor)         \
    X(PFNGLCREATESHADERPROC, CreateShader)                       \
    X(PFNGLSHADERSOURCEPROC, ShaderSource)                       \
    X(PFNGLCOMPILESHADERPROC, CompileShader)                     \
    X(PFNGLGETSHADERIVPROC, GetShaderiv)                         \
    X(PFNGLGETSHADERINFOLOGPROC, GetShaderInfoLog)               \
    X(PFNGLDELETESHADERPROC, DeleteShader)                       \
    X(PFNGLCREATEPROGRAMPROC, CreateProgram)                     \
    X(PFNGLATTACHSHADERPROC, AttachShader)                       \
    X(PFNGLLINKPROGRAMPROC, LinkProgram)                         \
    X(PFNGLGETPROGRAMIVPROC, GetProgramiv)                       \
    X(PFNGLGETPROGRAMINFOLOGPROC, GetProgramInfoLog)             \
    X(PFNGLDELETEPROGRAMPROC, DeleteProgram)                     \
    X(PFNGLUSEPROGRAMPROC, UseProgram)                           \
    X(PFNGLGETUNIFORMLOCATIONPROC, GetUniformLocation)           \
    X(PFNGLUNIFORM1IPROC, Uniform1i)                             \
    X(PFNGLUNIFORM2FPROC, Uniform2f)                             \
    X(PFNGLUNIFORM4FPROC, Uniform4f)                             \
    X(PFNGLGENSAMPLERSPROC, GenSamplers)                         \
    X(PFNGLDELETESAMPLERSPROC, DeleteSamplers)                   \
    X(PFNGLSAMPLERPARAMETERIPROC, SamplerParameteri)             \
    X(PFNGLBINDSAMPLERPROC, BindSampler)                         \
    X(PFNGLBINDFRAMEBUFFERPROC, BindFramebuffer)                 \
    X(PFNGLVIEWPORTPROC, Viewport)                               \
    X(PFNGLCLEARCOLORPROC, ClearColor)                           \
    X(PFNGLCLEARPROC, Clear)                                     \
    X(PFNGLENABLEPROC, Enable)                                   \
    X(PFNGLDISABLEPROC, Disable)                                 \
    X(PFNGLBLENDFUNCPROC, BlendFunc)                             \
    X(PFNGLSCISSORPROC, Scissor)                                 \
    X(PFNGLDRAWARRAYSPROC, DrawArrays)                           \
    X(PFNGLDRAWARRAYSINSTANCEDPROC, DrawArraysInstanced)         \
    X(PFNGLFENCESYNCPROC, FenceSync)                             \
    X(PFNGLCLIENTWAITSYNCPROC, ClientWaitSync)                   \
    X(PFNGLDELETESYNCPROC, DeleteSync)                           \
    X(PFNGLFLUSHPROC, Flush)

// A table of function pointers, copied by value into `State`. The list macro is expanded twice,
// once for the members and once for the loading, so adding a function to the list covers both.
struct GL {
#define OMBRIX_GL_MEMBER(type, name) type name = nullptr;
    OMBRIX_GL_FUNCTIONS(OMBRIX_GL_MEMBER)
#undef OMBRIX_GL_MEMBER
    /// Robustness's reset query, where the context offers it.
    PFNGLGETGRAPHICSRESETSTATUSPROC GetGraphicsResetStatus = nullptr;

    /// Every function, or nothing when one is missing.
    static std::optional<GL> load(const GLPresenter::Loader& loader) {
        GL gl;
        bool complete = true;
// Appends the bare name to "gl", so `GenTextures` is looked up as "glGenTextures". The loop does
// not stop at the first missing function; `complete` remembers it until the end.
#define OMBRIX_GL_LOAD(type, name)                        \
    gl.name = reinterpret_cast<type>(loader("gl" #name)); \
    complete = complete && gl.name != nullptr;
        OMBRIX_GL_FUNCTIONS(OMBRIX_GL_LOAD)
#undef OMBRIX_GL_LOAD
        if (!complete) return std::nullopt;
        // The reset query goes by a different name in core GL, in the ARB extension and in the KHR
        // one, so the first name found is taken. It is optional: when none is found the pointer
        // stays null and `draw` skips the check.
        for (const char* name : {"glGetGraphicsResetStatus", "glGetGraphicsResetStatusARB",
                                 "glGetGraphicsResetStatusKHR"}) {
            gl.GetGraphicsResetStatus =
                reinterpret_cast<PFNGLGETGRAPHICSRESETSTATUSPROC>(loader(name));
            if (gl.GetGraphicsResetStatus) break;
        }
        return gl;
    }

    /// Forgets errors raised before a call whose own error is checked.
    void drainErrors() const {
        // `glGetError` returns one recorded error a call, so several calls may be needed. The
        // bound of 16 keeps a context that goes on reporting errors from holding the loop forever.
        for (int i = 0; i < 16 && GetError() != GL_NO_ERROR; ++i) {
        }
    }
};

// A plain handle: copying it copies the name, and nothing is deleted when it goes out of scope.
// Exactly one optional, list entry or image binding should own a name at a time, and that owner
// deletes or retires it.
struct Texture {
    GLuint name = 0;
    int width = 0;
    int height = 0;
    GLenum format = GL_RGBA8;  ///< GL_RGBA8 (BGRA pixels) or GL_R8 (coverage)
};

// A handle with the same ownership rule as `Texture`. `length` is in bytes and is what a retired
// buffer is matched by when it is reused.
struct Buffer {
    GLuint name = 0;
    std::size_t length = 0;
};

// A resource taken out of use that submitted frames may still read. It may be handed out again
// once `completed(frame)` holds, since no later frame was drawn with it.
template <typename T>
struct Retired {
    T resource;
    std::uint64_t frame = 0;  ///< `submittedFrames` when it was retired
};

// `generation` is that of the pixels the texture holds; a placement with another `gen` asks for
// new pixels.
struct ImageBinding {
    std::uint64_t generation = 0;
    Texture texture;
};

// What `draw` paints: nothing, one bitmap, two bitmaps with images around them, or glyph
// instances. An update that switches the mode also frees what the mode it leaves was holding.
enum class FrameMode { None, Single, Layered, Text };

}  // namespace

// Holds the GL objects and the bookkeeping that says when each may be written or reused. Its
// destructor issues GL calls, so it too needs a current context.
struct GLPresenter::State {
    GL gl;
    // When set, it is asked whether a frame number has finished, in place of querying the fence.
    FencePoller poller;
    GLuint pipeline = 0;
    GLuint imagePipeline = 0;
    GLuint textPipeline = 0;
    GLint imageDest = -1, imageSource = -1, textSize = -1;
    GLuint nearest = 0;
    GLuint linear = 0;
    // Made on the first draw, because vertex array objects are not shared between contexts, unlike
    // textures, buffers and programs.
    GLuint vertexArray = 0;  ///< belongs to the drawing context
    int maxTextureSize = 0;

    std::optional<Texture> texture, backgroundLayer, foregroundLayer;
    /// What the widgets over the pane show, laid over every pass with its top-left corner at
    /// `overlayAt` (drawable pixels from the top left).
    std::optional<Texture> overlay;
    std::pair<int, int> overlayAt{0, 0};
    FrameMode mode = FrameMode::None;
    std::optional<Texture> textAtlas, textColourAtlas;
    std::optional<Buffer> textInstances;
    // The CPU's copy of the slots of every row, in use or empty. It lets a fresh buffer be filled
    // whole while a frame still reads the old one.
    std::vector<TextInstance> textShadow;
    std::vector<Retired<Buffer>> retiredTextBuffers;
    // Instances in use by row. Its size is also the row count of the last text frame, which
    // `syncText` compares with the next one.
    std::vector<int> textRowLengths;
    // Slots reserved for each row, so row r starts at slot r * `textRowCapacity` however many
    // instances the rows before it use.
    int textRowCapacity = 0;
    // The total number of slots, rows times capacity, and not the number of instances drawn.
    int textInstanceCount = 0;
    std::vector<Retired<Texture>> retiredAtlases;
    std::map<std::uint32_t, ImageBinding> imageTextures;
    std::vector<ImagePlacement> placements;
    std::optional<GridGeometry> grid;
    // Layers, image textures and overlays no longer shown, oldest first. They are all GL_RGBA8, so
    // reuse needs to compare just the size.
    std::vector<Retired<Texture>> retired;
    // The size of the latest bitmap. Finished textures of this size are kept for reuse when
    // `retired` is pruned, the others deleted.
    std::optional<std::pair<int, int>> layerSize;
    std::array<float, 3> clearColor{8 / 255.0f, 10 / 255.0f, 13 / 255.0f};

    // What the framebuffer last drawn into shows: a text frame's rows changed since then are
    // drawn again alone; anything else draws the whole frame.
    bool redrawAll = true;
    // Gathered over several updates when no draw comes between them, and emptied by `draw`.
    // Ordered, so that neighbouring rows can be joined into runs.
    std::set<int> changedRows;
    std::optional<std::tuple<unsigned, int, int>> drawnInto;  ///< framebuffer, width, height

    // Frames in flight: one fence a frame, in submission order.
    int pendingValue = 0;
    // Frames are numbered from 1, a number being given only when the frame's fence was made.
    std::uint64_t submittedFrames = 0;
    std::uint64_t completedFrames = 0;
    std::deque<std::pair<GLsync, std::uint64_t>> fences;

    // `dropAll` leaves the overlay, programs, samplers and fences alone, so these are deleted
    // here. The null checks matter when `create` throws halfway, with some of the objects not yet
    // made.
    ~State() {
        dropAll();
        deleteTexture(overlay);
        for (GLuint* program : {&pipeline, &imagePipeline, &textPipeline}) {
            if (*program) gl.DeleteProgram(*program);
        }
        for (GLuint sampler : {nearest, linear}) {
            if (sampler) gl.DeleteSamplers(1, &sampler);
        }
        if (vertexArray) gl.DeleteVertexArrays(1, &vertexArray);
        for (auto& [fence, frame] : fences) gl.DeleteSync(fence);
    }

    // True while at least one fence has not been seen to signal. It reflects the last
    // `pollFences`, so the updates poll first; without that a finished frame would still force
    // fresh textures.
    bool inFlight() const { return pendingValue > 0; }

    /// Counts the frames whose fences have signalled; fences signal in order.
    void pollFences() {
        // Stops at the first unfinished frame, so `completedFrames` can stand for "every frame up
        // to this number". With fences for 4, 5 and 6, and only 4 done, the count becomes 4 and
        // two stay pending.
        while (!fences.empty()) {
            auto [fence, frame] = fences.front();
            const bool done = poller ? poller(frame) : [&] {
                // A zero timeout asks without waiting. The flush flag is not passed because `draw`
                // flushes after creating each fence.
                const GLenum status = gl.ClientWaitSync(fence, 0, 0);
                return status == GL_ALREADY_SIGNALED || status == GL_CONDITION_SATISFIED;
            }();
            if (!done) break;
            gl.DeleteSync(fence);
            fences.pop_front();
            --pendingValue;
            ++completedFrames;
        }
    }

    // A resource retired when 5 frames had been submitted is free once `completedFrames` reaches
    // 5. One retired before the first frame carries 0 and is free at once.
    bool completed(std::uint64_t frame) const { return completedFrames >= frame; }

    // ---- Textures and buffers

    void deleteTexture(std::optional<Texture>& t) {
        // Deletes without regard to frames in flight, which GL allows: commands already issued
        // keep the storage they use until they finish. What has to be avoided is overwriting such
        // a texture, not deleting it.
        if (t) gl.DeleteTextures(1, &t->name);
        t.reset();
    }
    void deleteBuffer(std::optional<Buffer>& b) {
        if (b) gl.DeleteBuffers(1, &b->name);
        b.reset();
    }
    template <typename T>
    void dropRetired(std::vector<Retired<T>>& list) {
        // Deletes the entries whether or not their frames have finished. The name sits in the same
        // place for both kinds of resource; only the delete function differs.
        for (Retired<T>& r : list) {
            if constexpr (std::is_same_v<T, Texture>)
                gl.DeleteTextures(1, &r.resource.name);
            else
                gl.DeleteBuffers(1, &r.resource.name);
        }
        list.clear();
    }
    /// Keeps the newest `limit` entries, deleting the others.
    template <typename T>
    void trim(std::vector<Retired<T>>& list, std::size_t limit) {
        // Entries are appended as they retire, so the front is the oldest. It may still be in use
        // by a frame, which deletion tolerates; the cap bounds memory when frames are slow to
        // finish.
        while (list.size() > limit) {
            std::vector<Retired<T>> oldest{list.front()};
            dropRetired(oldest);
            list.erase(list.begin());
        }
    }

    /// A fresh texture of this size and format; nothing when GL cannot make one. Leaves no
    /// texture bound.
    std::optional<Texture> allocate(int width, int height, GLenum format) {
        // Refuses sizes GL would reject before a name is generated, so an empty bitmap or one over
        // the limit leaves nothing to undo.
        if (width < 1 || height < 1 || width > maxTextureSize || height > maxTextureSize)
            return std::nullopt;
        // The `GetError` below has to speak of this allocation alone; an older error left in the
        // queue would make a good texture look failed.
        gl.drainErrors();
        GLuint name = 0;
        gl.GenTextures(1, &name);
        if (name == 0) return std::nullopt;
        gl.BindTexture(GL_TEXTURE_2D, name);
        // There is only level 0. Without this limit the sampler objects' settings would be the
        // sole thing keeping the texture complete.
        gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
        gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        // A null pointer reserves storage without filling it, so the content is undefined until
        // `writePixels` runs. The colour format takes BGRA bytes, the order in which the bitmaps
        // are uploaded.
        if (format == GL_R8)
            gl.TexImage2D(GL_TEXTURE_2D, 0, GL_R8, width, height, 0, GL_RED, GL_UNSIGNED_BYTE,
                          nullptr);
        else
            gl.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_BGRA, GL_UNSIGNED_BYTE,
                          nullptr);
        gl.BindTexture(GL_TEXTURE_2D, 0);
        // Allocation errors such as running out of memory show up only here. The name exists even
        // so and has to be deleted.
        if (gl.GetError() != GL_NO_ERROR) {
            gl.DeleteTextures(1, &name);
            return std::nullopt;
        }
        return Texture{name, width, height, format};
    }

    // Deletes the finished textures whose size differs from the current layer size, since after a
    // resize they are unlikely to be asked for again. Until a size is known nothing is pruned and
    // `trim` alone bounds the list.
    void pruneRetired() {
        if (!layerSize) return;
        std::erase_if(retired, [&](Retired<Texture>& r) {
            if (!completed(r.frame) ||
                (r.resource.width == layerSize->first && r.resource.height == layerSize->second))
                return false;
            gl.DeleteTextures(1, &r.resource.name);
            return true;
        });
    }
    // Moves ownership into `retired` and empties `t`. Stamping with `submittedFrames` covers every
    // frame that can have sampled the texture, as later ones are drawn without it.
    void retire(std::optional<Texture>& t) {
        if (!t) return;
        pruneRetired();
        retired.push_back({*t, submittedFrames});
        t.reset();
        trim(retired, 4);
    }
    Texture makeTexture(int width, int height) {
        // An unfinished frame's texture is passed over even when its size fits, as writing to it
        // would change what that frame shows or stall for it. A reused texture still holds old
        // pixels, so callers fill it whole.
        for (auto it = retired.begin(); it != retired.end(); ++it) {
            if (completed(it->frame) && it->resource.width == width &&
                it->resource.height == height) {
                const Texture t = it->resource;
                retired.erase(it);
                return t;
            }
        }
        std::optional<Texture> made = allocate(width, height, GL_RGBA8);
        if (!made) fail("OpenGL texture allocation failed");
        return *made;
    }
    void noteLayerSize(const Bitmap& bitmap) {
        // Called as each bitmap arrives, so textures of an outgrown size are freed when their
        // frames finish rather than waiting for the cap of 4.
        const std::pair size{bitmap.width(), bitmap.height()};
        if (layerSize != size) layerSize = size;
        pruneRetired();
    }

    void retireAtlas(std::optional<Texture>& page) {
        if (!page) return;
        // Pages have a list of their own because they share one size and are told apart by format;
        // in `retired` they would be pruned for not having the layers' size.
        retiredAtlases.push_back({*page, submittedFrames});
        page.reset();
        trim(retiredAtlases, 4);
    }
    void pruneRetiredAtlases() {
        std::erase_if(retiredAtlases, [&](Retired<Texture>& r) {
            if (!completed(r.frame)) return false;
            gl.DeleteTextures(1, &r.resource.name);
            return true;
        });
    }
    std::optional<Texture> takeAtlas(GLenum format) {
        // Only the format is compared, each page being `pageSize` square. A recycled page keeps
        // its old tiles, which do no harm as long as instances point only at tiles uploaded since
        // the reset.
        for (auto it = retiredAtlases.begin(); it != retiredAtlases.end(); ++it) {
            if (completed(it->frame) && it->resource.format == format) {
                const Texture t = it->resource;
                retiredAtlases.erase(it);
                return t;
            }
        }
        return allocate(pageSize, pageSize, format);
    }

    void retireText(std::optional<Buffer>& buffer) {
        if (!buffer) return;
        retiredTextBuffers.push_back({*buffer, submittedFrames});
        buffer.reset();
        trim(retiredTextBuffers, 2);
    }
    // Returns a buffer of exactly `length` bytes, recycled if a finished one fits. Without
    // `cleared` its content is undefined or left over, so the caller has to write all of it.
    Buffer makeTextBuffer(std::size_t length, bool cleared) {
        std::optional<Buffer> taken;
        for (auto it = retiredTextBuffers.begin(); it != retiredTextBuffers.end(); ++it) {
            if (completed(it->frame) && it->resource.length == length) {
                taken = it->resource;
                retiredTextBuffers.erase(it);
                break;
            }
        }
        if (!taken) {
            gl.drainErrors();
            GLuint name = 0;
            gl.GenBuffers(1, &name);
            if (name == 0) fail("OpenGL text buffer allocation failed");
            gl.BindBuffer(GL_ARRAY_BUFFER, name);
            gl.BufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(length), nullptr,
                          GL_DYNAMIC_DRAW);
            gl.BindBuffer(GL_ARRAY_BUFFER, 0);
            if (gl.GetError() != GL_NO_ERROR) {
                gl.DeleteBuffers(1, &name);
                fail("OpenGL text buffer allocation failed");
            }
            taken = Buffer{name, length};
        }
        // Zeroes go in when rows will be written one at a time, so that slots no row touches match
        // the zeroed shadow copy. When a frame is in flight the whole shadow follows and this step
        // would be wasted.
        if (cleared) {
            const std::vector<std::uint8_t> zeros(length, 0);
            writeBuffer(*taken, 0, zeros.data(), length);
        }
        return *taken;
    }
    void writeBuffer(const Buffer& buffer, std::size_t offset, const void* bytes,
                     std::size_t length) {
        if (length == 0) return;
        gl.BindBuffer(GL_ARRAY_BUFFER, buffer.name);
        gl.BufferSubData(GL_ARRAY_BUFFER, static_cast<GLintptr>(offset),
                         static_cast<GLsizeiptr>(length), bytes);
        gl.BindBuffer(GL_ARRAY_BUFFER, 0);
    }

    /// Copies rows of 4-byte pixels into a texture; `rowPixels` is the source's row length.
    void writePixels(const Texture& t, int x, int y, int width, int height, const void* bytes,
                     int rowPixels) {
        // Empty damage ends up here, so callers need not test for it.
        if (width <= 0 || height <= 0) return;
        gl.BindTexture(GL_TEXTURE_2D, t.name);
        // Lets GL step over padding at the end of each source row. It is global unpack state and
        // is put back to 0 below, or later uploads would read their rows at this spacing.
        gl.PixelStorei(GL_UNPACK_ROW_LENGTH, rowPixels);
        if (t.format == GL_R8) {
            // The default alignment of 4 would round coverage rows up: a tile 7 pixels wide would
            // be read as 8 bytes a row and come out slanted. Rows of 4-byte pixels meet the
            // default anyway.
            gl.PixelStorei(GL_UNPACK_ALIGNMENT, 1);
            gl.TexSubImage2D(GL_TEXTURE_2D, 0, x, y, width, height, GL_RED, GL_UNSIGNED_BYTE,
                             bytes);
            gl.PixelStorei(GL_UNPACK_ALIGNMENT, 4);
        } else {
            gl.TexSubImage2D(GL_TEXTURE_2D, 0, x, y, width, height, GL_BGRA, GL_UNSIGNED_BYTE,
                             bytes);
        }
        gl.PixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        gl.BindTexture(GL_TEXTURE_2D, 0);
    }

    /// The texture showing `bitmap`: `into` updated in place when it fits and no frame is in
    /// flight, else a fresh one filled whole (the old one retired).
    Texture upload(std::optional<Texture>& into, Bitmap& bitmap, const PixelRows& damage) {
        std::uint8_t* data = bitmap.data();
        if (!data) fail("Render bitmap unavailable");
        // The source row length in pixels, padding included: 100 pixels in a stride of 448 bytes
        // give 112.
        const int stride = bitmap.stride(), rowPixels = stride / 4;
        if (into && into->width == bitmap.width() && into->height == bitmap.height() &&
            !inFlight()) {
            // Damage is clamped to the bitmap, and an end before the start is raised to the start.
            // On 600 rows, (-5, 700) becomes 0 to 600, and (300, 200) becomes 300 to 300, which
            // writes nothing.
            const int from = damage ? std::clamp(damage->first, 0, bitmap.height()) : 0;
            const int to =
                damage ? std::clamp(damage->second, from, bitmap.height()) : bitmap.height();
            writePixels(*into, 0, from, bitmap.width(), to - from,
                        data + static_cast<std::ptrdiff_t>(from) * stride, rowPixels);
            return *into;
        }
        // Made before the old one is retired: if allocation throws, `into` still owns the texture
        // on show. The new one ignores the damage, since its other rows hold nothing useful.
        const Texture made = makeTexture(bitmap.width(), bitmap.height());
        retire(into);
        writePixels(made, 0, 0, bitmap.width(), bitmap.height(), data, rowPixels);
        return made;
    }

    // Forgets the text rows but keeps the atlas pages in use, which can serve the next text frame.
    // With `textInstances` gone, `syncText` will demand a full repaint.
    void discardInstanceBuffers() {
        pruneRetiredAtlases();
        deleteBuffer(textInstances);
        textShadow.clear();
        dropRetired(retiredTextBuffers);
        textRowLengths.clear();
        textRowCapacity = 0;
        textInstanceCount = 0;
    }

    // Frees everything the layered mode holds, with the retired list. A texture just taken by
    // `makeTexture` has already left that list, so it survives.
    void dropLayers() {
        deleteTexture(backgroundLayer);
        deleteTexture(foregroundLayer);
        for (auto& [id, binding] : imageTextures) gl.DeleteTextures(1, &binding.texture.name);
        imageTextures.clear();
        placements.clear();
        dropRetired(retired);
    }

    // Frees the content of every mode. The overlay belongs to no mode and is left for the callers
    // to delete.
    void dropAll() {
        deleteTexture(texture);
        dropLayers();
        deleteTexture(textAtlas);
        deleteTexture(textColourAtlas);
        dropRetired(retiredAtlases);
        discardInstanceBuffers();
    }

    /// Whether the frame replaced every row's slots.
    bool syncText(const TextFrame& frame, const GridGeometry& g);
    void syncImages(const std::vector<ImagePlacement>& placements,
                    const std::map<std::uint32_t, ImageStore::Entry>& pixels);

    // ---- Drawing

    std::optional<std::array<int, 4>> gridScissor(int width, int height) const;
    /// The pixel rows of text row `row` on a drawable `height` pixels high: its top from the
    /// drawable's top, and its height.
    std::pair<int, int> rowBand(int row) const;
    /// Draws the instances in use of rows [from, to).
    void encodeText(int width, int height, int from, int to);
    void scissor(int x, int y, int width, int height, int drawableHeight);
    void encodeLayers(int width, int height);
    void drawFull(const Texture& t);
    void drawImage(const ImagePlacement& placement, int width, int height);
    void drawOverlay(int width, int height);
};

// Brings atlas pages, shadow copy and instance buffer up to `frame`. The rows are checked before
// anything changes, so a refused frame leaves the previous one drawable. The order after that is
// pages, tiles, then instances.
bool GLPresenter::State::syncText(const TextFrame& frame, const GridGeometry& g) {
    const int rows = frame.rows;
    // Room for four instances a cell column and four more, at least 8: 80 columns give 324 slots a
    // row, and 0 columns give 8. Rows of a fixed size let one row change without moving the
    // others.
    const int capacity = std::max(4 * g.cols + 4, 8);
    const std::size_t total =
        static_cast<std::size_t>(std::max(rows, 0)) * static_cast<std::size_t>(capacity);
    // A grid without rows still gets a buffer of one instance, so that GL is not asked for an
    // empty one.
    const std::size_t length = std::max<std::size_t>(total, 1) * instanceBytes;
    // Any change of row count or capacity moves where rows start, which makes the old slots
    // useless. A missing buffer, as after leaving text mode, counts as full too.
    const bool full = !textInstances || textRowLengths.size() != static_cast<std::size_t>(rows) ||
                      textRowCapacity != capacity || textInstances->length != length;

    // `dirtyRows[i]` names the row that `content[i]` replaces, so both need the same length, and
    // each index must lie in the grid because it is used as an offset into the shadow copy.
    if (frame.dirtyRows.size() != frame.content.size() || rows < 0 ||
        std::any_of(frame.dirtyRows.begin(), frame.dirtyRows.end(),
                    [rows](int r) { return r < 0 || r >= rows; }))
        fail("Invalid OpenGL text row");
    // A longer row would spill into the slots of the row below.
    if (std::any_of(frame.content.begin(), frame.content.end(), [capacity](const auto& row) {
            return row.size() > static_cast<std::size_t>(capacity);
        }))
        fail("OpenGL text row exceeds its instance capacity");
    if (full) {
        // The old rows are about to be discarded, so the frame has to bring each of them, in
        // order: with 3 rows, {0, 1, 2} passes while {0, 2} and {0, 2, 1} are refused.
        bool every = frame.dirtyRows.size() == static_cast<std::size_t>(rows);
        for (int r = 0; every && r < rows; ++r) every = frame.dirtyRows[std::size_t(r)] == r;
        if (!every) fail("OpenGL text frame is not a full repaint");
    }

    // Pages. New tiles go into the current pages at once, into regions no earlier instance
    // uses; a reset while a frame is in flight takes fresh pages.
    if (frame.resetAtlas || !textAtlas) {
        // Both pages are chosen into locals first, so that a failure leaves the current pair in
        // place. A page is kept only if no frame in flight may be reading its old tiles.
        std::optional<Texture> coverage, colour;
        if (inFlight() || !textAtlas)
            coverage = takeAtlas(GL_R8);
        else
            coverage = textAtlas;
        if (!coverage) fail("OpenGL text atlas allocation failed");
        if (frame.usesColourPage) {
            if (inFlight() || !textColourAtlas)
                colour = takeAtlas(GL_RGBA8);
            else
                colour = textColourAtlas;
            if (!colour) {
                // A coverage page newly taken for this frame has no owner yet, so it goes to the
                // retired list instead of leaking. If it is the current page, it already has one.
                if (coverage->name != (textAtlas ? textAtlas->name : 0)) {
                    std::optional<Texture> unused = coverage;
                    retireAtlas(unused);
                }
                fail("OpenGL text atlas allocation failed");
            }
        }
        // Compared by name, because the chosen page may be the current one, which must not be
        // retired while it stays in use.
        if (textAtlas && textAtlas->name != coverage->name) retireAtlas(textAtlas);
        // A reset frame that uses no colour tiles also gives up the colour page; a later frame
        // that needs one takes it in the branch below.
        if (textColourAtlas && (!colour || textColourAtlas->name != colour->name))
            retireAtlas(textColourAtlas);
        textAtlas = coverage;
        textColourAtlas = colour;
    } else if (frame.usesColourPage && !textColourAtlas) {
        textColourAtlas = takeAtlas(GL_RGBA8);
        if (!textColourAtlas) fail("OpenGL colour atlas allocation failed");
    }
    pruneRetiredAtlases();

    // Tiles are written even while a frame is in flight. They have to precede the draw that uses
    // them, and GL keeps the order of uploads and draws issued in one context.
    for (const GlyphAtlas::Upload& u : frame.uploads)
        writePixels(*textAtlas, u.x, u.y, u.width, u.height, u.coverage.data(), u.width);
    if (textColourAtlas) {
        for (const GlyphAtlas::ColourUpload& u : frame.colourUploads)
            writePixels(*textColourAtlas, u.x, u.y, u.width, u.height, u.pixels.data(), u.width);
    }

    // Instances.
    const bool inPlace = !inFlight() && !full;
    std::optional<Buffer> target = textInstances;
    if (!inPlace) target = makeTextBuffer(length, !inFlight());
    if (full) {
        // Zeroing the lengths makes `old` 0 in the loop below, so lengths from the former layout
        // are not used with the new capacity.
        textRowLengths.assign(static_cast<std::size_t>(rows), 0);
        textRowCapacity = capacity;
        textInstanceCount = static_cast<int>(total);
        textShadow.assign(total, TextInstance::zero());
    }
    for (std::size_t i = 0; i < frame.dirtyRows.size(); ++i) {
        const auto r = static_cast<std::size_t>(frame.dirtyRows[i]);
        const std::vector<TextInstance>& content = frame.content[i];
        const std::size_t start = r * static_cast<std::size_t>(capacity);
        const auto old = static_cast<std::size_t>(textRowLengths[r]);
        // The shadow is updated in either case; it has to stay equal to the buffer, as the next
        // frame in flight will be rebuilt from it.
        std::copy(content.begin(), content.end(), textShadow.begin() + std::ptrdiff_t(start));
        // Blanks what a shrinking row leaves behind. Going from 10 instances to 6 zeroes slots 6
        // to 9, and the write below covers max(10, 6) = 10 slots so that the buffer gets the
        // blanks too.
        if (content.size() < old) {
            std::fill(textShadow.begin() + std::ptrdiff_t(start + content.size()),
                      textShadow.begin() + std::ptrdiff_t(start + old), TextInstance::zero());
        }
        textRowLengths[r] = static_cast<int>(content.size());
        if (!inFlight()) {
            writeBuffer(*target, start * instanceBytes, textShadow.data() + start,
                        std::max(old, content.size()) * instanceBytes);
        }
    }
    // The new buffer knows nothing of the unchanged rows, so the whole shadow goes in at once
    // instead of row by row.
    if (inFlight()) writeBuffer(*target, 0, textShadow.data(), textShadow.size() * instanceBytes);
    // A buffer replaced because of a new layout is deleted, its length seldom being of use again.
    // One replaced only because a frame was in flight is retired, so updates under load alternate
    // between a few buffers.
    if (textInstances && textInstances->name != target->name) {
        if (full)
            deleteBuffer(textInstances);
        else
            retireText(textInstances);
    }
    textInstances = target;
    return full;
}

// Matches image textures to the placements by id and generation, then deletes those no placement
// names. An image that cannot be made is skipped or unbound instead of failing the frame, and
// `drawImage` passes over unbound ids.
void GLPresenter::State::syncImages(const std::vector<ImagePlacement>& list,
                                    const std::map<std::uint32_t, ImageStore::Entry>& pixels) {
    std::set<std::uint32_t> live;
    for (const ImagePlacement& p : list) {
        // Recorded before any of the skips below, so that an image still waiting for its pixels
        // keeps its old texture through the sweep at the end.
        live.insert(p.id);
        const auto bound = imageTextures.find(p.id);
        if ((bound != imageTextures.end() && bound->second.generation == p.gen) || pixels.empty())
            continue;
        const auto found = pixels.find(p.id);
        // Until the placement's pixels arrive the old texture (if any) keeps being drawn.
        if (found == pixels.end() || found->second.generation != p.gen) continue;
        const ImageStore::Entry& entry = found->second;
        // Pixels of the right generation but an unusable size: the old texture would show outdated
        // content, so it goes and the image is not drawn.
        if (entry.width < 1 || entry.width > maxImageSide || entry.height < 1 ||
            entry.height > maxImageSide) {
            if (bound != imageTextures.end()) {
                gl.DeleteTextures(1, &bound->second.texture.name);
                imageTextures.erase(bound);
            }
            continue;
        }
        // Pixels already in device form are used as they are; otherwise they are converted here.
        // `made` owns the converted bytes and has to outlive `bytes`, which points into it.
        std::optional<std::vector<std::uint8_t>> made;
        const std::vector<std::uint8_t>* bytes = entry.device.get();
        if (!bytes) {
            made = ImageStore::devicePixels(entry.rgba, entry.width, entry.height);
            if (!made) continue;
            bytes = &*made;
        }
        const int w = static_cast<int>(entry.width), h = static_cast<int>(entry.height);
        // Same size and nothing in flight, so the texture is overwritten and only its generation
        // changes. Several placements of one id upload once, as the next finds the generation
        // already equal.
        if (bound != imageTextures.end() && bound->second.texture.width == w &&
            bound->second.texture.height == h && !inFlight()) {
            writePixels(bound->second.texture, 0, 0, w, h, bytes->data(), w);
            bound->second.generation = p.gen;
            continue;
        }
        Texture texture;
        // An image within `maxImageSide` can still exceed this GL's limit or its memory. That
        // costs the one image, and its outdated texture is retired and unbound.
        try {
            texture = makeTexture(w, h);
        } catch (const OmbrixError&) {
            if (bound != imageTextures.end()) {
                std::optional<Texture> old = bound->second.texture;
                retire(old);
                imageTextures.erase(bound);
            }
            continue;
        }
        if (bound != imageTextures.end()) {
            // `retire` works on a copy of the handle. The map entry goes on naming the retired
            // texture until it is overwritten just below, so nothing may leave this stretch early.
            std::optional<Texture> old = bound->second.texture;
            retire(old);
        }
        writePixels(texture, 0, 0, w, h, bytes->data(), w);
        imageTextures[p.id] = {p.gen, texture};
    }
    for (auto it = imageTextures.begin(); it != imageTextures.end();) {
        if (live.contains(it->first)) {
            ++it;
            continue;
        }
        gl.DeleteTextures(1, &it->second.texture.name);
        it = imageTextures.erase(it);
    }
}

// The grid's box in drawable pixels as GL wants it: left, bottom, width, height. Nothing is
// returned without a grid or when the box misses the drawable, and callers then leave the scissor
// test off.
std::optional<std::array<int, 4>> GLPresenter::State::gridScissor(int width, int height) const {
    if (!grid) return std::nullopt;
    const double s = grid->scale;
    // The grid starts 8 units, times the scale, from the left and top edges; `rowBand` and
    // `drawImage` use the same margin and have to stay in step.
    const double x = 8 * s, y = 8 * s;
    const double w = grid->cols * grid->cell.width * s, h = grid->rows * grid->cell.height * s;
    // Rounded outwards so that edge pixels the grid partly covers are kept. At scale 1.25, 10
    // columns of 7 units run from 10 to 97.5, giving 10 to 98, then cut to the drawable.
    const int left = std::max(0, static_cast<int>(std::trunc(x)));
    const int top = std::max(0, static_cast<int>(std::trunc(y)));
    const int right = std::min(width, static_cast<int>(std::ceil(x + w)));
    const int bottom = std::min(height, static_cast<int>(std::ceil(y + h)));
    if (right <= left || bottom <= top) return std::nullopt;
    // GL counts scissor rows from the bottom.
    return std::array{left, height - bottom, right - left, bottom - top};
}

// The vertex shader gets no attributes here, just three vertices, which are enough for one
// triangle to cover the viewport. The bitmap is therefore stretched to the drawable unless their
// sizes agree.
void GLPresenter::State::drawFull(const Texture& t) {
    gl.UseProgram(pipeline);
    gl.ActiveTexture(GL_TEXTURE0);
    gl.BindTexture(GL_TEXTURE_2D, t.name);
    gl.BindSampler(0, nearest);
    gl.DrawArrays(GL_TRIANGLES, 0, 3);
}

// Rounds both edges and subtracts, instead of rounding a height, so that neighbouring bands meet
// without gap or overlap. At scale 1.25 with cells 17 high, row 0 spans 10 to 31 and row 1 spans
// 31 to 53. Needs `grid` to be set.
std::pair<int, int> GLPresenter::State::rowBand(int row) const {
    const double s = grid->scale;
    const int top = static_cast<int>(std::lround(s * (8 + grid->cell.height * row)));
    const int bottom = static_cast<int>(std::lround(s * (8 + grid->cell.height * (row + 1))));
    return {top, bottom - top};
}

// Takes a box counted from the top left. On a drawable 600 high, y 100 and height 50 become GL row
// 450. Sizes below zero are raised to 0, as `glScissor` rejects them.
void GLPresenter::State::scissor(int x, int y, int width, int height, int drawableHeight) {
    gl.Enable(GL_SCISSOR_TEST);
    // GL counts scissor rows from the bottom.
    gl.Scissor(x, drawableHeight - y - height, std::max(width, 0), std::max(height, 0));
}

// Draws each row with a call of its own, leaving clipping to the caller's scissor. Needs the
// vertex array bound by `draw`, since the attribute setup is recorded in it.
void GLPresenter::State::encodeText(int width, int height, int from, int to) {
    if (!textAtlas || !textInstances || textInstanceCount < 1) return;
    gl.UseProgram(textPipeline);
    gl.BindBuffer(GL_ARRAY_BUFFER, textInstances->name);
    gl.Uniform2f(textSize, static_cast<float>(width), static_cast<float>(height));
    gl.ActiveTexture(GL_TEXTURE0);
    gl.BindTexture(GL_TEXTURE_2D, textAtlas->name);
    gl.BindSampler(0, nearest);
    gl.ActiveTexture(GL_TEXTURE1);
    // Without a colour page the coverage page stands in, so that unit 1 has a texture for the
    // shader's second sampler.
    gl.BindTexture(GL_TEXTURE_2D, textColourAtlas ? textColourAtlas->name : textAtlas->name);
    gl.BindSampler(1, nearest);
    // Each row's instances in use from the start of its slots; the empty rest is not drawn.
    const int rows = static_cast<int>(textRowLengths.size());
    for (int r = std::max(from, 0); r < std::min(to, rows); ++r) {
        const int count = textRowLengths[static_cast<std::size_t>(r)];
        if (count < 1) continue;
        // The byte offset of the row's first slot: row 2 with 324 slots a row starts at slot 648.
        // Moving the attribute pointers selects the row, because GL 3.3 has no draw call that
        // takes a first instance.
        const std::uintptr_t start = static_cast<std::uintptr_t>(r) *
                                     static_cast<std::uintptr_t>(textRowCapacity) * instanceBytes;
        // Each instance is read as three groups of four floats, at bytes 0, 16 and 32. A divisor
        // of 1 advances them once an instance, so the four corners of a strip share the same
        // values.
        for (GLuint i = 0; i < 3; ++i) {
            gl.EnableVertexAttribArray(i);
            gl.VertexAttribPointer(i, 4, GL_FLOAT, GL_FALSE, instanceBytes,
                                   reinterpret_cast<const void*>(start + std::uintptr_t{16} * i));
            gl.VertexAttribDivisor(i, 1);
        }
        gl.DrawArraysInstanced(GL_TRIANGLE_STRIP, 0, 4, count);
    }
    // Unit 1 is still active here, so this clears that unit and then makes unit 0 active again,
    // which the rest of the drawing expects. `draw` clears unit 0 at its end.
    gl.BindTexture(GL_TEXTURE_2D, 0);
    gl.BindSampler(1, 0);
    gl.ActiveTexture(GL_TEXTURE0);
    gl.BindBuffer(GL_ARRAY_BUFFER, 0);
}

// Places one image in drawable pixels and converts that to clip space. An image without a texture,
// a source area or a visible size is skipped.
void GLPresenter::State::drawImage(const ImagePlacement& p, int W, int H) {
    if (!grid) return;
    const auto bound = imageTextures.find(p.id);
    if (bound == imageTextures.end()) return;
    const ImagePlacement::Rect source = p.sourceRect();
    // Written as a negated comparison so that a not-a-number size is refused along with zero and
    // negative ones.
    if (!(source.width > 0) || !(source.height > 0)) return;
    const double s = grid->scale;
    const double ox = static_cast<double>(p.ox.value_or(0));
    const double oy = static_cast<double>(p.oy.value_or(0));
    // An explicit size is taken as drawable pixels. Otherwise the image fills its cells less the
    // offset: scale 2, cells 8 wide, 10 columns and an offset of 4 give 2 * 8 * 10 - 4 = 156.
    const double width =
        p.dw ? static_cast<double>(*p.dw) : s * grid->cell.width * static_cast<double>(p.cols) - ox;
    const double height = p.dh ? static_cast<double>(*p.dh)
                               : s * grid->cell.height * static_cast<double>(p.rows) - oy;
    if (!(width > 0) || !(height > 0)) return;
    // The offset is added after scaling, so it is in drawable pixels, while cells and the margin
    // of 8 are scaled.
    const double x = ox + s * (grid->cell.width * static_cast<double>(p.col) + 8);
    const double y = oy + s * (grid->cell.height * static_cast<double>(p.row) + 8);
    const Texture& t = bound->second.texture;
    // At one texel a pixel, nearest sampling keeps the image sharp; any real scaling uses the
    // linear sampler. Rounding lets tiny differences from fractional cell sizes still count as
    // exact.
    const bool exact = std::lround(width) == std::lround(source.width) &&
                       std::lround(height) == std::lround(source.height);
    gl.UseProgram(imagePipeline);
    // Clip space runs from -1 to 1 with y upwards, hence the flipped sign and the negative height.
    // On a drawable 800 wide, x 200 becomes -0.5 and a width of 400 becomes 1.
    gl.Uniform4f(imageDest, static_cast<float>(x / W * 2 - 1), static_cast<float>(1 - y / H * 2),
                 static_cast<float>(width / W * 2), static_cast<float>(-height / H * 2));
    // The source rectangle as fractions of the texture, which is what sampling takes.
    gl.Uniform4f(imageSource, static_cast<float>(source.x / t.width),
                 static_cast<float>(source.y / t.height),
                 static_cast<float>(source.width / t.width),
                 static_cast<float>(source.height / t.height));
    gl.ActiveTexture(GL_TEXTURE0);
    gl.BindTexture(GL_TEXTURE_2D, t.name);
    gl.BindSampler(0, exact ? nearest : linear);
    gl.DrawArrays(GL_TRIANGLE_STRIP, 0, 4);
}

// Reuses the image program with the whole texture as source. Its size is taken in drawable pixels
// without the grid's scale, so nearest sampling copies it pixel for pixel.
void GLPresenter::State::drawOverlay(int W, int H) {
    if (!overlay) return;
    const auto [x, y] = overlayAt;
    gl.UseProgram(imagePipeline);
    gl.Uniform4f(imageDest, static_cast<float>(x) / static_cast<float>(W) * 2 - 1,
                 1 - static_cast<float>(y) / static_cast<float>(H) * 2,
                 static_cast<float>(overlay->width) / static_cast<float>(W) * 2,
                 -static_cast<float>(overlay->height) / static_cast<float>(H) * 2);
    gl.Uniform4f(imageSource, 0, 0, 1, 1);
    gl.ActiveTexture(GL_TEXTURE0);
    gl.BindTexture(GL_TEXTURE_2D, overlay->name);
    gl.BindSampler(0, nearest);
    gl.DrawArrays(GL_TRIANGLE_STRIP, 0, 4);
}

// Paints back to front: lowest images, background, images below the text, foreground, images above
// it. The scissor set here also clips both layers to the grid and stays on, so `draw` turns it off
// before the overlay.
void GLPresenter::State::encodeLayers(int width, int height) {
    if (auto box = gridScissor(width, height)) {
        gl.Enable(GL_SCISSOR_TEST);
        gl.Scissor((*box)[0], (*box)[1], (*box)[2], (*box)[3]);
    }
    // Takes z from `low` up to but not including `high`, so an image at a boundary is drawn in one
    // band only. Inside a band the order is that of `placements`, which `ordered` has sorted.
    auto band = [&](std::int64_t low, std::int64_t high) {
        for (const ImagePlacement& p : placements) {
            if (p.z >= low && p.z < high) drawImage(p, width, height);
        }
    };
    band(std::numeric_limits<std::int64_t>::min(), lowestBand);
    if (backgroundLayer) drawFull(*backgroundLayer);
    band(lowestBand, 0);
    if (foregroundLayer) drawFull(*foregroundLayer);
    band(0, std::numeric_limits<std::int64_t>::max());
}

namespace {

/// A shader's or program's log, without trailing blanks.
template <typename Get, typename Read>
std::string infoLog(Get get, Read read, GLuint object) {
    // The length GL reports includes the closing null, and it is 0 when there is no log; at least
    // one byte is kept so that `strlen` finds an end.
    GLint size = 0;
    get(object, GL_INFO_LOG_LENGTH, &size);
    std::string log(static_cast<std::size_t>(std::max(size, 1)), '\0');
    read(object, size, nullptr, log.data());
    log.resize(std::strlen(log.c_str()));
    while (!log.empty() && (log.back() == '\n' || log.back() == ' ')) log.pop_back();
    return log;
}

/// Compiles one stage, the GL's log as the error.
GLuint compile(const GL& gl, GLenum stage, std::string_view define, std::string_view body) {
    const GLuint shader = gl.CreateShader(stage);
    if (shader == 0) fail("OpenGL device unavailable");
    // One source text serves every stage, and the define picks the part to compile. GLSL wants
    // `#version` before everything else, so this head has to be the first string.
    const std::string head = "#version 330 core\n#define " + std::string(define) + "\n";
    const GLchar* sources[] = {head.c_str(), body.data()};
    // Lengths are passed because a `string_view` need not end in a null.
    const GLint lengths[] = {static_cast<GLint>(head.size()), static_cast<GLint>(body.size())};
    gl.ShaderSource(shader, 2, sources, lengths);
    gl.CompileShader(shader);
    GLint ok = GL_FALSE;
    gl.GetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (ok == GL_TRUE) return shader;
    const std::string log = infoLog(gl.GetShaderiv, gl.GetShaderInfoLog, shader);
    gl.DeleteShader(shader);
    throw OmbrixError(log.empty() ? "OpenGL shader compilation failed" : log);
}

GLuint link(const GL& gl, std::string_view vertexName, std::string_view fragmentName,
            std::string_view body) {
    // Builds a program from two parts of the same source and returns its name, which the caller
    // then owns. On each failing path the objects made so far are deleted before the throw.
    const GLuint vertex = compile(gl, GL_VERTEX_SHADER, vertexName, body);
    GLuint fragment = 0;
    try {
        fragment = compile(gl, GL_FRAGMENT_SHADER, fragmentName, body);
    } catch (...) {
        gl.DeleteShader(vertex);
        throw;
    }
    const GLuint program = gl.CreateProgram();
    if (program != 0) {
        gl.AttachShader(program, vertex);
        gl.AttachShader(program, fragment);
        gl.LinkProgram(program);
    }
    // Attached shaders are only marked for deletion and go with the program, so this is right
    // whether or not linking worked. If no program was made they are deleted at once.
    gl.DeleteShader(vertex);
    gl.DeleteShader(fragment);
    if (program == 0) fail("OpenGL device unavailable");
    GLint ok = GL_FALSE;
    gl.GetProgramiv(program, GL_LINK_STATUS, &ok);
    if (ok == GL_TRUE) return program;
    const std::string log = infoLog(gl.GetProgramiv, gl.GetProgramInfoLog, program);
    gl.DeleteProgram(program);
    throw OmbrixError(log.empty() ? "OpenGL program link failed" : log);
}

}  // namespace

// Only the exact value "1" counts; an unset variable, "true" or "01" do not.
bool GLPresenter::environmentForces(const char* name) {
    const char* value = std::getenv(name);
    return value && std::string_view(value) == "1";
}

// Builds a presenter or throws; it does not return null. The context must be current on entry. The
// two force flags produce the failures on demand, the second by compiling text that is not a
// shader so that the real error path runs.
std::unique_ptr<GLPresenter> GLPresenter::create(const Loader& loader, bool forceFailure,
                                                 bool forceShaderFailure, FencePoller poller) {
    if (forceFailure) fail("OpenGL device unavailable");
    std::optional<GL> gl = GL::load(loader);
    if (!gl) fail("OpenGL device unavailable");
    GLint major = 0, minor = 0;
    // Starts from an empty error queue, so that the check at the end covers the whole setup.
    gl->drainErrors();
    gl->GetIntegerv(GL_MAJOR_VERSION, &major);
    gl->GetIntegerv(GL_MINOR_VERSION, &minor);
    // Sampler objects and attribute divisors are core from 3.3, and the shaders ask for version
    // 330.
    if (major < 3 || (major == 3 && minor < 3)) fail("OpenGL device unavailable");

    auto state = std::make_unique<State>();
    state->gl = *gl;
    state->poller = std::move(poller);
    gl->GetIntegerv(GL_MAX_TEXTURE_SIZE, &state->maxTextureSize);
    const bool invalid = forceShaderFailure || environmentForces("OMBRIX_FORCE_SHADER_ERROR");
    const std::string_view body = invalid ? std::string_view("invalid shader") : presenterShaders;
    // `state` deletes what was made when a later program throws.
    state->pipeline = link(*gl, "FULL_VERTEX", "FULL_FRAGMENT", body);
    state->textPipeline = link(*gl, "TEXT_VERTEX", "TEXT_FRAGMENT", body);
    state->imagePipeline = link(*gl, "IMAGE_VERTEX", "IMAGE_FRAGMENT", body);

    // A sampler uniform is stored in its program, so setting it once here lasts for every draw.
    // Units 0 and 1 have to match those `encodeText` binds to.
    auto bindUnit = [&](GLuint program, const char* name, GLint unit) {
        gl->UseProgram(program);
        gl->Uniform1i(gl->GetUniformLocation(program, name), unit);
    };
    bindUnit(state->pipeline, "page", 0);
    bindUnit(state->imagePipeline, "image", 0);
    bindUnit(state->textPipeline, "coverage", 0);
    bindUnit(state->textPipeline, "colourPage", 1);
    gl->UseProgram(0);
    state->imageDest = gl->GetUniformLocation(state->imagePipeline, "dest");
    state->imageSource = gl->GetUniformLocation(state->imagePipeline, "source");
    state->textSize = gl->GetUniformLocation(state->textPipeline, "size");

    // Sampler objects override the filter of the texture they are used with, so one image texture
    // can be drawn sharp or smoothed without changing its own settings.
    for (auto [sampler, filter] :
         {std::pair{&state->nearest, GL_NEAREST}, std::pair{&state->linear, GL_LINEAR}}) {
        gl->GenSamplers(1, sampler);
        if (*sampler == 0) fail("OpenGL device unavailable");
        gl->SamplerParameteri(*sampler, GL_TEXTURE_MIN_FILTER, filter);
        gl->SamplerParameteri(*sampler, GL_TEXTURE_MAG_FILTER, filter);
        gl->SamplerParameteri(*sampler, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        gl->SamplerParameteri(*sampler, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    }
    if (gl->GetError() != GL_NO_ERROR) fail("OpenGL device unavailable");
    return std::unique_ptr<GLPresenter>(new GLPresenter(std::move(state)));
}

// Takes a finished `State`; `create` does all the work that can fail.
GLPresenter::GLPresenter(std::unique_ptr<State> made) : state(std::move(made)) {}

GLPresenter::~GLPresenter() = default;

// Shows one bitmap. The upload comes first because it may throw, and until then the former mode's
// content is untouched.
void GLPresenter::update(Bitmap& bitmap, PixelRows damage) {
    State& s = *state;
    s.redrawAll = true;
    s.pollFences();
    // Kept in a local: when the upload made a fresh texture, `s.texture` is empty until the
    // assignment below gives it an owner.
    const Texture shown = s.upload(s.texture, bitmap, damage);
    if (s.mode == FrameMode::Layered) s.dropLayers();
    if (s.mode == FrameMode::Text) s.discardInstanceBuffers();
    s.mode = FrameMode::Single;
    s.noteLayerSize(bitmap);
    s.texture = shown;
    if (setNeedsDisplay) setNeedsDisplay();
}

// Syncs first, so an invalid frame throws with mode and grid unchanged. Afterwards either the
// changed rows are noted for a partial draw or the whole frame is marked.
void GLPresenter::updateText(const TextFrame& frame, const GridGeometry& grid) {
    State& s = *state;
    s.pollFences();
    const bool full = s.syncText(frame, grid);
    // Row bands are meaningful only against the same grid and a framebuffer that already shows
    // text. A reset atlas may move tiles, so it asks for a whole redraw as well.
    if (full || s.mode != FrameMode::Text || s.grid != grid || frame.resetAtlas) {
        s.redrawAll = true;
    } else {
        s.changedRows.insert(frame.dirtyRows.begin(), frame.dirtyRows.end());
    }
    if (s.mode != FrameMode::Text) {
        s.deleteTexture(s.texture);
        s.dropLayers();
    }
    s.grid = grid;
    s.placements.clear();
    s.mode = FrameMode::Text;
    if (setNeedsDisplay) setNeedsDisplay();
}

// Shows two bitmaps of one frame with images around them; the same damage applies to both layers.
void GLPresenter::updateLayers(Bitmap& background, Bitmap& foreground, PixelRows damage,
                               const std::vector<ImagePlacement>& placements,
                               const std::map<std::uint32_t, ImageStore::Entry>& pixels,
                               const GridGeometry& grid) {
    State& s = *state;
    s.redrawAll = true;
    s.pollFences();
    s.syncImages(placements, pixels);
    // Noted before the uploads, so that after a resize the finished textures of the old size are
    // gone before new ones are made.
    s.noteLayerSize(background);
    s.grid = grid;
    s.placements = ordered(placements);
    s.backgroundLayer = s.upload(s.backgroundLayer, background, damage);
    s.foregroundLayer = s.upload(s.foregroundLayer, foreground, damage);
    if (s.mode == FrameMode::Text) s.discardInstanceBuffers();
    s.mode = FrameMode::Layered;
    // The single bitmap is let go only once both layers are uploaded, as those uploads can throw.
    s.deleteTexture(s.texture);
    if (setNeedsDisplay) setNeedsDisplay();
}

// Changes the images alone, leaving layers and mode as they are. The placements are painted only
// in layered mode; in the others they are stored without being drawn.
void GLPresenter::updateImages(const std::vector<ImagePlacement>& placements,
                               const std::map<std::uint32_t, ImageStore::Entry>& pixels,
                               const GridGeometry& grid) {
    State& s = *state;
    s.redrawAll = true;
    s.pollFences();
    s.syncImages(placements, pixels);
    s.grid = grid;
    s.placements = ordered(placements);
    if (setNeedsDisplay) setNeedsDisplay();
}

// Gives back the texture memory but keeps programs, samplers and fences, so a later update works
// without a new presenter. Until one comes, `draw` leaves the framebuffer alone.
void GLPresenter::releaseTextures() {
    State& s = *state;
    s.redrawAll = true;
    s.dropAll();
    s.deleteTexture(s.overlay);
    s.layerSize.reset();
    s.mode = FrameMode::None;
    if (setNeedsDisplay) setNeedsDisplay();
}

// Paints the current content and submits it as one frame. `preserved` is the caller's word that
// the framebuffer still holds the last drawing; without it the whole frame is painted. Failures go
// to `onFailure` and are not thrown.
void GLPresenter::draw(unsigned framebuffer, int width, int height, bool preserved) {
    State& s = *state;
    const GL& gl = s.gl;
    s.pollFences();
    if (s.mode == FrameMode::None || width < 1 || height < 1) return;
    if (s.vertexArray == 0) {
        gl.GenVertexArrays(1, &s.vertexArray);
        if (s.vertexArray == 0) {
            if (onFailure) onFailure("OpenGL command allocation failed");
            return;
        }
    }
    // A text frame over the same framebuffer's last one: only its changed rows are drawn.
    const std::tuple<unsigned, int, int> target{framebuffer, width, height};
    // Anything else that changed sets `redrawAll`, so here the changed rows are the only
    // difference. The target is compared too: another framebuffer or size does not hold the
    // earlier rows.
    const bool partial =
        preserved && !s.redrawAll && s.mode == FrameMode::Text && s.grid && s.drawnInto == target;
    gl.BindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    gl.BindVertexArray(s.vertexArray);
    gl.Viewport(0, 0, width, height);
    gl.Disable(GL_SCISSOR_TEST);
    // Set for partial draws as well, since each band is cleared on its own below.
    gl.ClearColor(s.clearColor[0], s.clearColor[1], s.clearColor[2], 1);
    if (!partial) gl.Clear(GL_COLOR_BUFFER_BIT);
    gl.Enable(GL_BLEND);
    // Expects colours already multiplied by their alpha; straight colours would come out too
    // bright at soft edges.
    gl.BlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    switch (s.mode) {
    case FrameMode::Single:
        if (s.texture) s.drawFull(*s.texture);
        break;
    case FrameMode::Layered: s.encodeLayers(width, height); break;
    case FrameMode::Text: {
        const auto box = s.gridScissor(width, height);
        if (!partial) {
            if (box) {
                gl.Enable(GL_SCISSOR_TEST);
                gl.Scissor((*box)[0], (*box)[1], (*box)[2], (*box)[3]);
            }
            s.encodeText(width, height, 0, static_cast<int>(s.textRowLengths.size()));
            break;
        }
        // Runs of changed rows: each band cleared across the drawable, then its rows drawn
        // inside the grid.
        for (auto it = s.changedRows.begin(); it != s.changedRows.end();) {
            const int from = *it;
            int to = from + 1;
            // Extends the run while the next changed row follows on. Rows {2, 3, 7} give the runs
            // 2 to 4 and 7 to 8, ends excluded.
            for (++it; it != s.changedRows.end() && *it == to; ++it) ++to;
            const int top = s.rowBand(from).first;
            const auto [last, lastHeight] = s.rowBand(to - 1);
            const int bottom = last + lastHeight;
            // `glClear` obeys the scissor, so this wipes just the band. Without it the blended
            // glyphs would pile up on the old ones.
            s.scissor(0, top, width, bottom - top, height);
            gl.Clear(GL_COLOR_BUFFER_BIT);
            if (box) {
                // The grid's box, bottom-up, cut to the band.
                const int left = (*box)[0], right = (*box)[0] + (*box)[2];
                // Turns the box back into rows from the top: on a height of 600, a box at GL row
                // 100 that is 492 high spans 8 to 500.
                const int gridTop = height - (*box)[1] - (*box)[3];
                const int gridBottom = height - (*box)[1];
                // The scissor needs the overlap of band and grid, as glyphs of these rows could
                // otherwise reach into neighbouring bands that were not cleared.
                const int y0 = std::max(top, gridTop), y1 = std::min(bottom, gridBottom);
                if (y1 > y0) {
                    s.scissor(left, y0, right - left, y1 - y0, height);
                    s.encodeText(width, height, from, to);
                }
            }
            if (s.overlay) {
                // The band's clear wiped the overlay there too. It is laid on again within the
                // band alone, because blending a translucent overlay a second time elsewhere would
                // darken it.
                s.scissor(0, top, width, bottom - top, height);
                s.drawOverlay(width, height);
            }
        }
        break;
    }
    case FrameMode::None: break;
    }
    // Partial draws have already restored it band by band. The scissor goes off first, as the
    // overlay may lie outside the grid's box.
    if (!partial && s.overlay) {
        gl.Disable(GL_SCISSOR_TEST);
        s.drawOverlay(width, height);
    }
    // From here the framebuffer counts as showing the current content, which the next partial draw
    // builds on.
    s.redrawAll = false;
    s.changedRows.clear();
    s.drawnInto = target;
    gl.Disable(GL_BLEND);
    gl.Disable(GL_SCISSOR_TEST);
    gl.BindTexture(GL_TEXTURE_2D, 0);
    gl.BindSampler(0, 0);
    gl.UseProgram(0);
    gl.BindVertexArray(0);

    // Has to follow the last draw call of the frame, or the fence could signal while the frame is
    // still reading its textures.
    const GLsync fence = gl.FenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    // Sends the fence to the GPU. `pollFences` does not flush, so an unsent fence could stay
    // pending and keep every update on fresh textures.
    gl.Flush();
    const GLenum error = gl.GetError();
    const bool reset = gl.GetGraphicsResetStatus && gl.GetGraphicsResetStatus() != GL_NO_ERROR;
    if (fence) {
        // Only a frame with a fence is counted; otherwise `completedFrames` could not catch up
        // with `submittedFrames`.
        s.fences.emplace_back(fence, ++s.submittedFrames);
        ++s.pendingValue;
    }
    if (!fence || error != GL_NO_ERROR || reset) {
        if (onFailure) onFailure(fence ? "GPU command failed" : "OpenGL command allocation failed");
    }
}

// To be called while the old context is still current, as the vertex array can be deleted only
// there. The next `draw` makes another in its own context.
void GLPresenter::forgetDrawContext() {
    if (state->vertexArray) state->gl.DeleteVertexArrays(1, &state->vertexArray);
    state->vertexArray = 0;
    // The next context's framebuffer holds none of what was drawn.
    state->redrawAll = true;
}

// Replaces what lies over the pane, or removes it when the pixels are null or a side is below 1.
// The pixels are copied into the texture during the call. `stride` is in bytes, at 4 bytes a
// pixel.
void GLPresenter::setOverlay(const std::uint8_t* pixels, int width, int height, int stride, int x,
                             int y) {
    State& s = *state;
    s.redrawAll = true;
    s.overlayAt = {x, y};
    if (!pixels || width < 1 || height < 1) {
        s.deleteTexture(s.overlay);
        if (setNeedsDisplay) setNeedsDisplay();
        return;
    }
    s.pollFences();
    // A pass in flight may still read the old one: a fresh texture then.
    if (!s.overlay || s.overlay->width != width || s.overlay->height != height || s.inFlight()) {
        std::optional<Texture> made = s.allocate(width, height, GL_RGBA8);
        if (!made) fail("OpenGL texture allocation failed");
        if (s.overlay) s.retire(s.overlay);
        s.overlay = made;
    }
    s.writePixels(*s.overlay, 0, 0, width, height, pixels, stride / 4);
    if (setNeedsDisplay) setNeedsDisplay();
}

// Turns components of 0 to 255 into the 0 to 1 that GL takes. It does not ask for a display, so
// the colour shows at the next draw.
void GLPresenter::setClearColor(RGB color) {
    state->redrawAll = true;
    state->clearColor = {color[0] / 255.0f, color[1] / 255.0f, color[2] / 255.0f};
}

// Sorts a copy by z. The sort is stable, so images with equal z keep the caller's order and do not
// swap places between frames.
std::vector<ImagePlacement> GLPresenter::ordered(const std::vector<ImagePlacement>& placements) {
    std::vector<ImagePlacement> sorted = placements;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const ImagePlacement& a, const ImagePlacement& b) { return a.z < b.z; });
    return sorted;
}

// A snapshot of names and counts for looking in from outside. A name of 0 means the object does
// not exist, as GL does not hand out 0. Fences are not polled here, so `pending` is as of the last
// update or draw.
GLPresenter::Resources GLPresenter::resources() const {
    const State& s = *state;
    auto name = [](const std::optional<Texture>& t) { return t ? t->name : 0u; };
    Resources r;
    r.texture = name(s.texture);
    r.backgroundLayer = name(s.backgroundLayer);
    r.foregroundLayer = name(s.foregroundLayer);
    r.textAtlas = name(s.textAtlas);
    r.textColourAtlas = name(s.textColourAtlas);
    r.textInstances = s.textInstances ? s.textInstances->name : 0u;
    r.retired = s.retired.size();
    r.retiredAtlases = s.retiredAtlases.size();
    r.retiredTextBuffers = s.retiredTextBuffers.size();
    for (const auto& [id, binding] : s.imageTextures) r.boundImages.push_back(id);
    r.pending = s.pendingValue;
    r.submittedFrames = s.submittedFrames;
    r.completedFrames = s.completedFrames;
    r.textRowCapacity = s.textRowCapacity;
    r.textInstanceCount = s.textInstanceCount;
    return r;
}

}  // namespace ombrix::app
