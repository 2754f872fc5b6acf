/*
 * Decodes PNG bytes through a gdk-pixbuf loader into an Image of tightly packed 8-bit RGBA rows.
 * The whole buffer goes to the loader in one write, and the loader is then closed. A failure in
 * either step is reported with the write's message first. Only 8-bit RGB pixbufs are accepted.
 * Rows are read using the pixbuf's own row stride and channel count, and a pixbuf without alpha
 * becomes fully opaque.
 */
#include "velomar/support/gobject_ref.hpp"
#include "velomar/tray/tray.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace velomar::tray {

Result<Image> decode_png(std::span<const std::uint8_t> png) {
    using support::GErrorPtr;
    using support::GObjectRef;
    if (png.empty()) {
        return host::fail("image data is empty");
    }
    GObjectRef<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
    if (!loader) {
        return host::fail("no PNG decoder is available");
    }
    GError* raw = nullptr;
    bool written = gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), &raw);
    // close() must run even after a failed write, or the loader complains when finalized.
    GError* close_raw = nullptr;
    // Close gets an error slot only when the write succeeded, so after a failed write the write's
    // message is the one reported.
    bool closed = gdk_pixbuf_loader_close(loader.get(), written ? &close_raw : nullptr);
    // Both errors are wrapped before any return, so each is released on every path below.
    GErrorPtr error(raw), close_error(close_raw);
    if (!written || !closed) {
        // Prefers the write's error, then close's, and falls back to "unknown format" when neither
        // was set.
        const GError* shown = error ? error.get() : close_error.get();
        return host::fail(std::string("image could not be decoded: ") +
                          (shown != nullptr ? shown->message : "unknown format"));
    }
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get()); // owned by the loader
    if (pixbuf == nullptr || gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB ||
        gdk_pixbuf_get_bits_per_sample(pixbuf) != 8) {
        return host::fail("image could not be decoded: unsupported pixel format");
    }
    Image image;
    image.width = gdk_pixbuf_get_width(pixbuf);
    image.height = gdk_pixbuf_get_height(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
    // Rows may be padded past width times channels, so each row start comes from the stride, not
    // from the previous row's end.
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
    // Sizes are widened before multiplying; for example, a 3 x 2 image gives 24 output bytes.
    image.rgba.resize(static_cast<std::size_t>(image.width) * image.height * 4);
    std::size_t out = 0;
    for (int y = 0; y < image.height; ++y) {
        const guint8* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
        for (int x = 0; x < image.width; ++x) {
            const guint8* p = row + static_cast<std::ptrdiff_t>(x) * channels;
            image.rgba[out++] = p[0];
            image.rgba[out++] = p[1];
            image.rgba[out++] = p[2];
            // With three channels there is no fourth sample, so alpha is written as 255.
            image.rgba[out++] = alpha ? p[3] : 255;
        }
    }
    return image;
}

} // namespace velomar::tray
