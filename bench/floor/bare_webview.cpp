// bare_webview startup|ipc: the floor our shell is measured against. One GTK
// window, one web view, one page served from a custom scheme, and one
// script-message handler with replies in the page's world.
//   startup: the page posts one message as it loads; the first one prints
//            "[bare] first command answered" on standard error (the line
//            bench/startup waits for) and the program keeps running.
//   ipc:     the page measures what bench/ipc measures in the real program
//            (round trips, a 14 MiB string, an event flood) and the program
//            prints the page's figures as one JSON line and ends.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char* startup_page = R"HTML(<!doctype html><meta charset="utf-8"><title>floor</title>
<script>window.webkit.messageHandlers.f.postMessage('hello');</script><p>floor</p>)HTML";

// Same shapes as bench/ipc/page_bench.js runs in the real page.
constexpr const char* ipc_page = R"HTML(<!doctype html><meta charset="utf-8"><title>floor</title><script>
const h = window.webkit.messageHandlers.f;
const median = (v) => { const s = [...v].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
let seen = 0, ordered = true, flood = null;
window.ev = (n) => { if (n !== seen) ordered = false; seen += 1; if (flood && seen === flood.count) flood.done(); };
(async () => {
  const batches = [];
  for (let b = 0; b < 5; b++) for (let i = 0; i < 100; i++) await h.postMessage('ping');
  for (let b = 0; b < 40; b++) {
    const t = performance.now();
    for (let i = 0; i < 100; i++) await h.postMessage('ping');
    batches.push((performance.now() - t) / 100);
  }
  const big = [];
  for (let i = 0; i < 5; i++) {
    const t = performance.now();
    const s = await h.postMessage('big');
    big.push(performance.now() - t);
    if (s.length !== 14 * 1024 * 1024) throw new Error('short string');
  }
  const count = 50000;
  const t = performance.now();
  await new Promise((done) => { flood = { count, done }; h.postMessage('flood:' + count); });
  const floodMs = performance.now() - t;
  h.postMessage('result:' + JSON.stringify({ roundTripMs: median(batches), bigStringMs: median(big),
    eventsPerSecond: count / (floodMs / 1000), ordered }));
})().catch((e) => h.postMessage('result:' + JSON.stringify({ error: String(e) })));
</script><p>floor</p>)HTML";

bool g_ipc = false;
bool g_traced = false;
std::string g_big;

void on_scheme(WebKitURISchemeRequest* request, gpointer) {
    const char* page = g_ipc ? ipc_page : startup_page;
    GInputStream* in = g_memory_input_stream_new_from_data(page, static_cast<gssize>(std::strlen(page)), nullptr);
    webkit_uri_scheme_request_finish(request, in, static_cast<gint64>(std::strlen(page)), "text/html");
    g_object_unref(in);
}

void reply_string(WebKitScriptMessageReply* reply, JSCContext* ctx, const char* text) {
    JSCValue* v = jsc_value_new_string(ctx, text);
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer view) {
    JSCContext* ctx = jsc_value_get_context(value);
    gchar* text = jsc_value_to_string(value);
    std::string m(text ? text : "");
    g_free(text);
    if (!g_ipc) {
        if (!g_traced) {
            g_traced = true;
            std::fprintf(stderr, "[bare] first command answered: %s\n", m.c_str());
            std::fflush(stderr);
        }
        reply_string(reply, ctx, "ok");
        return TRUE;
    }
    if (m == "ping") {
        reply_string(reply, ctx, "pong");
    } else if (m == "big") {
        reply_string(reply, ctx, g_big.c_str());
    } else if (m.rfind("flood:", 0) == 0) {
        // One script per event: what a bare view offers for pushing to its page.
        int count = std::atoi(m.c_str() + 6);
        reply_string(reply, ctx, "ok");
        for (int i = 0; i < count; ++i) {
            std::string script = "ev(" + std::to_string(i) + ")";
            webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), script.c_str(), -1, nullptr, nullptr, nullptr,
                                                nullptr, nullptr);
        }
    } else if (m.rfind("result:", 0) == 0) {
        std::printf("%s\n", m.c_str() + 7);
        std::fflush(stdout);
        reply_string(reply, ctx, "ok");
        gtk_main_quit();
    } else {
        reply_string(reply, ctx, "");
    }
    return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
    g_ipc = argc > 1 && std::strcmp(argv[1], "ipc") == 0;
    if (g_ipc) g_big.assign(14 * 1024 * 1024, 'A');
    gtk_init(&argc, &argv);
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, "bare", on_scheme, nullptr, nullptr);
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    WebKitWebView* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm, nullptr));
    g_signal_connect(ucm, "script-message-with-reply-received::f", G_CALLBACK(on_message), view);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "f", nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(view, "bare://floor/index.html");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
