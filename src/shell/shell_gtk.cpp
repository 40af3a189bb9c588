// The GTK 3 / WebKitGTK 4.1 side of the shell. Everything here runs on the GTK
// main thread; other threads reach it only through post_to_main.
#include "shell/shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "lib/states.h"
#include "platform/gpu.h"
#include "platform/paths.h"
#include "platform/runtime.h"
#include "shell/assets.h"
#include "shell/bridge.h"
#include "shell/clipboard.h"
#include "shell/dialogs.h"

namespace kd::shell {

namespace {

void post_to_main(std::function<void()> fn) {
    auto* box = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        box, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

std::string page_url(std::string_view page) { return std::string(app_origin) + "/" + std::string(page); }

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

bool is_own_url(const char* uri) {
    if (!uri) return false;
    std::string_view u(uri), origin(app_origin);
    return u.starts_with(origin) && (u.size() == origin.size() || u[origin.size()] == '/');
}

class Shell;

struct DropState {
    bool active = false;    // an outside file drag is over the view
    bool dropping = false;  // the drop's data was asked for
    bool have_paths = false;
    std::vector<std::string> paths;
    int x = 0, y = 0;
};

// A page's message waiting for its answer. Created and answered on the main
// thread only (WebKit's objects are not thread-safe).
//
// The answer goes back as the reply's error text, which needs no JavaScript
// value on this side. A value has to be made in a JavaScript context of this
// process, and each such context keeps a string table of its own that WebKit's
// objects here do not expect: under load the main thread died in those tables
// (a string looked up after it was freed, the allocator finding its pages
// spoilt), the window with it. The page's side reads the text from the
// rejection (the bridge world script).
struct PendingReply {
    explicit PendingReply(WebKitScriptMessageReply* r) : reply(webkit_script_message_reply_ref(r)) {}
    ~PendingReply() { webkit_script_message_reply_unref(reply); }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    void answer(const std::string& text) { webkit_script_message_reply_return_error_message(reply, text.c_str()); }
    // An empty text: the page's side takes no answer from it.
    void answer_nothing() { webkit_script_message_reply_return_error_message(reply, ""); }

    WebKitScriptMessageReply* reply;
};

struct Window {
    Shell* shell = nullptr;
    std::string label;
    std::string page;  // the page the window was opened on
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    int close_listeners = 0;
    std::uint64_t page_serial = 0;  // bumped on every page load; replies to an older page are dropped
    DropState drop;
    // Unique among the windows of the run, for callbacks that may outlive this one.
    std::uint64_t id = 0;
    // Events wait here while a batch is on its way to the page, and then go
    // as one batch. WebKit runs up to 600 queued messages without returning
    // to the page's loop, so a backlog of small batches would hold the page.
    std::vector<std::string> events_waiting;
    int events_in_flight = 0;
    gint64 events_sent_at = 0;  // monotonic microseconds of the last batch sent
};

// Whether the window's main frame shows its application document.
bool shows_app(Window& w) {
    const char* uri = webkit_web_view_get_uri(w.view);
    return uri && is_app_document(uri, w.page);
}

Json drop_payload(const DropState& d, bool with_paths) {
    Json paths = Json::array();
    if (with_paths)
        for (const auto& p : d.paths) paths.push_back(p);
    Json pos = Json::object();
    pos["x"] = d.x;
    pos["y"] = d.y;
    Json out = Json::object();
    out["paths"] = std::move(paths);
    out["position"] = std::move(pos);
    return out;
}

class Shell final : public AppHandle {
public:
    Shell(AppContext ctx, std::unique_ptr<ManagedStates> states, CommandHandler handler, ShellOptions options,
          SetupStep after_first_answer)
        : m_ctx(std::move(ctx)), m_states(std::move(states)), m_handler(std::move(handler)), m_options(options),
          m_csp(csp_text(m_ctx.config)), m_after_first_answer(std::move(after_first_answer)) {}

    void set_self(std::weak_ptr<Shell> self) { m_self = std::move(self); }

    // AppHandle -----------------------------------------------------------
    void emit_event(std::string_view name, const Json& payload) override {
        if (m_bench_hooks) bench_count_event(name);
        queue_event({}, event_text(name, payload));
    }
    AgentState& agent_state() override { return m_states->agent; }
    TerminalState& terminal_state() override { return m_states->terminal; }
    SessionState& session_state() override { return m_states->session; }
    RelayState& relay_state() override { return m_states->relay; }

    Result<std::optional<std::string>> clipboard_png() override { return clipboard_png_blocking(); }

    std::string open_window(std::string_view label, std::string_view page) override {
        if (!g_main_context_is_owner(g_main_context_default())) return "windows are opened on the main thread";
        if (m_windows.count(std::string(label))) return "a window labelled " + std::string(label) + " already exists";
        WindowConfig wc = extra_window(m_ctx.config, std::string(label));
        wc.page = std::string(page);
        create_window(wc);
        return {};
    }

    // Start-up ------------------------------------------------------------
    static constexpr double memory_poll_seconds = 300;
    Result<void> init_web() {
        std::string data = local_data_dir().value_or(temp_dir()) + "/kelvra-dunvik/webview";
        std::string cache = std::string(g_get_user_cache_dir()) + "/kelvra-dunvik/webview";
        WebKitWebsiteDataManager* mgr = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                         "base-cache-directory", cache.c_str(), nullptr);
        // The web process measures its own memory every poll by reading
        // /proc/self/smaps whole: for a page of this size 30-90 ms of its main
        // thread each time, most of what it costs when idle. The limits it
        // checks against stay WebKit's own, and the system's memory pressure
        // is still heard at once (its pressure monitor is apart from the poll).
        WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
        webkit_memory_pressure_settings_set_poll_interval(memory, memory_poll_seconds);
        m_context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", mgr,
                                                    "memory-pressure-settings", memory, nullptr));
        webkit_memory_pressure_settings_free(memory);
        g_object_unref(mgr);
        webkit_web_context_set_cache_model(m_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
        webkit_web_context_register_uri_scheme(m_context, std::string(app_scheme).c_str(), &Shell::on_scheme_request,
                                               this, nullptr);
        WebKitSecurityManager* sec = webkit_web_context_get_security_manager(m_context);
        webkit_security_manager_register_uri_scheme_as_secure(sec, std::string(app_scheme).c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, std::string(app_scheme).c_str());
        trust_relay_certificate();
        if (m_options.automation) {
            webkit_web_context_set_automation_allowed(m_context, TRUE);
            g_signal_connect(m_context, "automation-started", G_CALLBACK(&Shell::on_automation_started), this);
        }
        return {};
    }

