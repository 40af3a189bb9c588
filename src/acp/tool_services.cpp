/*
 * Keeps two process-wide slots, each behind its own mutex: the tool-service functions and the
 * check that recognises a native office bridge. A setter replaces its slot whole; readers copy the
 * content out under the lock, so the functions themselves run without it.
 */
#include "acp/tool_services.h"

#include <mutex>

#include "auth/accounts.h"

namespace kd {

namespace {

std::mutex g_lock;
ToolServices& services() {
    // Never deleted, so the slot stays usable while other statics are destroyed at exit.
    static ToolServices* s = new ToolServices();
    return *s;
}

}  // namespace

void set_tool_services(ToolServices s) {
    std::lock_guard l(g_lock);
    services() = std::move(s);
}

ToolServices tool_services() {
    std::lock_guard l(g_lock);
    ToolServices s = services();
    if (!s.hosted_services_key) {
        // Goes into the returned copy, not the slot, and loads the stored account at each call.
        s.hosted_services_key = []() -> std::optional<std::string> {
            auto creds = load_creds();
            if (!creds.account || creds.account->dunvik_api_key.empty()) return std::nullopt;
            return creds.account->dunvik_api_key;
        };
    }
    return s;
}

}  // namespace kd

#include "acp/office_bridges.h"

namespace kd {

namespace {
std::mutex g_office_lock;
std::function<bool(const OfficeBridgeLaunch&)>& office_check() {
    static auto* f = new std::function<bool(const OfficeBridgeLaunch&)>();
    return *f;
}
}  // namespace

void set_office_bridge_check(std::function<bool(const OfficeBridgeLaunch&)> check) {
    std::lock_guard l(g_office_lock);
    office_check() = std::move(check);
}

bool is_native_office_bridge(const OfficeBridgeLaunch& record) {
    std::function<bool(const OfficeBridgeLaunch&)> f;
    {
        std::lock_guard l(g_office_lock);
        f = office_check();
    }
    return f && f(record);
}

}  // namespace kd
