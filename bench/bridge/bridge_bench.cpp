// Times MCP stdio proxies doing what an agent's session start does: start the
// process, initialize, tools/list, one tools/call, close. Each command runs
// `rounds` times, in turn with the others, against the same upstream; wall
// time is spawn to exit, peak memory the process's maximum resident set.
// Then the cache-hit case of the first command, and of each --hit command:
// start to tools/list answer.
//
//   bridge_bench ROUNDS -- TOOL CMD... [-- TOOL CMD...] [--hit CMD...]
// TOOL is the name under which that command offers the upstream's tool.
// The environment is passed on unchanged (services, key, cache, CA).
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// `in` is the write end of the child's standard input and `out` the read end of its output. `buf`
// keeps what was read past the last line examined, so a reply that arrived together with an
// earlier one is still there for the next await_id.
struct Proc {
    pid_t pid = -1;
    int in = -1, out = -1;
    std::string buf;
};

Proc start(const std::vector<std::string>& cmd) {
    int inp[2], outp[2];
    if (::pipe(inp) != 0 || ::pipe(outp) != 0) std::exit(2);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, inp[0], 0);
    posix_spawn_file_actions_adddup2(&fa, outp[1], 1);
    // The child's log output is discarded, so it neither mixes with the results nor fills a pipe
    // that nobody reads.
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // The child must not keep our write end: with a copy of it open, closing `p.in` in finish
    // would never show up as end of input.
    posix_spawn_file_actions_addclose(&fa, inp[1]);
    posix_spawn_file_actions_addclose(&fa, outp[0]);
    std::vector<char*> argv;
    for (auto& a : cmd) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    Proc p;
    // Looks a name without a slash up in PATH, which is how plain `true` works below. It returns
    // an error number, not -1, so any nonzero value is a failure.
    if (posix_spawnp(&p.pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", argv[0]);
        std::exit(2);
    }
    posix_spawn_file_actions_destroy(&fa);
    ::close(inp[0]);
    ::close(outp[1]);
    // Only our two ends remain open here. With the child's write end closed in this process, its
    // exit can be seen as end of output in await_id.
    p.in = inp[1];
    p.out = outp[0];
    return p;
}

void send(Proc& p, const std::string& line) {
    std::string l = line + "\n";
    // A message has to go out in a single write; a short or failed one ends the whole bench with
    // status 3.
    if (::write(p.in, l.data(), l.size()) != static_cast<ssize_t>(l.size())) std::exit(3);
}

// Waits for the reply line that carries `"id":N`.
bool await_id(Proc& p, int id, int timeout_ms = 60000) {
    // The comma keeps id 1 from matching 10 or 12. The match is textual, so it expects a reply
    // without spaces around the colon and with another member after the id.
    std::string want = "\"id\":" + std::to_string(id) + ",";
    auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Buffered lines are examined before polling, since the wanted reply may already be here
        // and the child may then send nothing more. Lines that do not match are dropped.
        for (auto nl = p.buf.find('\n'); nl != std::string::npos; nl = p.buf.find('\n')) {
            std::string line = p.buf.substr(0, nl);
            p.buf.erase(0, nl + 1);
            // A line with a method is a request or notification from the child, and a request may
            // use the same id number as ours.
            if (line.find(want) != std::string::npos && line.find("\"method\"") == std::string::npos) return true;
        }
        // Recomputed on each pass, so other traffic from the child cannot stretch the total wait
        // beyond `timeout_ms`.
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
        if (left <= 0) return false;
        pollfd pf{p.out, POLLIN, 0};
        // Zero is the timeout and a negative value an error; both count as no reply.
        if (::poll(&pf, 1, left) <= 0) return false;
        char b[65536];
        ssize_t n = ::read(p.out, b, sizeof b);
        if (n <= 0) return false;
        p.buf.append(b, static_cast<std::size_t>(n));
    }
}

struct Outcome {
    double wall_ms = 0;
    long peak_kib = 0;
    bool ok = false;
};

// Closes the child's input as the sign to end, then reaps it. wait4 reports the resource use of
// this one child, where getrusage would give the maximum over all children so far. The poll sleeps
// 500 microseconds between tries, so wall time is only about that fine.
Outcome finish(Proc& p, Clock::time_point t0, bool ok) {
    ::close(p.in);
    rusage ru{};
    int st = 0;
    // A proxy that lingers after its input closes is ended; that time counts.
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (::wait4(p.pid, &st, WNOHANG, &ru) == 0) {
        if (Clock::now() > deadline) {
            ::kill(p.pid, SIGKILL);
            ::wait4(p.pid, &st, 0, &ru);
            // The blocking wait4 above has already reaped the killed child and filled `ru`.
            break;
        }
        ::usleep(500);
    }
    ::close(p.out);
    Outcome o;
    o.wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    // Linux reports the maximum resident set in KiB; main divides by 1024 to print MiB.
    o.peak_kib = ru.ru_maxrss;
    // Passes the caller's verdict on the replies through; the exit status in `st` does not affect
    // it.
    o.ok = ok;
    return o;
}

const char* init_line =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})";
const char* initialized_line = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
const char* list_line = R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}})";

Outcome session(const std::vector<std::string>& cmd, const std::string& tool) {
    auto t0 = Clock::now();
    Proc p = start(cmd);
    send(p, init_line);
    bool ok = await_id(p, 1);
    send(p, initialized_line);
    send(p, list_line);
    // After a failed step the && skips the later waits, so a broken proxy costs one timeout of 60
    // s and not three.
    ok = ok && await_id(p, 2);
    // The tool name is pasted into the JSON text as given, so it must be one that needs no
    // escaping.
    send(p, R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":")" + tool +
                R"(","arguments":{"text":"bench"}}})");
    ok = ok && await_id(p, 3);
    return finish(p, t0, ok);
}

