// The floor of paint_bench: a bare GTK window with a WebKitGTK view, the same
// size as the program's window, loading a page with one button in the
// primary colour. Nothing else: no bridge, no assets, no scheme.
//   paint_floor [--cpu]: with --cpu, WebKit paints layers on the processor
//   (WEBKIT_SKIA_ENABLE_CPU_RENDERING), as the shell does on a machine
//   without a GPU render node.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>

namespace {

constexpr const char* page =
    "<!doctype html><html><body style=\"margin:0;height:100vh;display:flex;align-items:center;"
    "justify-content:center;background:#f6f6f3;font-family:sans-serif\">"
    "<button style=\"width:334px;height:38px;border:0;border-radius:6px;background:#2d63d8;color:#fff\">"
    "Sign in</button></body></html>";

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
    if (argc > 1 && std::strcmp(argv[1], "--cpu") == 0) g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", TRUE);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page, "about:blank");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
