// The presenter's three programs in one source; each stage is compiled with one of the
// FULL_VERTEX, FULL_FRAGMENT, IMAGE_VERTEX, IMAGE_FRAGMENT, TEXT_VERTEX, TEXT_FRAGMENT names
// defined after the version line. Positions follow the frame's convention: pixels from the top
// left of the drawable, colours premultiplied.

#if defined(FULL_VERTEX)
// One triangle over the whole viewport; the bitmap's first row at the top.
out vec2 uv;
void main() {
    vec2 p = vec2(gl_VertexID == 1 ? 3.0 : -1.0, gl_VertexID == 2 ? 3.0 : -1.0);
    gl_Position = vec4(p, 0.0, 1.0);
    uv = vec2((p.x + 1.0) / 2.0, 1.0 - (p.y + 1.0) / 2.0);
}
#endif

#if defined(FULL_FRAGMENT)
uniform sampler2D page;
in vec2 uv;
out vec4 result;
void main() {
    result = texture(page, uv);
}
#endif

#if defined(IMAGE_VERTEX)
// dest: clip-space x, y of the top-left corner, then width and (negative) height;
// source: u, v, width, height of the texture.
uniform vec4 dest;
uniform vec4 source;
out vec2 uv;
void main() {
    vec2 corner = vec2(gl_VertexID & 1, gl_VertexID >> 1);
    gl_Position = vec4(dest.xy + corner * dest.zw, 0.0, 1.0);
    uv = source.xy + corner * source.zw;
}
#endif

#if defined(IMAGE_FRAGMENT)
uniform sampler2D image;
in vec2 uv;
out vec4 result;
void main() {
    result = texture(image, uv);
}
#endif

#if defined(TEXT_VERTEX)
// One instance a quad: dest (x, y, width, height in pixels), its rectangle on a glyph page and
// its colour, whose negative alpha marks a colour tile.
layout(location = 0) in vec4 dest;
layout(location = 1) in vec4 tile;
layout(location = 2) in vec4 colour;
uniform vec2 size;
out vec2 uv;
out vec4 tint;
flat out int mode;
void main() {
    vec2 corner = vec2(gl_VertexID & 1, gl_VertexID >> 1);
    uv = tile.xy + corner * tile.zw;
    tint = vec4(colour.rgb, abs(colour.a));
    mode = colour.a < 0.0 ? 2 : (tile.z > 0.0 && tile.w > 0.0 ? 0 : 1);
    if (dest.z <= 0.0 || dest.w <= 0.0) {
        gl_Position = vec4(2.0, 2.0, 2.0, 1.0);
        return;
    }
    vec2 pixel = dest.xy + corner * dest.zw;
    gl_Position = vec4(pixel.x / size.x * 2.0 - 1.0, 1.0 - pixel.y / size.y * 2.0, 0.0, 1.0);
}
#endif

#if defined(TEXT_FRAGMENT)
// Mode 0 tints the coverage page, 1 fills solid, 2 draws the colour page's premultiplied tile.
uniform sampler2D coverage;
uniform sampler2D colourPage;
in vec2 uv;
in vec4 tint;
flat in int mode;
out vec4 result;
void main() {
    if (mode == 2) {
        vec4 tile = texture(colourPage, uv);
        result = vec4(tile.rgb * tint.a, tile.a * tint.a);
        return;
    }
    float mask = mode == 1 ? 1.0 : texture(coverage, uv).r;
    float alpha = tint.a * mask;
    result = vec4(tint.rgb * alpha, alpha);
}
#endif