    // A development relay (KELVRA_DUNVIK_RELAY_URL) may bring its own
    // certificate (KELVRA_DUNVIK_RELAY_CERT_FILE): the web view accepts that
    // one certificate for the relay's host, and nothing more.
    void trust_relay_certificate() {
        const char* file = std::getenv("KELVRA_DUNVIK_RELAY_CERT_FILE");
        const char* url = std::getenv("KELVRA_DUNVIK_RELAY_URL");
        if (!file || !*file || !url) return;
        std::string checked = checked_relay_url(url);
        if (checked.empty()) return;
        std::string origin = relay_origin(checked);
        std::string host = origin.substr(6);
        if (!host.empty() && host.front() == '[') host = host.substr(1, host.find(']') - 1);
        else if (auto colon = host.rfind(':'); colon != std::string::npos) host.resize(colon);
        GError* err = nullptr;
        GTlsCertificate* cert = g_tls_certificate_new_from_file(file, &err);
        if (!cert) {
            std::fprintf(stderr, "[shell] relay certificate not loaded: %s\n", err ? err->message : "unknown error");
            if (err) g_error_free(err);
            return;
        }
        webkit_web_context_allow_tls_certificate_for_host(m_context, cert, host.c_str());
        g_object_unref(cert);
    }

    void create_configured_windows() {
        for (const auto& wc : m_ctx.config.windows) create_window(wc);
    }

    [[noreturn]] void run(RunEventHandler handler) {
        m_run_handler = std::move(handler);
        RunEvent ready{RunEventKind::ready};
        if (m_run_handler) m_run_handler(*this, ready);
        watch_exit_signals();
        gtk_main();
        RunEvent exit{RunEventKind::exit};
        if (m_run_handler) m_run_handler(*this, exit);
        std::fflush(stdout);
        std::fflush(stderr);
        // Worker pools and WebKit's own threads are never joined: end at once.
        std::_Exit(m_exit_signal ? 128 + m_exit_signal : 0);
    }

    AppHandlePtr handle() { return m_self.lock(); }

private:
    // Windows -------------------------------------------------------------
    // A preconnect or DNS-prefetch link opens a connection (or asks the
    // resolver) before any policy of the document is consulted: a workspace
    // file shown in a frame whose policy admits no network source must reach
    // nobody, and the application itself uses neither.
    static void turn_off_link_hints(WebKitSettings* settings) {
#if WEBKIT_CHECK_VERSION(2, 42, 0)
        WebKitFeatureList* features = webkit_settings_get_all_features();
        for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
            WebKitFeature* f = webkit_feature_list_get(features, i);
            std::string_view id = webkit_feature_get_identifier(f);
            if (id == "LinkPreconnect" || id == "LinkDNSPrefetch" || id == "LinkPreconnectEarlyHints")
                webkit_settings_set_feature_enabled(settings, f, FALSE);
        }
        webkit_feature_list_unref(features);
#else
        webkit_settings_set_enable_dns_prefetching(settings, FALSE);
#endif
    }

