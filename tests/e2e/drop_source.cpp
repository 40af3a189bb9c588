// A stand-in for a file manager under Xvfb: offers one file as text/uri-list
// from a small window and drags it, with real (XTest) pointer input, onto the
// point given; or asks a window to close the way a window manager does.
//   kd-e2e-x11 drop FILE X Y   drag FILE from our window to root point (X, Y)
//   kd-e2e-x11 drop FILE... X Y  the same with several files in one drag
//   kd-e2e-x11 close TITLE     send WM_DELETE_WINDOW to the window titled TITLE
//   kd-e2e-x11 click X Y BUTTON  press and release a pointer button at a root point
//   kd-e2e-x11 choose PATH     type PATH into the open file chooser (a window
//                              transient for another) as a user would: Ctrl+L,
//                              the path, Return
//   kd-e2e-x11 save PATH       answer the open save dialog with PATH: the name
//                              field's text replaced by PATH, then Return
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <unistd.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string g_uri;
std::vector<std::string> g_more_uris;  // further files of a several-file drop
int g_src_x = 1320, g_src_y = 40, g_dst_x = 0, g_dst_y = 0;
int g_step = 0;
int g_status = 1;

Display* xdisplay() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }

void fake_move(int x, int y) {
    XTestFakeMotionEvent(xdisplay(), -1, x, y, 0);
    XFlush(xdisplay());
}

void fake_button(bool press) {
    XTestFakeButtonEvent(xdisplay(), 1, press ? True : False, 0);
    XFlush(xdisplay());
}

// One small step of the gesture every 30 ms, so that both ends of the drag
// see their motion and position messages in turn.
gboolean drive(gpointer) {
    constexpr int steps = 20;
    if (g_step == 0) fake_move(g_src_x, g_src_y);
    else if (g_step == 1) fake_button(true);
    else if (g_step < 2 + steps) {
        int i = g_step - 1;
        fake_move(g_src_x + (g_dst_x - g_src_x) * i / steps, g_src_y + (g_dst_y - g_src_y) * i / steps);
    } else if (g_step < 2 + steps + 5) {
        fake_move(g_dst_x + (g_step % 2), g_dst_y);  // linger over the target
    } else {
        fake_button(false);
        return G_SOURCE_REMOVE;
    }
    ++g_step;
    return G_SOURCE_CONTINUE;
}

void on_drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
    std::vector<gchar*> uris = {const_cast<gchar*>(g_uri.c_str())};
    for (auto& u : g_more_uris) uris.push_back(const_cast<gchar*>(u.c_str()));
    uris.push_back(nullptr);
    gtk_selection_data_set_uris(data, uris.data());
}

void on_drag_end(GtkWidget*, GdkDragContext*, gpointer) {
    g_status = 0;
    g_timeout_add(200, [](gpointer) -> gboolean { gtk_main_quit(); return G_SOURCE_REMOVE; }, nullptr);
}

int drop(const char* file, int x, int y) {
    gchar* uri = g_filename_to_uri(file, nullptr, nullptr);
    if (!uri) return 2;
    g_uri = uri;
    g_free(uri);
    g_dst_x = x;
    g_dst_y = y;
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(win), 60, 60);
    gtk_window_move(GTK_WINDOW(win), g_src_x - 30, g_src_y - 30);
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(win), box);
    GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
    g_signal_connect(box, "drag-data-get", G_CALLBACK(on_drag_data_get), nullptr);
    g_signal_connect(box, "drag-end", G_CALLBACK(on_drag_end), nullptr);
    gtk_widget_show_all(win);
    g_timeout_add(500, [](gpointer) -> gboolean { g_timeout_add(30, drive, nullptr); return G_SOURCE_REMOVE; }, nullptr);
    g_timeout_add(15000, [](gpointer) -> gboolean { gtk_main_quit(); return G_SOURCE_REMOVE; }, nullptr);
    gtk_main();
    return g_status;
}

