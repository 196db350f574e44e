/* The terminal engine's C interface: one JSON request in, one reply buffer out, plus a direct copy
 * of image pixels. The request schema and reply envelopes are described in the developers' guide;
 * this header holds only what a C caller needs. Every function may be called from any thread. */
#ifndef OMBRIX_H
#define OMBRIX_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One reply. `data` is null only when the engine failed outside request handling; `len` is the
 * number of reply bytes (never NUL-terminated: a binary snapshot reply holds a NUL byte inside).
 * The bytes belong to the caller until passed, with the same `data` and `len`, to
 * ombrix_buffer_free_v1, exactly once. */
typedef struct OmbrixBuffer {
    uint8_t* data;
    size_t len;
} OmbrixBuffer;

/* Always 1. Check it before sending requests. */
uint32_t ombrix_abi_version(void);

/* Handles one request of `len` bytes (one JSON object in UTF-8, at most 1 MiB); the bytes are not
 * kept after the call. Always returns a reply envelope. */
OmbrixBuffer ombrix_request_v1(const uint8_t* data, size_t len);

/* Releases a reply. Does nothing when `data` is null or `len` is 0. */
void ombrix_buffer_free_v1(uint8_t* data, size_t len);

/* Copies the stored RGBA8 pixels of image `image` of session `session` into `dst` when `dst_len`
 * is at least their size; returns the bytes copied, or 0 (then `dst` is left untouched). */
size_t ombrix_image_read_v1(uint64_t session, uint32_t image, uint8_t* dst, size_t dst_len);

#ifdef __cplusplus
}
#endif

#endif /* OMBRIX_H */
