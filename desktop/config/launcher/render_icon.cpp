// Renders the program's SVG icon as a square PNG of one size, at build time:
//   quillo_render_icon <icon.svg> <size> <out.png>
// Through GdkPixbuf and its SVG loader, which GTK brings (it draws SVG icon themes with it).
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <icon.svg> <size> <out.png>\n", argv[0]);
        return 2;
    }
    const int size = std::atoi(argv[2]);
    if (size <= 0) {
        std::fprintf(stderr, "%s: the size must be a positive number, not %s\n", argv[0], argv[2]);
        return 2;
    }
    GError* error = nullptr;
    GdkPixbuf* image = gdk_pixbuf_new_from_file_at_size(argv[1], size, size, &error);
    if (image == nullptr) {
        std::fprintf(stderr, "%s: cannot draw %s (is GdkPixbuf's SVG loader installed?): %s\n",
                     argv[0], argv[1], error->message);
        g_error_free(error);
        return 1;
    }
    const bool square = gdk_pixbuf_get_width(image) == size && gdk_pixbuf_get_height(image) == size;
    const bool saved = square && gdk_pixbuf_save(image, argv[3], "png", &error, nullptr);
    g_object_unref(image);
    if (!saved) {
        std::fprintf(stderr, "%s: cannot write %s: %s\n", argv[0], argv[3],
                     error != nullptr ? error->message : "the drawing is not square");
        if (error != nullptr) {
            g_error_free(error);
        }
        return 1;
    }
    return 0;
}
