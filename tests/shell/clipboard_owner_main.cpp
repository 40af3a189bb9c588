// Started by the clipboard test: takes the clipboard with the offer its first
// argument names, prints "ready" and serves requests until it is ended.
//   png-and-bmp  a 2x1 image: "image/png" with a transparent pixel, and an
//                opaque "image/bmp" of other colours
//   bmp          only the opaque "image/bmp"
//   text         only text
//   broken-png   "image/png" whose bytes are no PNG
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

std::map<std::string, std::string> g_offer;  // target -> bytes

std::string encoded(bool transparent, const char* type) {
    GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, transparent, 8, 2, 1);
    guchar* px = gdk_pixbuf_get_pixels(pb);
    const int n = gdk_pixbuf_get_n_channels(pb);
    const guchar colours[2][4] = {{255, 0, 0, 0}, {0, 0, 255, 255}};  // red (transparent), blue
    for (int x = 0; x < 2; ++x) {
        for (int c = 0; c < 3; ++c) px[x * n + c] = transparent ? colours[x][c] : 40;
        if (transparent) px[x * n + 3] = colours[x][3];
    }
    gchar* buf = nullptr;
    gsize len = 0;
    gdk_pixbuf_save_to_buffer(pb, &buf, &len, type, nullptr, nullptr);
    std::string out(buf, len);
    g_free(buf);
    g_object_unref(pb);
    return out;
}

void get(GtkClipboard*, GtkSelectionData* data, guint, gpointer) {
    gchar* name = gdk_atom_name(gtk_selection_data_get_target(data));
    auto it = g_offer.find(name);
    if (it != g_offer.end())
        gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                               reinterpret_cast<const guchar*>(it->second.data()), static_cast<gint>(it->second.size()));
    g_free(name);
}

void cleared(GtkClipboard*, gpointer) { gtk_main_quit(); }

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "png-and-bmp") {
        g_offer["image/png"] = encoded(true, "png");
        g_offer["image/bmp"] = encoded(false, "bmp");
    } else if (mode == "bmp") {
        g_offer["image/bmp"] = encoded(false, "bmp");
    } else if (mode == "text") {
        g_offer["UTF8_STRING"] = "chỉ là chữ";
        g_offer["text/plain;charset=utf-8"] = "chỉ là chữ";
    } else if (mode == "broken-png") {
        g_offer["image/png"] = "\x89PNG but not really";
    } else {
        std::fprintf(stderr, "unknown mode\n");
        return 2;
    }
    std::vector<GtkTargetEntry> targets;
    for (auto& [name, bytes] : g_offer) targets.push_back({const_cast<gchar*>(name.c_str()), 0, 0});
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!gtk_clipboard_set_with_data(cb, targets.data(), static_cast<guint>(targets.size()), &get, &cleared, nullptr))
        return 3;
    gdk_display_flush(gdk_display_get_default());
    std::printf("ready\n");
    std::fflush(stdout);
    gtk_main();
    return 0;
}