    Window& create_window(const WindowConfig& wc) {
        auto w = std::make_unique<Window>();
        Window* win = w.get();
        win->shell = this;
        win->id = m_next_window_id++;
        win->label = wc.label;
        win->page = wc.page;

        WebKitUserContentManager* ucm = webkit_user_content_manager_new();
        g_signal_connect(ucm, (std::string("script-message-with-reply-received::") + bridge_handler).c_str(),
                         G_CALLBACK(&Shell::on_script_message), win);
        webkit_user_content_manager_register_script_message_handler_with_reply(ucm, bridge_handler, bridge_world);
        // Only the application document gets the bridge; our origin's other
        // pages (the preview document) do not.
        std::string document = page_url(wc.page), with_fragment = document + "#*";
        const gchar* allow[] = {document.c_str(), with_fragment.c_str(), nullptr};
        WebKitUserScript* page_script =
            webkit_user_script_new(std::string(page_world_script()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
        WebKitUserScript* world_script = webkit_user_script_new_for_world(
            std::string(bridge_world_script()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, bridge_world, allow, nullptr);
        webkit_user_content_manager_add_script(ucm, world_script);
        webkit_user_content_manager_add_script(ucm, page_script);
        webkit_user_script_unref(page_script);
        webkit_user_script_unref(world_script);

        win->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_context, "user-content-manager",
                                                 ucm, "is-controlled-by-automation", m_options.automation ? TRUE : FALSE,
                                                 nullptr));
        g_object_unref(ucm);
        WebKitSettings* settings = webkit_web_view_get_settings(win->view);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        turn_off_link_hints(settings);
        if (std::getenv("KD_SHELL_CONSOLE")) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);

        g_signal_connect(win->view, "decide-policy", G_CALLBACK(&Shell::on_decide_policy), win);
        g_signal_connect(win->view, "create", G_CALLBACK(&Shell::on_create), win);
        g_signal_connect(win->view, "load-changed", G_CALLBACK(&Shell::on_load_changed), win);
        g_signal_connect(win->view, "drag-motion", G_CALLBACK(&Shell::on_drag_motion), win);
        g_signal_connect(win->view, "drag-leave", G_CALLBACK(&Shell::on_drag_leave), win);
        g_signal_connect(win->view, "drag-drop", G_CALLBACK(&Shell::on_drag_drop), win);
        g_signal_connect(win->view, "drag-data-received", G_CALLBACK(&Shell::on_drag_data_received), win);

        win->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        GtkWindow* gw = GTK_WINDOW(win->window);
        gtk_window_set_title(gw, wc.title.c_str());
        gtk_window_set_default_size(gw, wc.width, wc.height);
        GdkGeometry hints{};
        hints.min_width = wc.min_width;
        hints.min_height = wc.min_height;
        gtk_window_set_geometry_hints(gw, nullptr, &hints, GDK_HINT_MIN_SIZE);
        GdkPixbuf* icon = gdk_pixbuf_new_from_data(m_ctx.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, 16, 16, 64,
                                                   nullptr, nullptr);
        gtk_window_set_icon(gw, icon);
        g_object_unref(icon);
        gtk_container_add(GTK_CONTAINER(win->window), GTK_WIDGET(win->view));
        g_signal_connect(win->window, "delete-event", G_CALLBACK(&Shell::on_delete_event), win);
        g_signal_connect(win->window, "destroy", G_CALLBACK(&Shell::on_destroy), win);

        m_windows[wc.label] = std::move(w);
        webkit_web_view_load_uri(win->view, page_url(wc.page).c_str());
        // The window appears once its page runs (its first message) or has
        // loaded, not on the empty view before the page's style and boot
        // screen; a page that gets to neither is shown after a second.
        gtk_widget_show_all(GTK_WIDGET(win->view));
        struct Later {
            Shell* shell;
            std::string label;
        };
        g_timeout_add_full(
            G_PRIORITY_DEFAULT, reveal_after_ms,
            [](gpointer p) -> gboolean {
                auto* later = static_cast<Later*>(p);
                if (Window* w = later->shell->find_window(later->label)) reveal(*w);
                return G_SOURCE_REMOVE;
            },
            new Later{this, wc.label}, [](gpointer p) { delete static_cast<Later*>(p); });
        return *win;
    }

    static constexpr guint reveal_after_ms = 1000;
    static void reveal(Window& w) {
        if (!gtk_widget_get_visible(w.window)) gtk_widget_show_all(w.window);
    }

    Window* find_window(const std::string& label) {
        auto it = m_windows.find(label);
        return it == m_windows.end() ? nullptr : it->second.get();
    }

    // Events ----------------------------------------------------------------
    // Events from every thread wait in one queue, in the order emitted, and go
    // to the page as one batch per main-loop turn; a reply first sends the
    // events queued before it, so the page sees them in that order too.
    struct QueuedEvent {
        std::string label;  // empty: every window
        std::string text;
    };

    void queue_event(std::string label, std::string text) {
        bool post = false;
        {
            std::lock_guard lock(m_events_mutex);
            m_events.push_back({std::move(label), std::move(text)});
            post = !m_flush_posted;
            m_flush_posted = true;
        }
        if (post) post_to_main([this] { flush_events(); });
    }

    // `now` sends even while a batch is on its way: a reply must not pass the
    // events emitted before it.
    enum class EventSend { when_page_took_last, now };
    // A batch whose delivery was not reported after this long no longer holds the next.
    static constexpr gint64 delivery_wait_us = 2'000'000;