// Sorts its own copy and takes the upper middle for an even count: {1, 2, 3, 4} gives 3. Empty
// input gives 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: bridge_bench ROUNDS -- TOOL CMD... [-- TOOL CMD...]\n");
        return 2;
    }
    int rounds = std::atoi(argv[1]);
    std::vector<std::vector<std::string>> cmds, hit_only;
    std::vector<std::string> tools;
    // The command now being collected. It points at the newest element of one of the two lists and
    // is set anew at each marker, so growth of a list never leaves it stale.
    std::vector<std::string>* into = nullptr;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) {
            into = &cmds.emplace_back();
            // Takes the argument after the marker as the tool name, which keeps tools[c] in step
            // with cmds[c]. For `5 -- echo /bin/a x --hit b`, cmds holds {/bin/a, x}, tools holds
            // echo and hit_only holds {b}.
            if (++i < argc) tools.push_back(argv[i]);
        } else if (std::strcmp(argv[i], "--hit") == 0) {
            into = &hit_only.emplace_back();
        } else if (into) {
            into->push_back(argv[i]);
        }
    }
    std::vector<std::vector<Outcome>> runs(cmds.size());
    // The results are dropped, so first-run costs such as loading the program from disk stay out
    // of the figures.
    for (std::size_t c = 0; c < cmds.size(); ++c) (void)session(cmds[c], tools[c]);  // warm-up
    // Rounds are the outer loop, so a change in machine load during the run falls on all commands
    // rather than on one.
    for (int r = 0; r < rounds; ++r)
        for (std::size_t c = 0; c < cmds.size(); ++c) runs[c].push_back(session(cmds[c], tools[c]));

    std::vector<double> walls, peaks;
    for (std::size_t c = 0; c < cmds.size(); ++c) {
        double total = 0;
        long peak = 0;
        int failed = 0;
        std::vector<double> each;
        for (auto& o : runs[c]) {
            total += o.wall_ms;
            each.push_back(o.wall_ms);
            peak = std::max(peak, o.peak_kib);
            // A failed session still counts in the total, the median and the peak, so the other
            // figures should be read together with this number.
            failed += !o.ok;
        }
        walls.push_back(total);
        peaks.push_back(static_cast<double>(peak));
        // A name without a slash gives npos, and npos + 1 wraps to 0, so it is printed whole.
        std::printf("%-14s %d sessions: wall %.1f ms total, %.2f ms median, peak RSS %.1f MiB, failed %d\n",
                    cmds[c][0].substr(cmds[c][0].find_last_of('/') + 1).c_str(), rounds, total, median(each),
                    peak / 1024.0, failed);
    }
    for (std::size_t c = 1; c < cmds.size(); ++c) {
        // Below 1 the first command is the cheaper one: 200 ms against 1000 ms prints 0.200.
        std::printf("ratio first/%zu: wall %.3f (target <= 0.2), peak memory %.3f (target <= 0.2)\n", c + 1,
                    walls[0] / walls[c], peaks[0] / peaks[c]);
    }

    // Cache-hit tools/list of the first command and the --hit ones: start to
    // answer, the commands in turn.
    std::vector<std::vector<std::string>> hit_cmds{cmds[0]};
    hit_cmds.insert(hit_cmds.end(), hit_only.begin(), hit_only.end());
    std::vector<std::vector<double>> hits(hit_cmds.size());
    // At least 20 runs, so a small ROUNDS still gives a usable median.
    for (int r = 0; r < std::max(rounds, 20); ++r) {
        for (std::size_t c = 0; c < hit_cmds.size(); ++c) {
            auto t0 = Clock::now();
            Proc p = start(hit_cmds[c]);
            send(p, init_line);
            // Sent without waiting for the initialize reply. await_id(p, 2) reads past that reply,
            // and the time covers start to list answer with no extra round trip.
            send(p, initialized_line);
            send(p, list_line);
            bool ok = await_id(p, 2);
            // Taken before finish, so the proxy's shutdown is not part of the answer time.
            double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            (void)finish(p, t0, ok);
            // Only answered runs are kept, which is why a command can end up with an empty list
            // below.
            if (ok) hits[c].push_back(ms);
        }
    }
    // What merely starting a process costs on this machine right now, so a
    // loaded machine shows as such.
    std::vector<double> base;
    for (int r = 0; r < std::max(rounds, 20); ++r) {
        auto t0 = Clock::now();
        // `true` speaks no protocol; finish only closes its input and waits. This baseline
        // includes the exit and finish's polling, unlike the cache-hit times.
        Proc p = start({"true"});
        (void)finish(p, t0, true);
        base.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::printf("baseline, start and exit of `true`: median %.2f ms\n", median(base));
    for (std::size_t c = 0; c < hit_cmds.size(); ++c) {
        auto& h = hits[c];
        // Sorted in place so that h.back() is the maximum.
        std::sort(h.begin(), h.end());
        std::string name;
        // Cuts each argument to the part after its last slash: `/opt/x/tool --stdio` becomes `tool
        // --stdio`.
        for (const auto& a : hit_cmds[c]) name += (name.empty() ? "" : " ") + a.substr(a.rfind('/') + 1);
        if (h.empty()) {
            std::printf("cache-hit tools/list through %s: no answer\n", name.c_str());
            continue;
        }
        std::printf("cache-hit tools/list through %s, start to answer: median %.2f ms, max %.2f ms over %zu runs "
                    "(target < 10 ms): %s\n",
                    name.c_str(), median(h), h.back(), h.size(), median(h) < 10 ? "met" : "missed");
    }
    return 0;
}
