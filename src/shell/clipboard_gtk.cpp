/*
 * Reads an image from the desktop clipboard and returns it as PNG bytes, through a chain of GTK
 * callbacks. The offered formats are asked for first, then either the PNG data or a decoded image,
 * and both routes end in the same re-encoding. One heap-allocated request travels along the chain
 * as the callbacks' user pointer, until the callback that ends the chain frees it. An empty
 * optional means that no image was offered; an Error means that reading or converting failed. The
 * blocking entry point starts the chain on the default main context and waits for the answer on a
 * one-shot channel.
 */
#include "shell/clipboard.h"

#include <gtk/gtk.h>

#include <cstring>

#include "platform/runtime.h"

namespace kd::shell {

namespace {

constexpr const char* unknown_error = "Unknown error while interacting with the clipboard: ";
constexpr const char* conversion_error =
    "The image or the text that was about the be transferred to/from the clipboard could not be converted to the "
    "appropriate format.";

struct Request {
    std::function<void(ClipboardPng)> done;
};

// Ends the chain: `r` is gone afterwards, so callers return straight after it.
void finish(Request* r, ClipboardPng result) {
    r->done(std::move(result));
    delete r;
}

// Re-encodes as 8-bit RGBA: pixbufs are 8 bits per sample; one without alpha
// gets an opaque alpha channel.
ClipboardPng encode_rgba_png(GdkPixbuf* image) {
    if (gdk_pixbuf_get_bits_per_sample(image) != 8 || gdk_pixbuf_get_colorspace(image) != GDK_COLORSPACE_RGB)
        return Error(conversion_error);
    // Either branch yields a reference owned here, so the single unref below fits both.
    GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(image) ? GDK_PIXBUF(g_object_ref(image))
                                                      : gdk_pixbuf_add_alpha(image, FALSE, 0, 0, 0);
    if (!rgba) return Error(conversion_error);
    gchar* buf = nullptr;
    gsize len = 0;
    GError* err = nullptr;
    gboolean ok = gdk_pixbuf_save_to_buffer(rgba, &buf, &len, "png", &err, nullptr);
    g_object_unref(rgba);
    if (!ok) {
        std::string text = err ? err->message : "the PNG encoder failed";
        if (err) g_error_free(err);
        return Error(text);
    }
    // Copied by length, because PNG data contains zero bytes.
    std::string png(buf, len);
    g_free(buf);
    return std::optional<std::string>(std::move(png));
}

void on_png_data(GtkClipboard*, GtkSelectionData* data, gpointer user) {
    auto* r = static_cast<Request*>(user);
    const gint len = data ? gtk_selection_data_get_length(data) : -1;
    if (len < 0) return finish(r, Error(std::string(unknown_error) + "failed to read clipboard PNG data"));
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    bool ok = loader && gdk_pixbuf_loader_write(loader, gtk_selection_data_get_data(data), static_cast<gsize>(len), nullptr);
    // `&& ok` stands last so that the loader is closed even after a failed write. The result of
    // closing counts too, since incomplete data may only be noticed then.
    ok = loader && gdk_pixbuf_loader_close(loader, nullptr) && ok;
    // The pixbuf belongs to the loader, so it is encoded before the loader is released.
    GdkPixbuf* image = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    ClipboardPng result = image ? encode_rgba_png(image) : ClipboardPng(Error(conversion_error));
    if (loader) g_object_unref(loader);
    finish(r, std::move(result));
}

void on_image(GtkClipboard*, GdkPixbuf* image, gpointer user) {
    auto* r = static_cast<Request*>(user);
    if (!image) return finish(r, Error(std::string(unknown_error) + "failed to read clipboard image data"));
    finish(r, encode_rgba_png(image));
}

// Prefers an exact image/png offer over any other image format GTK can decode. `r` passes to the
// next callback, or ends here when there is no image.
void on_targets(GtkClipboard* clipboard, GdkAtom* atoms, gint n, gpointer user) {
    auto* r = static_cast<Request*>(user);
    if (!atoms || n <= 0) return finish(r, std::optional<std::string>());
    GdkAtom png = gdk_atom_intern_static_string("image/png");
    // Atoms are interned, so comparing them by value is enough to compare the names.
    for (gint i = 0; i < n; ++i)
        if (atoms[i] == png) return gtk_clipboard_request_contents(clipboard, png, &on_png_data, r);
    if (gtk_targets_include_image(atoms, n, FALSE)) return gtk_clipboard_request_image(clipboard, &on_image, r);
    finish(r, std::optional<std::string>());
}

}  // namespace

// `done` runs before this returns when there is no clipboard, otherwise later from the main loop.
void request_clipboard_png(std::function<void(ClipboardPng)> done) {
    GdkDisplay* display = gdk_display_get_default();
    GtkClipboard* clipboard = display ? gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD) : nullptr;
    if (!clipboard) return done(Error("The native clipboard is not accessible due to being held by another party."));
    gtk_clipboard_request_targets(clipboard, &on_targets, new Request{std::move(done)});
}

ClipboardPng clipboard_png_blocking() {
    // Waiting on the loop's own thread would block the loop that has to deliver the answer.
    if (g_main_context_is_owner(g_main_context_default()))
        return Error("the clipboard is read from the main thread's event loop, not inside it");
    auto [tx, rx] = oneshot<ClipboardPng>();
    // The callback below captures nothing, as a C function pointer requires, so the sender travels
    // as its data pointer and is deleted after sending.
    auto* sender = new OneshotSender<ClipboardPng>(std::move(tx));
    g_main_context_invoke(
        nullptr,
        +[](gpointer data) -> gboolean {
            auto* s = static_cast<OneshotSender<ClipboardPng>*>(data);
            request_clipboard_png([s](ClipboardPng result) {
                s->send(std::move(result));
                delete s;
            });
            return G_SOURCE_REMOVE;
        },
        sender);
    auto answer = rx.recv();
    if (!answer) return Error("the clipboard request was dropped");
    return std::move(*answer);
}

}  // namespace kd::shell