    void flush_events(EventSend how = EventSend::when_page_took_last) {
        std::vector<QueuedEvent> batch;
        {
            std::lock_guard lock(m_events_mutex);
            batch.swap(m_events);
            m_flush_posted = false;
        }
        for (auto& e : batch) {
            if (!e.label.empty()) {
                if (Window* w = find_window(e.label)) w->events_waiting.push_back(std::move(e.text));
                continue;
            }
            std::size_t left = m_windows.size();
            for (auto& [label, w] : m_windows) {
                if (--left == 0) w->events_waiting.push_back(std::move(e.text));
                else w->events_waiting.push_back(e.text);
            }
        }
        const gint64 now = g_get_monotonic_time();
        bool held = false;
        for (auto& [label, w] : m_windows) {
            if (w->events_waiting.empty()) continue;
            bool free = w->events_in_flight == 0 || now - w->events_sent_at > delivery_wait_us;
            if (how == EventSend::now) {
                while (!w->events_waiting.empty()) send_waiting(*w);
            } else if (free) {
                send_waiting(*w);
            } else {
                held = true;
            }
        }
        // Held events go once the wait is over even when nothing else comes to flush them.
        if (held && m_delivery_timer == 0)
            m_delivery_timer = g_timeout_add(
                delivery_wait_us / 1000 + 1,
                [](gpointer p) -> gboolean {
                    auto* s = static_cast<Shell*>(p);
                    s->m_delivery_timer = 0;
                    s->flush_events();
                    return G_SOURCE_REMOVE;
                },
                this);
    }

    // Sends the next batch of what waits; the rest goes once the page took it.
    void send_waiting(Window& w) {
        const auto n = static_cast<std::ptrdiff_t>(event_batch_count(w.events_waiting, event_batch_max_bytes));
        std::vector<std::string_view> views(w.events_waiting.begin(), w.events_waiting.begin() + n);
        std::string batch = event_batch(views);
        w.events_waiting.erase(w.events_waiting.begin(), w.events_waiting.begin() + n);
        ++w.events_in_flight;
        w.events_sent_at = g_get_monotonic_time();
        deliver_events(w, batch);
    }

    struct Delivery {
        std::weak_ptr<Shell> shell;
        std::string label;
        std::uint64_t window_id;
    };

    void deliver_events(Window& w, const std::string& batch) {
        // A function call with the batch as its argument: no script text to
        // build, escape or compile per batch.
        GVariantDict dict;
        g_variant_dict_init(&dict, nullptr);
        g_variant_dict_insert_value(&dict, "t", g_variant_new_string(batch.c_str()));
        // WebKit only reads the arguments during the call and never takes the
        // floating reference: left floating, every batch's text stayed in
        // memory for good (about 50 bytes an event).
        GVariant* args = g_variant_ref_sink(g_variant_dict_end(&dict));
        std::string body = std::string(deliver_events_function) + "(t)";
        webkit_web_view_call_async_javascript_function(w.view, body.c_str(), static_cast<gssize>(body.size()), args,
                                                       bridge_world, nullptr, nullptr, &Shell::on_events_delivered,
                                                       new Delivery{m_self, w.label, w.id});
        g_variant_unref(args);
    }

