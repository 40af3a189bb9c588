// paint_bench APP FLOOR [RUNS]: how long a user waits for the first real
// screen. Starts the program RUNS times (after one warm-up) and watches the
// X screen until the screen's primary button has been painted: the sign-in
// screen with a fresh HOME, and the shell's Home tab with a HOME that holds a
// stored session. The floor is FLOOR, a bare WebKitGTK window showing one
// button of the same colour, timed the same way, with its default rendering
// and with the processor rendering the shell picks where there is no GPU
// render node (the floor for that choice). Needs a display.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "auth/accounts.h"
#include "platform/gpu.h"
#include "platform/process.h"

namespace {

using Clock = std::chrono::steady_clock;

// The design system's primary colour (--color-primary, #2d63d8): the boot
// screen shows it only in its logo's thin strokes, the sign-in and Home
// screens in a filled button.
constexpr int primary_r = 0x2d, primary_g = 0x63, primary_b = 0xd8;
constexpr long painted_pixels = 2000;

long primary_pixels(Display* d) {
    Window root = DefaultRootWindow(d);
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, root, &a)) return 0;
    XImage* img = XGetImage(d, root, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
    if (!img) return 0;
    long n = 0;
    for (int y = 0; y < img->height; y += 2)
        for (int x = 0; x < img->width; x += 2) {
            unsigned long p = XGetPixel(img, x, y);
            int r = static_cast<int>((p >> 16) & 0xff), g = static_cast<int>((p >> 8) & 0xff), b = static_cast<int>(p & 0xff);
            if (std::abs(r - primary_r) <= 6 && std::abs(g - primary_g) <= 6 && std::abs(b - primary_b) <= 6) ++n;
        }
    XDestroyImage(img);
    return n * 4;  // every other pixel in both directions
}

void set_home_env(kd::ProcessCommand& cmd, const std::string& home) {
    cmd.set_env("HOME", home).set_env("XDG_CONFIG_HOME", home + "/.config");
    cmd.set_env("XDG_DATA_HOME", home + "/.local/share").set_env("XDG_CACHE_HOME", home + "/.cache");
    // Background refreshes of the shell go to a closed loopback port: no network.
    cmd.set_env("KIRO_API_BASE_URL", "http://127.0.0.1:9");
}

// Milliseconds from the start of the program until the button is on screen; <0 on failure.
double time_to_paint(Display* d, const std::string& program, const std::string& home,
                     const std::vector<std::string>& args = {}) {
    kd::ProcessCommand cmd;
    cmd.program = program;
    cmd.args = args;
    set_home_env(cmd, home);
    cmd.in = kd::Stdio::null;
    cmd.out = kd::Stdio::null;
    cmd.err = kd::Stdio::null;
    auto t0 = Clock::now();
    auto child = kd::Child::spawn(cmd);
    if (!child) {
        std::fprintf(stderr, "cannot start %s: %s\n", program.c_str(), child.error().text.c_str());
        return -1;
    }
    double ms = -1;
    while (Clock::now() - t0 < std::chrono::seconds(30)) {
        if (primary_pixels(d) >= painted_pixels) {
            ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    child->kill_group();
    (void)child->wait();
    // Let the window go before the next start looks at the screen.
    for (int i = 0; i < 200 && primary_pixels(d) >= painted_pixels; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return ms;
}

std::string make_home(const char* label) {
    std::string tmpl = std::string("/tmp/kd-paint-bench-") + label + "-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) return {};
    std::string home = buf.data();
    for (const char* dir : {"/.config", "/.local", "/.local/share", "/.cache"}) mkdir((home + dir).c_str(), 0755);
    return home;
}

// A HOME in which a session is stored, as a sign-in leaves it.
bool store_session(const std::string& home) {
    std::string saved = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", home.c_str(), 1);
    kd::Creds creds;
    creds.account = kd::StoredAccount{"bench@kelvra.test", "ksk_bench", "dvk_bench", std::string("pt_bench")};
    creds.active_target = kd::Target::local();
    auto r = kd::save_creds(creds);
    setenv("HOME", saved.c_str(), 1);
    if (!r) std::fprintf(stderr, "cannot store a session: %s\n", r.error().text.c_str());
    return static_cast<bool>(r);
}

struct Figures {
    double median = 0, min = 0, max = 0;
    bool ok = false;
};

Figures measure(Display* d, const std::string& program, const std::string& home, int runs, const char* what,
                const std::vector<std::string>& args = {}) {
    Figures f;
    if (time_to_paint(d, program, home, args) < 0) {  // warm-up: page cache, WebKit's first-run folders
        std::fprintf(stderr, "%s: nothing painted within 30 s\n", what);
        return f;
    }
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        double t = time_to_paint(d, program, home, args);
        if (t < 0) {
            std::fprintf(stderr, "%s: run %d painted nothing within 30 s\n", what, i + 1);
            return f;
        }
        ms.push_back(t);
    }
    std::sort(ms.begin(), ms.end());
    f.median = ms.size() % 2 ? ms[ms.size() / 2] : (ms[ms.size() / 2 - 1] + ms[ms.size() / 2]) / 2;
    f.min = ms.front();
    f.max = ms.back();
    f.ok = true;
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: paint_bench APP FLOOR [RUNS]\n");
        return 2;
    }
    std::string app = argv[1], floor = argv[2];
    int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 10;
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "no X display\n");
        return 2;
    }
    std::string fresh = make_home("fresh"), stored = make_home("stored"), bare = make_home("floor");
    if (fresh.empty() || stored.empty() || bare.empty() || !store_session(stored)) return 1;

    const bool gpu = kd::has_gpu_render_node();
    Figures base = measure(d, floor, bare, runs, "bare web view");
    Figures cpu = gpu ? Figures{} : measure(d, floor, bare, runs, "bare web view painting on the processor", {"--cpu"});
    Figures signin = measure(d, app, fresh, runs, "sign-in screen");
    Figures shell = measure(d, app, stored, runs, "shell after a stored session");
    XCloseDisplay(d);
    for (const auto& h : {fresh, stored, bare}) {
        std::string rm = "rm -rf '" + h + "'";
        if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", h.c_str());
    }
    if (!base.ok || !signin.ok || !shell.ok || (!gpu && !cpu.ok)) return 1;
    auto line = [&](const char* what, const Figures& f) {
        std::printf("%-44s median %7.1f ms (min %.1f, max %.1f); %.2f x the bare web view", what, f.median, f.min, f.max,
                    f.median / base.median);
        if (!gpu) std::printf(", %.2f x it painting on the processor", f.median / cpu.median);
        std::printf("\n");
    };
    std::printf("\nstart to first paint of a button, over %d runs:\n", runs);
    std::printf("%-44s median %7.1f ms (min %.1f, max %.1f)\n", "bare web view (the floor)", base.median, base.min, base.max);
    if (!gpu) {
        std::printf("%-44s median %7.1f ms (min %.1f, max %.1f)\n", "bare web view painting on the processor", cpu.median,
                    cpu.min, cpu.max);
        std::printf("  (no GPU render node here: the shell paints on the processor, as this second floor does)\n");
    }
    line("sign-in screen (no session)", signin);
    line("shell with its Home tab (stored session)", shell);
    return 0;
}
