/* Drives the engine from plain C through ombrix.h and libombrix.so alone: creates a headless
 * session, feeds it text, finds the text in a snapshot and closes the session. Exits 0 on
 * success and prints what failed otherwise. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ombrix.h"

static char* request(const char* text, size_t* len) {
    OmbrixBuffer reply = ombrix_request_v1((const uint8_t*)text, strlen(text));
    if (reply.data == NULL || reply.len == 0) return NULL;
    char* copy = malloc(reply.len + 1);
    if (copy != NULL) {
        memcpy(copy, reply.data, reply.len);
        copy[reply.len] = '\0';
        *len = reply.len;
    }
    ombrix_buffer_free_v1(reply.data, reply.len);
    return copy;
}

static int fail(const char* what, const char* reply) {
    fprintf(stderr, "%s: %s\n", what, reply != NULL ? reply : "(no reply)");
    return 1;
}

int main(void) {
    size_t len = 0;
    char text[256];
    if (ombrix_abi_version() != 1) return fail("abi version", NULL);

    char* created = request("{\"op\":\"create\",\"cols\":20,\"rows\":4,\"headless\":true}", &len);
    const char* id_at = created != NULL ? strstr(created, "{\"data\":{\"id\":") : NULL;
    if (id_at == NULL) return fail("create", created);
    const unsigned long long id = strtoull(id_at + strlen("{\"data\":{\"id\":"), NULL, 10);
    /* The first session of a process. */
    if (id != 1) return fail("first id", created);
    free(created);

    snprintf(text, sizeof text, "{\"op\":\"feed\",\"id\":%llu,\"text\":\"hello from C\"}", id);
    char* fed = request(text, &len);
    if (fed == NULL || strcmp(fed, "{\"data\":{},\"ok\":true,\"version\":1}") != 0)
        return fail("feed", fed);
    free(fed);

    snprintf(text, sizeof text,
             "{\"op\":\"snapshot\",\"id\":%llu,\"compact\":true,\"cells\":\"binary\"}", id);
    char* snapshot = request(text, &len);
    if (snapshot == NULL || strncmp(snapshot, "{\"version\":1,\"ok\":true,\"data\":", 30) != 0 ||
        strstr(snapshot, "\"lines\":[\"hello from C") == NULL) {
        return fail("snapshot", snapshot);
    }
    /* The JSON head ends at the NUL byte; the binary cell block follows it. */
    if (strlen(snapshot) + 1 >= len) return fail("snapshot has no binary block", snapshot);
    free(snapshot);

    snprintf(text, sizeof text, "{\"op\":\"close\",\"id\":%llu}", id);
    char* closed = request(text, &len);
    if (closed == NULL || strcmp(closed, "{\"data\":{},\"ok\":true,\"version\":1}") != 0)
        return fail("close", closed);
    free(closed);
    puts("ok");
    return 0;
}