    // The page has taken a batch (or its page is gone): what gathered meanwhile goes next.
    static void on_events_delivered(GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Delivery> d(static_cast<Delivery*>(data));
        GError* error = nullptr;
        if (JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error))
            g_object_unref(v);
        if (error) g_error_free(error);
        auto s = d->shell.lock();
        if (!s) return;
        Window* w = s->find_window(d->label);
        if (!w || w->id != d->window_id) return;
        if (w->events_in_flight > 0) --w->events_in_flight;
        if (w->events_in_flight == 0 && !w->events_waiting.empty()) s->send_waiting(*w);
    }

    void emit_to(Window& w, std::string_view name, const Json& payload) {
        if (m_bench_hooks) bench_count_event(name);
        queue_event(w.label, event_text(name, payload));
    }

    void request_exit() {
        bool prevented = false;
        RunEvent ev{RunEventKind::exit_requested};
        ev.prevent_exit = [&prevented] { prevented = true; };
        if (m_run_handler) m_run_handler(*this, ev);
        if (!prevented || m_windows.empty()) gtk_main_quit();
    }

    // SIGTERM, SIGINT and SIGHUP end the program as a closed window does, so
    // agents, terminals and reverse forwards end with it. The watches go at
    // the first signal: a second one meets the default action and ends the
    // program at once, should the way out hang.
    void watch_exit_signals() {
        for (int sig : exit_signals)
            m_signal_watches.push_back(g_unix_signal_add_full(G_PRIORITY_HIGH, sig, &Shell::on_exit_signal,
                                                              new SignalWatch{this, sig},
                                                              [](gpointer p) { delete static_cast<SignalWatch*>(p); }));
    }

    struct SignalWatch {
        Shell* shell;
        int sig;
    };
    static constexpr int exit_signals[] = {SIGTERM, SIGINT, SIGHUP};

    static gboolean on_exit_signal(gpointer data) {
        Shell* s = static_cast<SignalWatch*>(data)->shell;
        int sig = static_cast<SignalWatch*>(data)->sig;
        if (s->m_exit_signal != 0) return G_SOURCE_REMOVE;
        s->m_exit_signal = sig;
        std::fprintf(stderr, "[shell] signal %d: ending\n", sig);
        std::fflush(stderr);
        for (guint id : s->m_signal_watches) g_source_remove(id);
        s->m_signal_watches.clear();
        // GLib gives a signal back its default action only once its last watch
        // is finalized, after this dispatch; the way out may take longer.
        for (int each : exit_signals) std::signal(each, SIG_DFL);
        RunEvent ev{RunEventKind::exit_requested};
        ev.prevent_exit = [] {};  // a signal is not the page's to refuse
        if (s->m_run_handler) s->m_run_handler(*s, ev);
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }

    static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
        Window* w = static_cast<Window*>(data);
        if (w->close_listeners > 0) {
            // The page decides: it calls plugin:window|destroy when it may close.
            w->shell->emit_to(*w, close_requested_event, Json::object());
            return TRUE;
        }
        return FALSE;
    }

    static void on_destroy(GtkWidget*, gpointer data) {
        Window* w = static_cast<Window*>(data);
        Shell* s = w->shell;
        std::string label = w->label;
        // The record goes once GTK is done with this emission.
        auto node = s->m_windows.extract(label);
        post_to_main([held = std::shared_ptr<Window>(std::move(node.mapped()))] {});
        if (s->m_windows.empty()) s->request_exit();
    }

    // Navigation ----------------------------------------------------------
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data) {
        Window* w = static_cast<Window*>(data);
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
            return FALSE;
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_url(uri)) return FALSE;
        // Frames of the application may hold about:blank and srcdoc documents.
        std::string_view u = uri ? uri : "";
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (u == "about:blank" || u == "about:srcdoc") &&
            shows_app(*w))
            return FALSE;
        webkit_policy_decision_ignore(decision);
        // A link the user followed leaves for the system handler, within the
        // opener's scope; anything else is simply refused.
        if (webkit_navigation_action_is_user_gesture(action) && uri &&
            check_url_scope(w->shell->m_ctx.capability, uri).ok())
            g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
        return TRUE;
    }

    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent ev, gpointer data) {
        Window* w = static_cast<Window*>(data);
        if (ev == WEBKIT_LOAD_FINISHED) reveal(*w);
        // The main frame shows the application document and nothing else:
        // not about:blank or srcdoc, not our origin's other pages (frames may
        // hold those). The policy cannot tell frames apart, so the main frame
        // is held here: a load that starts elsewhere is stopped (the page
        // stays), and one that got as far as committing is replaced by the
        // application again.
        if ((ev == WEBKIT_LOAD_STARTED || ev == WEBKIT_LOAD_COMMITTED) && !shows_app(*w)) {
            if (ev == WEBKIT_LOAD_STARTED) {
                webkit_web_view_stop_loading(view);
            } else {
                webkit_web_view_load_uri(view, page_url(w->page).c_str());
            }
            return;
        }
        if (ev == WEBKIT_LOAD_COMMITTED) {
            ++w->page_serial;
            w->close_listeners = 0;
        }
    }

    // Assets --------------------------------------------------------------
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
        Shell* s = static_cast<Shell*>(data);
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        if (!is_own_url(uri)) {
            GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown origin: %s", uri ? uri : "");
            webkit_uri_scheme_request_finish_error(request, err);
            g_error_free(err);
            return;
        }
        std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
        // The page and its entry script and style are small enough to answer
        // at once, without a hop to the pool and back (it stands between the
        // view and its first script); larger modules decompress off the main thread.
        if (served_size(*s->m_ctx.assets, path) <= inline_asset_limit) {
            auto served = serve_asset(*s->m_ctx.assets, path, s->m_csp);
            finish_request(request, served);
            return;
        }
        g_object_ref(request);
        blocking_pool().submit([s, request, path = std::move(path)] {
            auto served = std::make_shared<Result<ServedAsset>>(serve_asset(*s->m_ctx.assets, path, s->m_csp));
            post_to_main([request, served] {
                finish_request(request, *served);
                g_object_unref(request);
            });
        });
    }

    // About a millisecond of brotli on the main thread.
    static constexpr std::size_t inline_asset_limit = 512 * 1024;

    static void finish_request(WebKitURISchemeRequest* request, Result<ServedAsset>& served) {
        if (!served) {
            GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().text.c_str());
            webkit_uri_scheme_request_finish_error(request, err);
            g_error_free(err);
            return;
        }
        auto* bytes = new std::string(std::move(served->bytes));
        GBytes* gb = g_bytes_new_with_free_func(bytes->data(), bytes->size(),
                                                [](gpointer p) { delete static_cast<std::string*>(p); }, bytes);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(gb);
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(gb)));
        webkit_uri_scheme_response_set_status(response, 200, nullptr);
        webkit_uri_scheme_response_set_content_type(response, served->mime.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Type", served->mime.c_str());
        if (served->csp) soup_message_headers_append(headers, "Content-Security-Policy", served->csp->c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers);
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(gb);
    }

    // Bridge --------------------------------------------------------------
    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                      gpointer data) {
        Window* w = static_cast<Window*>(data);
        reveal(*w);
        auto pending = std::make_shared<PendingReply>(reply);
        // Only a view showing the application document may talk to us; any
        // other page learns nothing from the answer.
        if (!jsc_value_is_string(value) || !shows_app(*w)) {
            pending->answer_nothing();
            return TRUE;
        }
        gchar* text = jsc_value_to_string(value);
        std::string message(text ? text : "");
        g_free(text);
        w->shell->on_message(*w, std::move(message), std::move(pending));
        return TRUE;
    }

    Reply reply_for(std::shared_ptr<PendingReply> pending, std::uint64_t id, std::string command = {}) {
        return Reply([this, pending = std::move(pending), id, command = std::move(command)](bool ok, const Json& value) {
            // The text is made on the answering thread; only the hand-over is the main thread's.
            auto answer = [this, pending, command, text = reply_text(id, ok, value)] {
                flush_events(EventSend::now);
                pending->answer(text);
                if (!m_first_answered) {
                    m_first_answered = true;
                    if (m_trace_startup) {
                        // The start-up benchmark's finish line (bench/startup).
                        std::fprintf(stderr, "[shell] first command answered: %s\n", command.c_str());
                        std::fflush(stderr);
                    }
                    if (m_after_first_answer)
                        post_to_main([this, step = std::move(m_after_first_answer)] {
                            if (auto app = handle()) step(*app);
                        });
                }
            };
            if (on_main_thread()) answer();
            else post_to_main(std::move(answer));
        });
    }

    // A large message is parsed on the blocking pool, so that a page (or what
    // it relays from a remote device) cannot hold the window with it; the
    // messages behind it wait, so calls still run in the order they came.
    using ParsedMessage = std::variant<BridgeMessage, BridgeParseError>;
    static constexpr std::size_t k_parse_off_main_bytes = 64 * 1024;
    struct WaitingMessage {
        std::string label;
        std::shared_ptr<PendingReply> pending;  // released on the main thread only
        std::shared_ptr<std::optional<ParsedMessage>> parsed;
    };
    std::deque<WaitingMessage> m_waiting_messages;

    void on_message(Window& w, std::string text, std::shared_ptr<PendingReply> pending) {
        bool large = text.size() >= k_parse_off_main_bytes;
        if (!large && m_waiting_messages.empty()) return run_message(w, parse_bridge_message(text), std::move(pending));
        auto parsed = std::make_shared<std::optional<ParsedMessage>>();
        m_waiting_messages.push_back({w.label, std::move(pending), parsed});
        if (!large) {
            *parsed = parse_bridge_message(text);
            return;
        }
        blocking_pool().submit([this, parsed, text = std::move(text)] {
            auto result = parse_bridge_message(text);
            post_to_main([this, parsed, result = std::move(result)]() mutable {
                *parsed = std::move(result);
                run_waiting_messages();
            });
        });
    }

    void run_waiting_messages() {
        while (!m_waiting_messages.empty() && m_waiting_messages.front().parsed->has_value()) {
            WaitingMessage m = std::move(m_waiting_messages.front());
            m_waiting_messages.pop_front();
            Window* w = find_window(m.label);
            if (!w) {
                m.pending->answer_nothing();
                continue;
            }
            run_message(*w, std::move(**m.parsed), std::move(m.pending));
        }
    }

    void run_message(Window& w, ParsedMessage parsed, std::shared_ptr<PendingReply> pending) {
        if (auto* err = std::get_if<BridgeParseError>(&parsed)) {
            if (err->id) reply_for(std::move(pending), err->id).reject(err->text);
            else pending->answer_nothing();
            return;
        }
        auto& message = std::get<BridgeMessage>(parsed);
        if (auto* c = std::get_if<BridgeCloseListeners>(&message)) {
            w.close_listeners = c->count;
            pending->answer_nothing();
            return;
        }
        auto& inv = std::get<BridgeInvoke>(message);
        Reply reply = reply_for(std::move(pending), inv.id, inv.command);
        if (m_bench_hooks && inv.command == bench_emit_command) return bench_emit(inv.args, std::move(reply));
        if (m_bench_hooks && inv.command == bench_counts_command) return reply.resolve(bench_counts());
        if (m_bench_hooks) ++m_bench_commands[inv.command];
        if (is_facility_call(inv.command)) {
            run_facility(w, inv, std::move(reply));
            return;
        }
        Call call{inv.command, std::move(inv.args), false, handle(), std::move(reply)};
        if (m_handler) m_handler(std::move(call));
    }

    // bench/ipc's flood: `count` events "bench://event" {"seq": n} emitted from a
    // runtime thread, answered once all are queued. Exists only in an
    // automation start with KD_IPC_BENCH set.
    static constexpr std::string_view bench_emit_command = "kd-bench:emit_events";
    void bench_emit(const Json& args, Reply reply) {
        auto count = args.value("count", 0);
        blocking_pool().submit([this, count, reply = std::make_shared<Reply>(std::move(reply))] {
            for (int i = 0; i < count; ++i) {
                Json payload = Json::object();
                payload["seq"] = i;
                emit_event("bench://event", payload);
            }
            reply->resolve(count);
        });
    }

    // bench/idle's count of what crossed the bridge: the commands the page
    // called and the events sent to it, by name, since the last count.
    // Exists only in an automation start with KD_IPC_BENCH set.
    static constexpr std::string_view bench_counts_command = "kd-bench:counts";
    void bench_count_event(std::string_view name) {
        std::lock_guard lock(m_events_mutex);
        ++m_bench_events[std::string(name)];
    }
    Json bench_counts() {
        Json out = Json::object();
        out["commands"] = std::exchange(m_bench_commands, {});
        std::lock_guard lock(m_events_mutex);
        out["events"] = std::exchange(m_bench_events, {});
        return out;
    }

    void run_facility(Window& w, const BridgeInvoke& inv, Reply reply) {
        auto allowed = check_facility(m_ctx.capability, inv.command, w.label, shows_app(w));
        if (!allowed) return reply.reject(allowed.error().text);
        const std::string& op = inv.command;
        FacilityArgs args{op, inv.args};
        if (op == "plugin:app|version") return reply.resolve(m_ctx.config.version);
        if (op == "plugin:path|home_dir") {
            auto home = profile_dir();
            if (!home) return reply.reject("unknown home folder");
            return reply.resolve(*home);
        }
        if (op == "plugin:dialog|open") return open_dialog(GTK_WINDOW(w.window), args, std::move(reply));
        if (op == "plugin:dialog|save") return save_dialog(GTK_WINDOW(w.window), args, std::move(reply));
        if (op == "plugin:opener|open_url") {
            auto url = args.text("url");
            if (!url) return reply.reject(url.error().text);
            auto scope = check_url_scope(m_ctx.capability, *url);
            if (!scope) return reply.reject(scope.error().text);
            return open_url_with_system(*url, std::move(reply));
        }
        if (op == "plugin:opener|reveal_item_in_dir") {
            auto paths = args.texts("paths");
            if (!paths) return reply.reject(paths.error().text);
            return reveal_in_file_manager(*paths, std::move(reply));
        }
        if (op == "plugin:webview|set_zoom") {
            auto factor = args.number("factor");
            if (!factor) return reply.reject(factor.error().text);
            if (!(*factor > 0)) return reply.reject("invalid args `factor` for command `" + op + "`: must be above 0");
            webkit_web_view_set_zoom_level(w.view, *factor);
            return reply.resolve(nullptr);
        }
        if (op == "plugin:window|destroy") {
            reply.resolve(nullptr);
            // Looked up again when the call runs: an earlier destroy may have
            // freed the window by then.
            post_to_main([this, label = w.label] {
                if (Window* win = find_window(label)) gtk_widget_destroy(win->window);
            });
            return;
        }
        if (op == "plugin:window|start_dragging") {
            GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(w.window));
            GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
            if (!pointer) return reply.reject("no pointer to drag with");
            gint x = 0, y = 0;
            gdk_device_get_position(pointer, nullptr, &x, &y);
            gtk_window_begin_move_drag(GTK_WINDOW(w.window), GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
            return reply.resolve(nullptr);
        }
        if (op == "plugin:window|toggle_maximize") {
            GtkWindow* gw = GTK_WINDOW(w.window);
            if (gtk_window_is_maximized(gw)) gtk_window_unmaximize(gw);
            else gtk_window_maximize(gw);
            return reply.resolve(nullptr);
        }
        reply.reject(op + " not allowed");
    }

    // Native file drops -----------------------------------------------------
    static bool outside_file_drag(GdkDragContext* ctx) {
        if (gtk_drag_get_source_widget(ctx)) return false;  // a drag inside our own page
        GdkAtom uris = gdk_atom_intern_static_string("text/uri-list");
        for (GList* l = gdk_drag_context_list_targets(ctx); l; l = l->next)
            if (GDK_POINTER_TO_ATOM(l->data) == uris) return true;
        return false;
    }

    static gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* ctx, gint x, gint y, guint time, gpointer data) {
        Window* w = static_cast<Window*>(data);
        if (!outside_file_drag(ctx)) return FALSE;
        w->drop.x = x;
        w->drop.y = y;
        if (!w->drop.active) {
            w->drop = DropState{true, false, false, {}, x, y};
            gtk_drag_get_data(widget, ctx, gdk_atom_intern_static_string("text/uri-list"), time);
        } else if (w->drop.have_paths) {
            w->shell->emit_to(*w, "window://drag_over", drop_payload(w->drop, true));
        }
        gdk_drag_status(ctx, GDK_ACTION_COPY, time);
        return TRUE;
    }

    static void on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer data) {
        Window* w = static_cast<Window*>(data);
        if (!w->drop.active) return;
        g_signal_stop_emission_by_name(widget, "drag-leave");
        // GTK sends a leave just before a drop: wait for the loop to tell.
        std::string label = w->label;
        Shell* s = w->shell;
        post_to_main([s, label] {
            Window* win = s->find_window(label);
            if (!win || !win->drop.active || win->drop.dropping) return;
            s->emit_to(*win, "window://drag_leave", drop_payload(win->drop, false));
            win->drop = DropState{};
        });
    }

    static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* ctx, gint x, gint y, guint time, gpointer data) {
        Window* w = static_cast<Window*>(data);
        if (!outside_file_drag(ctx)) return FALSE;
        w->drop.active = true;
        w->drop.dropping = true;
        w->drop.x = x;
        w->drop.y = y;
        gtk_drag_get_data(widget, ctx, gdk_atom_intern_static_string("text/uri-list"), time);
        return TRUE;
    }

    static void on_drag_data_received(GtkWidget* widget, GdkDragContext* ctx, gint, gint, GtkSelectionData* sel, guint,
                                      guint time, gpointer data) {
        Window* w = static_cast<Window*>(data);
        if (!w->drop.active) return;
        g_signal_stop_emission_by_name(widget, "drag-data-received");
        std::vector<std::string> paths;
        if (gchar** uris = gtk_selection_data_get_uris(sel)) {
            for (gchar** u = uris; *u; ++u)
                if (gchar* file = g_filename_from_uri(*u, nullptr, nullptr)) {
                    paths.emplace_back(file);
                    g_free(file);
                }
            g_strfreev(uris);
        }
        w->drop.paths = std::move(paths);
        w->drop.have_paths = true;
        if (w->drop.dropping) {
            w->shell->emit_to(*w, "window://drag_drop", drop_payload(w->drop, true));
            gtk_drag_finish(ctx, TRUE, FALSE, time);
            w->drop = DropState{};
        } else {
            w->shell->emit_to(*w, "window://drag_enter", drop_payload(w->drop, true));
        }
    }

    // Automation ------------------------------------------------------------
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, "kelvra-dunvik");
        webkit_application_info_set_version(info, 1, 3, 2);
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view", G_CALLBACK(&Shell::on_automation_create_view), data);
    }

    static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
        Shell* s = static_cast<Shell*>(data);
        // The driver drives the main window (it starts with the configured page).
        if (Window* w = s->find_window("main")) return w->view;
        if (s->m_windows.empty()) return nullptr;
        return s->m_windows.begin()->second->view;
    }

    AppContext m_ctx;
    std::unique_ptr<ManagedStates> m_states;
    CommandHandler m_handler;
    ShellOptions m_options;
    std::string m_csp;
    std::weak_ptr<Shell> m_self;
    RunEventHandler m_run_handler;
    std::vector<guint> m_signal_watches;
    int m_exit_signal = 0;
    WebKitWebContext* m_context = nullptr;
    std::map<std::string, std::unique_ptr<Window>> m_windows;
    bool m_trace_startup = std::getenv("KD_STARTUP_TRACE") != nullptr;
    bool m_bench_hooks = m_options.automation && std::getenv("KD_IPC_BENCH") != nullptr;
    std::map<std::string, int> m_bench_commands;  // main thread
    std::mutex m_events_mutex;
    std::map<std::string, int> m_bench_events;  // under m_events_mutex
    std::vector<QueuedEvent> m_events;
    bool m_flush_posted = false;
    std::uint64_t m_next_window_id = 1;
    guint m_delivery_timer = 0;
    bool m_first_answered = false;
    SetupStep m_after_first_answer;
};

