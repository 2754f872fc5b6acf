// The chunk functions of the C interface.
#include "c_buffer.hpp"
#include "chunks.hpp"
#include "mirvo_capture.h"

// The error buffer is never written; listing failures show up only as the JSON written to out.
extern "C" int32_t mirvo_list_chunks(const char* dir, char* out, int32_t outCap, char* /*err*/,
                                     int32_t /*errCap*/) {
    try {
        return mirvo::MirvoChunks::listChunksJSON(dir, out, outCap);
    } catch (...) {
        // Any exception still leaves a valid empty list in out and returns 0.
        mirvo::copyToCBuffer("[]", out, outCap);
        return 0;
    }
}

extern "C" int32_t mirvo_prepare_chunks(const char* dir, char* err, int32_t errCap) {
    return mirvo::cBoundary(err, errCap, [&]() -> mirvo::Result<void> {
        // prepareChunks runs with default settings: the AAC exporter, the 20 MiB limit and the 180
        // s export limit.
        return mirvo::MirvoChunks::prepareChunks(std::filesystem::path(mirvo::readCText(dir)));
    });
}
