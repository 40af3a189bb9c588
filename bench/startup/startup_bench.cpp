// startup_bench APP [RUNS] [FLOOR]: starts the real program RUNS times (after one
// warm-up start) with one throw-away HOME and measures, per start, the time from
// starting the process until the front end has booted and its first command has
// been answered (the shell's trace line with KD_STARTUP_TRACE set), and the
// native process's peak memory, with WebKit's web and network processes
// reported apart. With FLOOR (bench/floor's bare_webview: a bare WebKitGTK
// window to its first script message), the floor's starts alternate with ours
// and the ratios are printed. Needs a display (bench/startup/run provides Xvfb).
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double target_ms = 400;
constexpr double target_native_mb = 60;
constexpr double target_ratio = 1.05;

// One field of /proc/PID/status in MB ("VmHWM": peak resident size; "RssAnon":
// the process's own, unshared pages now); 0 when unknown.
double status_mb(int pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0) return std::strtod(line.c_str() + field.size() + 1, nullptr) / 1024.0;
    return 0;
}
double peak_mb(int pid) { return status_mb(pid, "VmHWM"); }

std::string comm_of(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string s;
    std::getline(in, s);
    return s;
}

int parent_of(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = all.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(all.substr(close + 2));
    std::string state;
    int ppid = -1;
    rest >> state >> ppid;
    return ppid;
}

std::vector<int> children_of(int pid) {
    std::vector<int> out;
    DIR* d = opendir("/proc");
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        int p = std::atoi(e->d_name);
        if (p > 0 && parent_of(p) == pid) out.push_back(p);
    }
    closedir(d);
    return out;
}

struct Sample {
    double ms = 0;
    double native_mb = 0, native_anon_mb = 0, web_mb = 0, network_mb = 0;
    // Shared memory at that moment: the window's painting buffers (X and
    // WebKit's), there once the view has painted, whichever came first.
    double native_shmem_mb = 0;
    double settled_mb = 0;  // the native peak one second later, once both have painted
    bool ok = false;
};

