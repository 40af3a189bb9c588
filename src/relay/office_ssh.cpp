#include "relay/office_ssh.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "dunvikai_services/dunvikai_services.h"
#include "office_mcp/office_mcp.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace kd::relay {

namespace {

using namespace std::chrono_literals;

constexpr auto k_forward_wait = 30s;
// Runs its arguments in the background and ends them once its input reaches
// its end, that is once the program holding the other end is gone.
constexpr std::string_view k_lifeline = R"("$@" </dev/null & pid=$!
read -r _
kill $pid 2>/dev/null)";

std::mutex g_lock;
// Target id -> the helper's path on that host, once found current in this run.
std::map<std::string, std::string>& current_hosts() {
    static auto* m = new std::map<std::string, std::string>();
    return *m;
}

std::vector<std::string> helper_folders() {
    std::vector<std::string> out;
    if (const char* v = std::getenv("KELVRA_OFFICE_MCP_HELPER_DIR"); v && !trim(v).empty()) out.emplace_back(v);
    if (auto exe = current_exe()) out.push_back(join_path(parent_path(*exe), "office-mcp-helpers"));
    return out;
}

// "Allocated port 40123 for remote forward to 127.0.0.1:5000" in ssh's output.
std::optional<std::uint16_t> allocated_port(const std::string& text) {
    constexpr std::string_view k_mark = "Allocated port ";
    auto at = text.find(k_mark);
    if (at == std::string::npos) return std::nullopt;
    std::size_t i = at + k_mark.size();
    unsigned long v = 0;
    std::size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 6) {
        v = v * 10 + static_cast<unsigned long>(text[i] - '0');
        ++i;
        ++digits;
    }
    if (digits == 0 || v == 0 || v > 65535 || text.find(" for remote forward", i) != i) return std::nullopt;
    return static_cast<std::uint16_t>(v);
}

}  // namespace

Result<std::string> office_helper_on(const Target& target) {
    const std::string id = target_id(target);
    {
        std::lock_guard l(g_lock);
        if (auto it = current_hosts().find(id); it != current_hosts().end()) return it->second;
    }
    auto home = home_dir_on(target);
    if (!home) return std::move(home).error();
    std::string h = *home;
    while (!h.empty() && h.back() == '/') h.pop_back();
    const std::string bin = h + "/.local/bin";
    const std::string program = bin + "/office-mcp";
    RemoteHelper helper{"office-mcp", helper_folders(), "office-mcp " + std::string(office_mcp::version)};
    if (auto r = install_remote_helper(target, bin, program, helper); !r) return std::move(r).error();
    std::lock_guard l(g_lock);
    current_hosts()[id] = program;
    return program;
}

void forget_office_helpers() {
    std::lock_guard l(g_lock);
    current_hosts().clear();
}

struct ReverseForward::Impl {
    Child ssh;
    std::thread drain;
    ~Impl() {
        ssh.kill_group();
        (void)ssh.wait();
        if (drain.joinable()) drain.join();
    }
};

ReverseForward::ReverseForward(std::unique_ptr<Impl> impl, std::uint16_t remote_port)
    : m_impl(std::move(impl)), m_remote_port(remote_port) {}

ReverseForward::~ReverseForward() = default;

Result<std::unique_ptr<ReverseForward>> ReverseForward::open(const Target& target, std::uint16_t local_port) {
    if (!target.is_ssh()) return Error("a reverse forward needs an SSH target");
    if (auto ok = check_ssh_host(target.host); !ok) return std::move(ok).error();
    // The ssh runs under a shell that ends it once this program's end of its
    // input closes: at a normal exit, and as well when a signal or a crash
    // ends the program without running any of its exit steps.
    ProcessCommand cmd;
    cmd.program = "sh";
    cmd.arg("-c").arg(std::string(k_lifeline)).arg("sh").arg("ssh");
    for (auto a : ssh_args) cmd.arg(std::string(a));
    // INFO is where ssh reports the port the host allocated; given here it
    // wins over a quieter level from the user's ssh settings.
    cmd.arg("-o").arg("LogLevel=INFO").arg("-o").arg("ExitOnForwardFailure=yes").arg("-N");
    cmd.arg("-R").arg("0:127.0.0.1:" + std::to_string(local_port));
    cmd.arg(target.host);
    cmd.in = Stdio::piped;  // the lifeline: never written, closed only when the forward ends
    cmd.out = Stdio::null;
    cmd.err = Stdio::piped;
    auto child = Child::spawn(cmd);
    if (!child) return Error("could not open the reverse forward: " + child.error().text);
    auto impl = std::make_unique<Impl>();
    impl->ssh = std::move(*child);
    const int fd = impl->ssh.take_stderr();

    std::string seen;
    std::optional<std::uint16_t> port;
    auto until = std::chrono::steady_clock::now() + k_forward_wait;
    while (!port) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[4096];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        if (seen.size() < 65536) seen.append(buf, static_cast<std::size_t>(n));
        port = allocated_port(seen);
    }
    if (!port) {
        ::close(fd);
        std::string why = trim(seen);
        return Error("could not open the reverse forward: " + (why.empty() ? std::string("ssh gave no port") : why));
    }
    // Whatever ssh still writes is read and dropped, so it never blocks on a full pipe.
    impl->drain = std::thread([fd] {
        char buf[4096];
        while (::read(fd, buf, sizeof buf) > 0) {
        }
        ::close(fd);
    });
    return std::unique_ptr<ReverseForward>(new ReverseForward(std::move(impl), *port));
}

}  // namespace kd::relay
