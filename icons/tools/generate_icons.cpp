// Draws the application's glyph (five rounded bars of a sound wave) into the icon files:
//   tray-idle.png, tray-listening.png  36 x 36, a white glyph in a dark outline, so that it stands
//                                      out on dark and light panels alike (panels draw the pixels
//                                      as sent; the symbolic SVGs beside them are what panels
//                                      recolour)
//   32x32.png, 128x128.png, 128x128@2x.png  the application icon, white glyph on a rounded tile
// Usage: velomar_icon_generator OUTPUT_FOLDER
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <string>
#include <vector>

namespace {

struct Rgba {
    double r, g, b, a;
};

// Signed distance from p to a vertical capsule through (cx, y0)-(cx, y1) of radius r.
double capsule(double px, double py, double cx, double y0, double y1, double r) {
    const double y = std::clamp(py, y0, y1);
    return std::hypot(px - cx, py - y) - r;
}

// The glyph in a 36-unit square: bar heights 8, 16, 24, 16, 8 around the middle line.
double glyph(double x, double y) {
    const double heights[] = {8, 16, 24, 16, 8};
    double d = 1e9;
    for (int i = 0; i < 5; ++i) {
        const double cx = 6 + 6 * i;
        const double half = heights[i] / 2 - 2;
        d = std::min(d, capsule(x, y, cx, 18 - half, 18 + half, 2.2));
    }
    return d;
}

double dot(double x, double y) {
    return std::hypot(x - 29.5, y - 6.5) - 4.5; // its outline just fits the corner
}

double rounded_tile(double x, double y, double size) {
    const double inset = size * 0.06, radius = size * 0.22;
    const double qx = std::max(std::abs(x - size / 2) - (size / 2 - inset - radius), 0.0);
    const double qy = std::max(std::abs(y - size / 2) - (size / 2 - inset - radius), 0.0);
    return std::hypot(qx, qy) - radius;
}

template <class Shade> bool write_png(const std::string& path, int size, Shade shade) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    guint8* pixels = gdk_pixbuf_get_pixels(pixbuf);
    const int samples = 4; // 4 x 4 supersampling for smooth edges
    for (int py = 0; py < size; ++py) {
        for (int px = 0; px < size; ++px) {
            Rgba sum{0, 0, 0, 0};
            for (int sy = 0; sy < samples; ++sy) {
                for (int sx = 0; sx < samples; ++sx) {
                    const Rgba c = shade(px + (sx + 0.5) / samples, py + (sy + 0.5) / samples);
                    sum.r += c.r * c.a;
                    sum.g += c.g * c.a;
                    sum.b += c.b * c.a;
                    sum.a += c.a;
                }
            }
            guint8* p = pixels + py * stride + px * 4;
            const double n = samples * samples;
            p[0] = static_cast<guint8>(sum.a > 0 ? std::lround(255 * sum.r / sum.a) : 0);
            p[1] = static_cast<guint8>(sum.a > 0 ? std::lround(255 * sum.g / sum.a) : 0);
            p[2] = static_cast<guint8>(sum.a > 0 ? std::lround(255 * sum.b / sum.a) : 0);
            p[3] = static_cast<guint8>(std::lround(255 * sum.a / n));
        }
    }
    GError* error = nullptr;
    const bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr);
    if (!saved) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), error->message);
        g_error_free(error);
    }
    g_object_unref(pixbuf);
    return saved;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
        return 2;
    }
    const std::string out = argv[1];
    const Rgba clear{0, 0, 0, 0}, white{1, 1, 1, 1}, outline{0.09, 0.09, 0.1, 1};
    // The outline is wide enough to close over the gaps between the bars: one dark badge.
    const double ring = 2.0;
    auto outlined = [&](double d) {
        return d <= 0 ? white : d <= ring ? outline : clear;
    };
    bool ok = write_png(out + "/tray-idle.png", 36,
                        [&](double x, double y) { return outlined(glyph(x, y)); });
    ok &= write_png(out + "/tray-listening.png", 36,
                    [&](double x, double y) { return outlined(std::min(glyph(x, y), dot(x, y))); });
    const Rgba tile{0.122, 0.231, 0.373, 1}; // deep blue
    const struct {
        const char* name;
        int size;
    } apps[] = {{"32x32.png", 32}, {"128x128.png", 128}, {"128x128@2x.png", 256}};
    for (const auto& app : apps) {
        const double s = app.size;
        ok &= write_png(out + "/" + app.name, app.size, [&](double x, double y) {
            if (rounded_tile(x, y, s) > 0) {
                return clear;
            }
            // The glyph fills the middle 64% of the tile.
            const double gx = (x - s * 0.18) * 36 / (s * 0.64);
            const double gy = (y - s * 0.18) * 36 / (s * 0.64);
            return glyph(gx, gy) <= 0 ? white : tile;
        });
    }
    return ok ? 0 : 1;
}