Sample one_start(const std::string& app, const std::string& home) {
    kd::ProcessCommand cmd;
    cmd.program = app;
    cmd.set_env("HOME", home).set_env("XDG_CONFIG_HOME", home + "/.config");
    cmd.set_env("XDG_DATA_HOME", home + "/.local/share").set_env("XDG_CACHE_HOME", home + "/.cache");
    cmd.set_env("KD_STARTUP_TRACE", "1");
    cmd.in = kd::Stdio::null;
    cmd.out = kd::Stdio::null;
    cmd.err = kd::Stdio::piped;
    Sample s;
    auto t0 = Clock::now();
    auto child = kd::Child::spawn(cmd);
    if (!child) {
        std::fprintf(stderr, "cannot start %s: %s\n", app.c_str(), child.error().text.c_str());
        return s;
    }
    std::string err;
    auto deadline = t0 + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
        pollfd p{child->stderr_fd(), POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[4096];
        ssize_t n = read(child->stderr_fd(), buf, sizeof buf);
        if (n <= 0) break;
        err.append(buf, static_cast<std::size_t>(n));
        // "[shell] first command answered" from us, "[bare] ..." from the floor.
        if (err.find("] first command answered") != std::string::npos) {
            s.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            s.ok = true;
            break;
        }
    }
    if (s.ok) {
        s.native_mb = peak_mb(child->pid());
        s.native_anon_mb = status_mb(child->pid(), "RssAnon");
        s.native_shmem_mb = status_mb(child->pid(), "RssShmem");
        for (int c : children_of(child->pid())) {
            std::string name = comm_of(c);
            // comm is cut at 15 characters: "WebKitWebProces", "WebKitNetworkPr".
            if (name.rfind("WebKitWebProc", 0) == 0) s.web_mb += peak_mb(c);
            else if (name.rfind("WebKitNetwork", 0) == 0) s.network_mb += peak_mb(c);
        }
    } else {
        std::fprintf(stderr, "no first command answered within 30 s; program said:\n%s\n", err.c_str());
    }
    if (s.ok) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        s.settled_mb = peak_mb(child->pid());
    }
    child->kill_group();
    (void)child->wait();
    return s;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return 0;
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: startup_bench APP [RUNS]\n");
        return 2;
    }
    std::string app = argv[1];
    int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
    std::string floor = argc > 3 ? argv[3] : "";
    char tmpl[] = "/tmp/kd-startup-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    std::string home = tmpl;
    for (const char* d : {"/.config", "/.local", "/.local/share", "/.cache"}) mkdir((home + d).c_str(), 0755);

    (void)one_start(app, home);  // warm-up: page cache, WebKit's first-run folders
    if (!floor.empty()) (void)one_start(floor, home);
    std::vector<double> ms, native, anon, web, network, floor_ms, floor_native, settled, floor_settled;
    std::vector<double> shmem, floor_shmem;
    for (int i = 0; i < runs; ++i) {
        if (!floor.empty()) {
            Sample f = one_start(floor, home);
            if (!f.ok) return 1;
            std::printf("floor  %2d: %7.1f ms  native peak %6.1f MB (own pages %5.1f MB, painting buffers %4.1f MB)\n",
                        i + 1, f.ms, f.native_mb, f.native_anon_mb, f.native_shmem_mb);
            floor_shmem.push_back(f.native_shmem_mb);
            floor_ms.push_back(f.ms);
            floor_native.push_back(f.native_mb);
            floor_settled.push_back(f.settled_mb);
        }
        Sample s = one_start(app, home);
        if (!s.ok) return 1;
        std::printf("run %2d: %7.1f ms  native peak %6.1f MB (own pages %5.1f MB, painting buffers %4.1f MB)  web %6.1f MB  "
                    "network %6.1f MB\n",
                    i + 1, s.ms, s.native_mb, s.native_anon_mb, s.native_shmem_mb, s.web_mb, s.network_mb);
        shmem.push_back(s.native_shmem_mb);
        ms.push_back(s.ms);
        native.push_back(s.native_mb);
        settled.push_back(s.settled_mb);
        anon.push_back(s.native_anon_mb);
        web.push_back(s.web_mb);
        network.push_back(s.network_mb);
    }
    double m = median(ms), n = median(native);
    std::printf("\nstart-up to first command answered: median %.1f ms over %d runs (min %.1f, max %.1f); target %.0f ms: %s\n",
                m, runs, *std::min_element(ms.begin(), ms.end()), *std::max_element(ms.begin(), ms.end()), target_ms,
                m <= target_ms ? "met" : "missed");
    std::printf("native process peak memory (peak resident size): median %.1f MB (max %.1f); target %.0f MB: %s\n", n,
                *std::max_element(native.begin(), native.end()), target_native_mb, n <= target_native_mb ? "met" : "missed");
    std::printf("  of which the process's own (anonymous) pages: median %.1f MB; the rest are shared library pages\n",
                median(anon));
    std::printf("web process peak memory: median %.1f MB; network process: median %.1f MB (reported apart)\n",
                median(web), median(network));
    if (!floor.empty()) {
        double fm = median(floor_ms), fn = median(floor_native);
        std::printf("floor (a bare WebKitGTK window to its first script message): median %.1f ms, native peak %.1f MB\n",
                    fm, fn);
        std::printf("ratio to the floor: time %.3f, native peak memory %.3f; target <= %.2f: %s\n", m / fm, n / fn,
                    target_ratio, m / fm <= target_ratio && n / fn <= target_ratio ? "met" : "missed");
        std::printf("  of the peaks, the window's painting buffers (shared memory) at that moment: ours %.1f MB, floor %.1f "
                    "MB (a side whose view has not painted yet has none)\n",
                    median(shmem), median(floor_shmem));
        std::printf("  native peak one second after the first message (both painted): ours %.1f MB, floor %.1f MB, "
                    "ratio %.3f\n",
                    median(settled), median(floor_settled), median(settled) / median(floor_settled));
    }
    std::string rm = "rm -rf '" + home + "'";
    if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", home.c_str());
    return 0;
}
