#include "dunvikai_services/dunvikai_services.h"

#include <nlohmann/json.hpp>

#include <condition_variable>

#include "dunvikai_config/dunvikai_config.h"
#include "dunvikai_mcp/dunvikai_mcp.h"
#include "platform/paths.h"
#include "platform/runtime.h"

namespace kd {

namespace {

// One refresh at a time per cache file: the blocking form takes the file's
// mutex; the background form keeps at most one job per file and folds later
// requests into one more round with the latest arguments.
struct Refresh {
    std::mutex run;
    bool busy = false;
    bool again = false;
    Target target;
    std::optional<std::string> workspace;
};

std::mutex g_lock;
std::condition_variable g_idle;
std::size_t g_busy = 0;

std::map<std::string, std::shared_ptr<Refresh>>& refreshes() {
    static auto* m = new std::map<std::string, std::shared_ptr<Refresh>>();
    return *m;
}

std::shared_ptr<Refresh> refresh_for(const std::string& path) {
    auto& slot = refreshes()[path];
    if (!slot) slot = std::make_shared<Refresh>();
    return slot;
}

void refresh_once(const std::string& path, const std::optional<std::string>& workspace) {
    // Read back as a bridge would read its environment, so the list is exactly
    // what a bridge started with these services uses.
    auto services = dunvikai_mcp::services_from_json(enabled_service_objects(workspace).dump());
    std::string bearer = hosted_services_key().value_or("");
    if (services.empty()) {
        dunvikai_mcp::write_cache(path, {});
        return;
    }
    auto tools = dunvikai_mcp::fetch_all_tools(services, bearer);
    if (!tools.empty()) dunvikai_mcp::write_cache(path, tools);
}

}  // namespace

std::optional<std::string> tool_cache_path() {
    auto home = profile_dir();
    if (!home) return std::nullopt;
    return join_path(*home, ".kiro/cache/dunvikai-tools.json");
}

void prewarm_tool_cache(const Target& target, const std::optional<std::string>& workspace) {
    if (!target.is_local()) return;
    auto path = tool_cache_path();
    if (!path) return;
    std::shared_ptr<Refresh> r;
    {
        std::lock_guard l(g_lock);
        r = refresh_for(*path);
    }
    std::lock_guard run(r->run);
    refresh_once(*path, workspace);
}

void prewarm_tool_cache_in_background(const Target& target, const std::optional<std::string>& workspace) {
    if (!target.is_local()) return;
    auto path = tool_cache_path();
    if (!path) return;
    std::shared_ptr<Refresh> r;
    {
        std::lock_guard l(g_lock);
        r = refresh_for(*path);
        r->target = target;
        r->workspace = workspace;
        if (r->busy) {
            r->again = true;
            return;
        }
        r->busy = true;
        ++g_busy;
    }
    auto job = spawn_blocking([r, path = *path] {
        for (;;) {
            std::optional<std::string> ws;
            {
                std::lock_guard l(g_lock);
                ws = r->workspace;
                r->again = false;
            }
            {
                std::lock_guard run(r->run);
                refresh_once(path, ws);
            }
            std::lock_guard l(g_lock);
            if (r->again) continue;
            r->busy = false;
            --g_busy;
            g_idle.notify_all();
            return;
        }
    });
    (void)job;
}

void wait_for_prewarm_idle() {
    std::unique_lock l(g_lock);
    g_idle.wait(l, [] { return g_busy == 0; });
}

}  // namespace kd
