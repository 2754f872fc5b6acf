/*
 * The capture engine's C interface.
 *
 * Every function returns 0 on success and 1 on failure. Texts are NUL-terminated UTF-8 (invalid
 * sequences read as U+FFFD). Results go into `out`, failure texts into `err`: at most cap - 1
 * bytes and a terminating NUL; a null buffer or a capacity of 0 or less is left untouched, and a
 * text that does not fit is cut (possibly inside a multi-byte character) without failing.
 * `out` is written only on success, `err` only on failure. No buffer is kept after a return.
 * Every function may be called from any thread and blocks until its work is done, so callers keep
 * them off their event loop.
 */
#ifndef MIRVO_CAPTURE_H
#define MIRVO_CAPTURE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* --- recording --- */

/* --- chunks --- */

/* --- session secret --- */

#ifdef __cplusplus
}
#endif

#endif /* MIRVO_CAPTURE_H */