int close_window(const char* title) {
    Display* d = xdisplay();
    Window root = DefaultRootWindow(d), parent, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, root, &root, &parent, &children, &n)) return 2;
    int sent = 0;
    Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
    Atom del = XInternAtom(d, "WM_DELETE_WINDOW", False);
    for (unsigned i = 0; i < n; ++i) {
        char* name = nullptr;
        if (XFetchName(d, children[i], &name) && name && std::strcmp(name, title) == 0) {
            XEvent ev{};
            ev.xclient.type = ClientMessage;
            ev.xclient.window = children[i];
            ev.xclient.message_type = protocols;
            ev.xclient.format = 32;
            ev.xclient.data.l[0] = static_cast<long>(del);
            ev.xclient.data.l[1] = CurrentTime;
            XSendEvent(d, children[i], False, NoEventMask, &ev);
            ++sent;
        }
        if (name) XFree(name);
    }
    if (children) XFree(children);
    XFlush(d);
    return sent ? 0 : 1;
}

// The mapped top-level window that is transient for another: a dialog.
Window find_dialog(Display* d) {
    Window root = DefaultRootWindow(d), parent, *children = nullptr, found = 0;
    unsigned n = 0;
    if (!XQueryTree(d, root, &root, &parent, &children, &n)) return 0;
    for (unsigned i = 0; i < n && !found; ++i) {
        XWindowAttributes attrs;
        Window owner = 0;
        if (XGetWindowAttributes(d, children[i], &attrs) && attrs.map_state == IsViewable &&
            XGetTransientForHint(d, children[i], &owner) && owner)
            found = children[i];
    }
    if (children) XFree(children);
    return found;
}

void fake_key(Display* d, KeySym sym, bool ctrl = false, bool alt = false) {
    KeyCode code = XKeysymToKeycode(d, sym);
    if (!code) return;
    bool shift = XkbKeycodeToKeysym(d, code, 0, 0) != sym;
    KeyCode shift_code = XKeysymToKeycode(d, XK_Shift_L), ctrl_code = XKeysymToKeycode(d, XK_Control_L),
            alt_code = XKeysymToKeycode(d, XK_Alt_L);
    if (alt) XTestFakeKeyEvent(d, alt_code, True, 0);
    if (ctrl) XTestFakeKeyEvent(d, ctrl_code, True, 0);
    if (shift) XTestFakeKeyEvent(d, shift_code, True, 0);
    XTestFakeKeyEvent(d, code, True, 0);
    XTestFakeKeyEvent(d, code, False, 0);
    if (shift) XTestFakeKeyEvent(d, shift_code, False, 0);
    if (ctrl) XTestFakeKeyEvent(d, ctrl_code, False, 0);
    if (alt) XTestFakeKeyEvent(d, alt_code, False, 0);
    XFlush(d);
    usleep(15000);
}

int click_at(int x, int y, unsigned button) {
    Display* d = xdisplay();
    XTestFakeMotionEvent(d, -1, x, y, 0);
    XFlush(d);
    usleep(100000);
    XTestFakeButtonEvent(d, button, True, 0);
    XFlush(d);
    usleep(50000);
    XTestFakeButtonEvent(d, button, False, 0);
    XFlush(d);
    usleep(100000);
    return 0;
}

int choose(const char* path) {
    Display* d = xdisplay();
    // A window found may go away while it is looked at or focused (a dialog
    // still being torn down, a popup): such an error is no failure here.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    auto viewable = [d](Window w) {
        XWindowAttributes a;
        return XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
    };
    Window dialog = 0;
    // A loaded machine may take a while to bring the dialog up; one that is
    // gone again after a moment was not it.
    for (int i = 0; i < 500 && !dialog; ++i) {
        dialog = find_dialog(d);
        if (dialog) {
            usleep(300000);
            if (!viewable(dialog)) dialog = 0;
        } else {
            usleep(50000);
        }
    }
    if (!dialog) return 1;
    if (std::getenv("KD_E2E_X11_DEBUG")) {
        char* name = nullptr;
        XFetchName(d, dialog, &name);
        XWindowAttributes a;
        XGetWindowAttributes(d, dialog, &a);
        std::fprintf(stderr, "dialog 0x%lx '%s' %dx%d+%d+%d\n", dialog, name ? name : "", a.width, a.height, a.x, a.y);
        if (name) XFree(name);
    }
    XWindowAttributes where;
    if (XGetWindowAttributes(d, dialog, &where)) {
        Window child;
        int rx = 0, ry = 0;
        XTranslateCoordinates(d, dialog, DefaultRootWindow(d), where.width / 2, 12, &rx, &ry, &child);
        fake_move(rx, ry);
    }
    XSetInputFocus(d, dialog, RevertToParent, CurrentTime);
    XFlush(d);
    usleep(200000);
    // Start from the home folder (the chooser may open on its "Recent" list,
    // where a typed location is only a filter).
    fake_key(d, XK_Home, false, true);
    usleep(500000);
    fake_key(d, XK_l, true);
    usleep(300000);
    for (const char* c = path; *c; ++c) {
        char name[2] = {*c, 0};
        KeySym sym = *c == '/' ? XK_slash : *c == '-' ? XK_minus : *c == '.' ? XK_period : *c == '_' ? XK_underscore
                                                                                                   : XStringToKeysym(name);
        fake_key(d, sym);
    }
    // The entry completes a folder name with "/" as it is typed; Return then
    // enters the folder, and a second Return chooses the folder it shows.
    usleep(600000);
    fake_key(d, XK_Return);
    usleep(800000);
    if (find_dialog(d)) fake_key(d, XK_Return);
    return 0;
}

