/*
 * Runs a callable to completion on a pthread of a given stack size, and names threads; pthread
 * calls return their error number, so errno is not consulted.
 */
#include "platform/thread.h"

#include <pthread.h>

#include <cstring>
#include <string>

namespace kd {

Result<void> run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> fn) {
    pthread_attr_t attr;
    if (int e = pthread_attr_init(&attr)) return Error(std::strerror(e));
    if (int e = pthread_attr_setstacksize(&attr, stack_bytes)) {
        pthread_attr_destroy(&attr);
        return Error(std::strerror(e));
    }
    pthread_t thread;
    int e = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
            (*static_cast<std::function<void()>*>(p))();
            return nullptr;
        },
        &fn);
    pthread_attr_destroy(&attr);
    if (e) return Error(std::strerror(e));
    // The thread reaches `fn` through a pointer to this call's parameter, so returning before the
    // join would leave it dangling.
    pthread_join(thread, nullptr);
    return {};
}

void set_thread_name(std::string_view name) {
    std::string cut(name.substr(0, 15));
    pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace kd
