#include "platform/gpu.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace kd {

bool has_gpu_render_node() {
    // DRM render nodes (/dev/dri/renderD128 ...) are what Mesa's hardware
    // drivers open; one we may open means real GPU rendering is at hand.
    DIR* d = ::opendir("/dev/dri");
    if (!d) return false;
    bool found = false;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (!name.starts_with("renderD")) continue;
        int fd = ::open(("/dev/dri/" + name).c_str(), O_RDWR | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
            found = true;
            break;
        }
    }
    ::closedir(d);
    return found;
}

}  // namespace kd