// The save dialog opens with its name field focused and holding the offered
// name; the whole text is replaced by the full path, as a user may type one.
int save_as(const char* path) {
    Display* d = xdisplay();
    // The dialog's windows go away while they are looked at; such an error is
    // no failure here.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    Window dialog = 0;
    for (int i = 0; i < 200 && !dialog; ++i) {
        dialog = find_dialog(d);
        if (!dialog) usleep(50000);
    }
    if (!dialog) return 1;
    usleep(300000);
    XSetInputFocus(d, dialog, RevertToParent, CurrentTime);
    XFlush(d);
    usleep(200000);
    fake_key(d, XK_a, true);
    usleep(100000);
    fake_key(d, XK_BackSpace);
    for (const char* c = path; *c; ++c) {
        char name[2] = {*c, 0};
        KeySym sym = *c == '/' ? XK_slash : *c == '-' ? XK_minus : *c == '.' ? XK_period : *c == '_' ? XK_underscore
                                                                                                   : XStringToKeysym(name);
        fake_key(d, sym);
    }
    usleep(400000);
    fake_key(d, XK_Return);
    for (int i = 0; i < 100 && find_dialog(d); ++i) usleep(50000);
    return 0;
}

// Owns the clipboard with the image in `file` for `seconds`, as an image
// editor's copy would (the caller may end it sooner).
int clipboard_image(const char* file, int seconds) {
    GError* err = nullptr;
    GdkPixbuf* pb = gdk_pixbuf_new_from_file(file, &err);
    if (!pb) {
        std::fprintf(stderr, "cannot read %s: %s\n", file, err ? err->message : "");
        return 2;
    }
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_image(cb, pb);
    g_object_unref(pb);
    gtk_clipboard_set_can_store(cb, nullptr, 0);
    g_timeout_add_seconds(static_cast<guint>(seconds), +[](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }, nullptr);
    std::printf("clipboard owned\n");
    std::fflush(stdout);
    gtk_main();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(&argc, &argv)) return 2;
    if (argc == 5 && std::string(argv[1]) == "drop") return drop(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    // drop FILE FILE... X Y: several files in one drag.
    if (argc > 5 && std::string(argv[1]) == "drop") {
        for (int i = 3; i < argc - 2; ++i) {
            gchar* uri = g_filename_to_uri(argv[i], nullptr, nullptr);
            if (!uri) return 2;
            g_more_uris.emplace_back(uri);
            g_free(uri);
        }
        return drop(argv[2], std::atoi(argv[argc - 2]), std::atoi(argv[argc - 1]));
    }
    if (argc == 3 && std::string(argv[1]) == "close") return close_window(argv[2]);
    if (argc == 4 && std::string(argv[1]) == "clipboard-image") return clipboard_image(argv[2], std::atoi(argv[3]));
    if (argc == 3 && std::string(argv[1]) == "choose") return choose(argv[2]);
    if (argc == 3 && std::string(argv[1]) == "save") return save_as(argv[2]);
    if (argc == 5 && std::string(argv[1]) == "click")
        return click_at(std::atoi(argv[2]), std::atoi(argv[3]), static_cast<unsigned>(std::atoi(argv[4])));
    if (argc == 3 && std::string(argv[1]) == "shot") {
        GdkWindow* root = gdk_get_default_root_window();
        GdkPixbuf* pb = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
        return pb && gdk_pixbuf_save(pb, argv[2], "png", nullptr, nullptr) ? 0 : 1;
    }
    std::fprintf(stderr, "usage: kd-e2e-x11 drop FILE X Y | close TITLE | choose PATH | clipboard-image PNG SECONDS\n");
    return 2;
}
