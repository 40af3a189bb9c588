// bare_webview [--automation]: the floor our shell is measured against. One
// GTK window, one web view, one page served from a custom scheme, and one
// script-message handler "f" with replies in the page's world.
//   The page's script posts one message as it runs; the first one prints "[bare] first
//   command answered" on standard error (the line bench/startup waits for).
//   With --automation (WebKitWebDriver starts it so), bench/ipc drives the
//   page as it drives the real program and the handler answers "ping" with a
//   short string, "big" with a 14 MiB string and "flood:N" with N events, one
//   script each (what a bare view offers for pushing to its page).
//   With KD_FLOOR_RELAY set in the environment the handler lives in an
//   isolated world instead, and the page reaches it as our bridge does: a DOM
//   event to a script in that world, which posts, and a DOM event back with
//   the reply (`window.floorRelay.postMessage`). bench/ipc prints that figure
//   beside the floor: the part of our round trip the isolated world costs.
//   With KD_FLOOR_WS=ws://HOST:PORT the page opens a WebSocket there instead
//   and keeps a timer heartbeat (bench/relay): "begin" starts it, "lines:N"
//   shows a list of N lines (a panel with history), any other frame is only
//   measured, and "end" answers {"worst": ms} after 200 ms, the longest gap
//   between beats since "begin".
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// A page whose one script, a module file as a bundled front end has, posts
// the first message once it has run.
constexpr const char* page = R"HTML(<!doctype html><meta charset="utf-8"><title>floor</title>
<script type="module" src="/floor.js"></script><p>floor</p>)HTML";
constexpr const char* script = "(window.floorRelay || window.webkit.messageHandlers.f).postMessage('hello');";

// The relay of KD_FLOOR_RELAY: one event object per direction, as the bridge has.
constexpr const char* relay_world = "floor-relay";
constexpr const char* relay_world_script = R"JS((function () {
  var channel = window.webkit.messageHandlers.f;
  var incoming = new CustomEvent('floor-in');
  function back(reply) {
    incoming.initCustomEvent('floor-in', false, false, reply);
    document.dispatchEvent(incoming);
  }
  document.addEventListener('floor-out', function (e) { channel.postMessage(e.detail).then(back, function () {}); });
})();)JS";
constexpr const char* relay_page_script = R"JS((function () {
  var waiting = [];
  var out = new CustomEvent('floor-out');
  document.addEventListener('floor-in', function (e) { waiting.shift()(e.detail); });
  window.floorRelay = {
    postMessage: function (text) {
      return new Promise(function (resolve) {
        waiting.push(resolve);
        out.initCustomEvent('floor-out', false, false, text);
        document.dispatchEvent(out);
      });
    }
  };
})();)JS";

// The socket page of KD_FLOOR_WS: what the engine costs to deliver a frame to
// a page that only looks at its length.
constexpr const char* ws_script = R"JS((function () {
  var beat = { last: performance.now(), worst: 0, on: false };
  function tick() {
    var now = performance.now();
    beat.worst = Math.max(beat.worst, now - beat.last);
    beat.last = now;
    if (beat.on) setTimeout(tick, 5);
  }
  var ws = new WebSocket(window.floorSocket);
  var seen = 0;
  ws.onmessage = function (e) {
    var d = e.data;
    if (d === 'begin') {
      beat.on = true; beat.worst = 0; beat.last = performance.now(); seen = 0;
      setTimeout(tick, 5);
    } else if (d.lastIndexOf('lines:', 0) === 0) {
      var list = document.createElement('ul');
      for (var i = 0; i < Number(d.slice(6)); i++) {
        var li = document.createElement('li');
        li.textContent = '10:00 Khách lạ: tệp rac-' + i + '.txt bị từ chối';
        list.append(li);
      }
      document.body.append(list);
    } else if (d === 'end') {
      setTimeout(function () {
        beat.on = false;
        ws.send(JSON.stringify({ worst: Math.max(beat.worst, performance.now() - beat.last), seen: seen }));
      }, 200);
    } else {
      seen += d.length;
    }
  };
  ws.onopen = function () { ws.send('ready'); };
})();)JS";

bool g_automation = false;
std::string g_ws_script;
bool g_traced = false;
std::string g_big;

void on_scheme(WebKitURISchemeRequest* request, gpointer) {
    bool js = g_str_has_suffix(webkit_uri_scheme_request_get_path(request), ".js");
    const char* body = js ? (g_ws_script.empty() ? script : g_ws_script.c_str()) : page;
    GInputStream* in = g_memory_input_stream_new_from_data(body, static_cast<gssize>(std::strlen(body)), nullptr);
    webkit_uri_scheme_request_finish(request, in, static_cast<gint64>(std::strlen(body)),
                                     js ? "text/javascript" : "text/html");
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
    if (!g_traced) {
        g_traced = true;
        std::fprintf(stderr, "[bare] first command answered: %s\n", m.c_str());
        std::fflush(stderr);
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
            std::string script = "window.ev(" + std::to_string(i) + ")";
            webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), script.c_str(), -1, nullptr, nullptr, nullptr,
                                                nullptr, nullptr);
        }
    } else {
        reply_string(reply, ctx, "");
    }
    return TRUE;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer view) {
    // The driver asks for the browser by the name bench/ipc's harness uses.
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "kelvra-dunvik");
    webkit_application_info_set_version(info, 1, 3, 2);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer v) { return WEBKIT_WEB_VIEW(v); }), view);
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) g_automation = g_automation || std::strcmp(argv[i], "--automation") == 0;
    if (g_automation) g_big.assign(14 * 1024 * 1024, 'A');
    if (const char* ws = std::getenv("KD_FLOOR_WS"))
        g_ws_script = std::string("window.floorSocket = '") + ws + "';\n" + ws_script;
    gtk_init(&argc, &argv);
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, "bare", on_scheme, nullptr, nullptr);
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    WebKitWebView* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                       "user-content-manager", ucm, "is-controlled-by-automation",
                                                       g_automation ? TRUE : FALSE, nullptr));
    if (g_automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), view);
    }
    g_signal_connect(ucm, "script-message-with-reply-received::f", G_CALLBACK(on_message), view);
    bool relay = std::getenv("KD_FLOOR_RELAY") != nullptr;
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "f", relay ? relay_world : nullptr);
    if (relay) {
        WebKitUserScript* world = webkit_user_script_new_for_world(relay_world_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                                   relay_world, nullptr, nullptr);
        WebKitUserScript* page = webkit_user_script_new(relay_page_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(ucm, world);
        webkit_user_content_manager_add_script(ucm, page);
        webkit_user_script_unref(world);
        webkit_user_script_unref(page);
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(view, "bare://floor/index.html");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
