// Helper program of the file tests, for what needs a process of its own:
//   fs_helper quit <marker> [<ssh host>]
//     starts a command on this machine and (with a host) one on the SSH host,
//     each of which would run for ten minutes with <marker> on its command
//     line, waits until both run, then exits as the windowed program does on
//     its exit request.
//   fs_helper copy <src> <dest>
//     copies on this machine as copy_path does; prints "ok" or the error.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "commands/fs/fs.h"
#include "lib/startup.h"
#include "lib/states.h"

namespace {

// Processes whose command line holds the marker, this one left out.
int count_marked(const std::string& marker) {
    int n = 0;
    DIR* d = ::opendir("/proc");
    if (!d) return 0;
    while (dirent* e = ::readdir(d)) {
        int pid = std::atoi(e->d_name);
        if (pid <= 0 || pid == ::getpid()) continue;
        std::ifstream f("/proc/" + std::string(e->d_name) + "/cmdline", std::ios::binary);
        std::string cmdline((std::istreambuf_iterator<char>(f)), {});
        if (cmdline.find(marker) != std::string::npos) ++n;
    }
    ::closedir(d);
    return n;
}

void run_long(const kd::Target& t, const std::string& marker) {
    std::thread([t, marker] {
        auto cmd = kd::target_command(t, "sleep 600; echo " + marker);
        if (cmd) (void)kd::run_with_timeout(std::move(*cmd), 900);
    }).detach();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "quit") {
        std::string marker = argv[2];
        run_long(kd::Target::local(), marker);
        // Locally the shell; over SSH the client here and the shell on the host.
        int expected = 1;
        if (argc >= 4) {
            run_long(kd::Target::ssh(argv[3]), marker);
            expected += 2;
        }
        for (int waited = 0; count_marked(marker) < expected; waited += 20) {
            if (waited > 30000) return 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        auto app = std::make_shared<kd::HeadlessApp>();
        kd::shell::RunEvent exit{kd::shell::RunEventKind::exit_requested};
        kd::handle_run_event(*app, exit);
        std::fflush(stdout);
        std::_Exit(0);
    }
    if (argc == 4 && std::string(argv[1]) == "copy") {
        auto r = kd::copy_path_on_target(kd::Target::local(), argv[2], argv[3]);
        std::printf("%s\n", r ? "ok" : r.error().text.c_str());
        return 0;
    }
    return 2;
}
