/*
 * Shows the native file choosers and hands addresses and folders to the desktop, answering each
 * call through its Reply. Choosers return at once: arguments are checked before a widget exists, a
 * starting path is proposed, and the response handler answers later. Revealing files asks the file
 * manager over D-Bus and falls back to opening a folder. Work that outlasts its call keeps the
 * Reply in a heap record passed as callback data, which the callback takes into a unique_ptr so
 * that every return frees it.
 */
#include "shell/dialogs.h"

#include <gtk/gtk.h>

#include <nlohmann/json.hpp>

#include "platform/paths.h"

namespace kd::shell {

namespace {

struct Pending {
    Reply reply;
    // Decides the shape of the answer: an array, even for one file, or a single path.
    bool multiple = false;
};

// Runs once per dialog, as it frees the record and drops the reference taken when the dialog was
// created.
void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    // Stays null when the user cancels or a single choice has no local path, so the page gets null
    // and not an error.
    Json out = nullptr;
    if (response == GTK_RESPONSE_ACCEPT) {
        if (pending->multiple) {
            out = Json::array();
            // The list and each name in it are the caller's to free.
            GSList* files = gtk_file_chooser_get_filenames(chooser);
            for (GSList* l = files; l; l = l->next) {
                out.push_back(std::string(static_cast<char*>(l->data)));
                g_free(l->data);
            }
            g_slist_free(files);
        } else if (gchar* file = gtk_file_chooser_get_filename(chooser)) {
            out = std::string(file);
            g_free(file);
        }
    }
    pending->reply.resolve(out);
    g_object_unref(dialog);
}

// Returns while the dialog is still open. Record and dialog then live until the response arrives.
void show(GtkFileChooserNative* dialog, Reply reply, bool multiple) {
    auto* pending = new Pending{std::move(reply), multiple};
    g_signal_connect(dialog, "response", G_CALLBACK(on_chooser_response), pending);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// Sets where the chooser starts. An existing folder is opened as it is; for opening, any other
// path is selected as a file; for saving, the path is split into a folder and a suggested name.
void propose_path(GtkFileChooser* chooser, const std::string& path, bool saving) {
    if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
        gtk_file_chooser_set_current_folder(chooser, path.c_str());
        return;
    }
    if (!saving) {
        gtk_file_chooser_set_filename(chooser, path.c_str());
        return;
    }
    // A file name alone, or a path whose file does not exist yet.
    std::size_t slash = path.rfind('/');
    if (slash != std::string::npos) {
        // "/home/u/a.txt" has its last slash at 7, giving the folder "/home/u" and the name
        // "a.txt". For "/a.txt" the slash is at 0, and keeping one character gives "/" where the
        // plain cut would give an empty folder.
        gtk_file_chooser_set_current_folder(chooser, path.substr(0, slash == 0 ? 1 : slash).c_str());
        gtk_file_chooser_set_current_name(chooser, path.substr(slash + 1).c_str());
    } else {
        gtk_file_chooser_set_current_name(chooser, path.c_str());
    }
}

}  // namespace

void open_dialog(GtkWindow* parent, const FacilityArgs& args, Reply reply) {
    auto directory = args.flag("directory");
    auto multiple = args.flag("multiple");
    auto title = args.optional_text("title");
    auto start = args.optional_text("defaultPath");
    // Collects a pointer for each argument that failed and rejects with the first, in the order
    // listed. No dialog exists yet, so there is nothing to release.
    for (const Error* e : {directory ? nullptr : &directory.error(), multiple ? nullptr : &multiple.error(),
                           title ? nullptr : &title.error(), start ? nullptr : &start.error()})
        if (e) return reply.reject(e->text);
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title->value_or("").c_str(), parent,
        *directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), *multiple);
    // The first star opens the Result, the second the optional inside it. Without a path GTK picks
    // the starting folder.
    if (*start) propose_path(GTK_FILE_CHOOSER(dialog), **start, false);
    show(dialog, std::move(reply), *multiple);
}

void save_dialog(GtkWindow* parent, const FacilityArgs& args, Reply reply) {
    auto title = args.optional_text("title");
    auto start = args.optional_text("defaultPath");
    auto filters = args.filters("filters");
    for (const Error* e : {title ? nullptr : &title.error(), start ? nullptr : &start.error(),
                           filters ? nullptr : &filters.error()})
        if (e) return reply.reject(e->text);
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title->value_or("").c_str(), parent,
                                                               GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    // GTK itself asks before an existing file is chosen, so the answer can name a file that the
    // user agreed to replace.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    for (const auto& f : *filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        // Extensions come without their dot: "md" becomes the pattern "*.md".
        for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
        gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
    if (*start) propose_path(chooser, **start, true);
    show(dialog, std::move(reply), false);
}

// Success means that a handler was launched, not that it managed to show the address.
void open_url_with_system(const std::string& url, Reply reply) {
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
        std::string text = "failed to open " + url + ": " + (err ? err->message : "no handler");
        if (err) g_error_free(err);
        return reply.reject(text);
    }
    reply.resolve(nullptr);
}

namespace {

struct RevealPending {
    Reply reply;
    // A copy, since the caller's list may be gone when the D-Bus answer arrives.
    std::vector<std::string> paths;
};

// Without a file manager service, the folder of the first path opens instead.
void reveal_by_folder(RevealPending& p) {
    // Needs at least one path, which reveal_in_file_manager ensures by answering an empty list
    // itself.
    std::string folder = parent_path(p.paths.front());
    if (folder.empty()) folder = "/";
    gchar* uri = g_filename_to_uri(folder.c_str(), nullptr, nullptr);
    GError* err = nullptr;
    // Without a URI nothing is launched and `err` stays null, so the message below uses its fixed
    // text.
    bool ok = uri && g_app_info_launch_default_for_uri(uri, nullptr, &err);
    g_free(uri);
    if (ok) return p.reply.resolve(nullptr);
    std::string text = "failed to reveal " + p.paths.front() + ": " + (err ? err->message : "no file manager");
    if (err) g_error_free(err);
    p.reply.reject(text);
}

// Any failure of the D-Bus call, a timeout included, leads to the folder fallback, so the page
// sees an error only if that fails too.
void on_show_items(GObject* source, GAsyncResult* res, gpointer data) {
    std::unique_ptr<RevealPending> p(static_cast<RevealPending*>(data));
    GError* err = nullptr;
    GVariant* out = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
    // Drops the bus reference that reveal_in_file_manager obtained and left for this callback.
    g_object_unref(source);
    if (out) {
        g_variant_unref(out);
        return p->reply.resolve(nullptr);
    }
    // A null result always comes with an error set, so no check is needed.
    g_error_free(err);
    reveal_by_folder(*p);
}

}  // namespace

void reveal_in_file_manager(const std::vector<std::string>& paths, Reply reply) {
    if (paths.empty()) return reply.resolve(nullptr);
    auto* pending = new RevealPending{std::move(reply), paths};
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) {
        // No callback will follow, so the record is taken over and freed here.
        std::unique_ptr<RevealPending> p(pending);
        return reveal_by_folder(*p);
    }
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    for (const auto& path : paths) {
        gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
        // A path that has no URI form, such as a relative one, is left out. The builder copies the
        // string, so it can be freed at once.
        if (uri) g_variant_builder_add(&uris, "s", uri);
        g_free(uri);
    }
    // "(ass)" is an array of strings followed by one string; building the value also uses up the
    // builder. The call waits at most 5000 milliseconds, without holding the main loop.
    g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, on_show_items, pending);
}

}  // namespace kd::shell