class ShellApp final : public App {
public:
    explicit ShellApp(std::shared_ptr<Shell> s) : m_shell(std::move(s)) {}
    AppHandlePtr handle() override { return m_shell; }
    [[noreturn]] void run(RunEventHandler handler) override { m_shell->run(std::move(handler)); }

private:
    std::shared_ptr<Shell> m_shell;
};

}  // namespace

struct Builder::Impl {
    ShellOptions options;
    std::vector<Facility> facilities;
    std::unique_ptr<ManagedStates> states;
    CommandHandler handler;
    SetupStep setup;
    SetupStep after_first_answer;
};

Builder::Builder(ShellOptions options) : m(std::make_unique<Impl>()) { m->options = options; }
Builder::~Builder() = default;

Builder& Builder::facility(Facility f) {
    m->facilities.push_back(f);
    return *this;
}

Builder& Builder::manage(std::unique_ptr<ManagedStates> states) {
    if (m->states) {
        std::fprintf(stderr, "kelvra-dunvik: a managed state was registered twice\n");
        std::abort();
    }
    m->states = std::move(states);
    return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
    m->handler = std::move(handler);
    return *this;
}

Builder& Builder::setup(SetupStep step) {
    m->setup = std::move(step);
    return *this;
}

Builder& Builder::after_first_answer(SetupStep step) {
    m->after_first_answer = std::move(step);
    return *this;
}

Result<std::unique_ptr<App>> Builder::build(AppContext context) {
    if (!m->states) m->states = std::make_unique<ManagedStates>();
    if (!context.assets) return Error("no front-end assets");
    // With OpenGL emulated on the processor (no GPU render node), Skia's GPU
    // painting only adds shader compiles by LLVM: under Xvfb they held the
    // first screen back by a second. Layers are still composited; only their
    // contents are painted on the processor. The web process inherits it; a
    // value the user set is kept. Set before GTK starts any thread.
    if (!has_gpu_render_node()) g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
    g_set_prgname("kelvra-dunvik");
    g_set_application_name(context.config.product_name.c_str());
    if (!gtk_init_check(nullptr, nullptr)) return Error("cannot open a display");
    auto shell = std::make_shared<Shell>(std::move(context), std::move(m->states), std::move(m->handler), m->options,
                                         std::move(m->after_first_answer));
    shell->set_self(shell);
    KD_TRY_VOID(shell->init_web());
    // The set-up step runs before the first window exists.
    if (m->setup) m->setup(*shell);
    shell->create_configured_windows();
    return std::unique_ptr<App>(std::make_unique<ShellApp>(shell));
}

}  // namespace kd::shell
