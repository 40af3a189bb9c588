// The folder tree a participant browses: shallow, capped, without build
// output, dependency folders or hidden entries. Locally each folder is listed
// as the walk reaches it; on an SSH host one listing of the whole depth comes
// back in one step (a round trip per folder would take seconds) and the same
// walk runs over it.
#include "relay/relay.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>

#include "platform/process.h"

namespace kd::relay {

namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view k_skipped[] = {"node_modules", ".git", "out", "dist", ".DS_Store", "__pycache__",
                                          ".vscode", ".kiro", "target", "Cargo.lock", "build"};
// What an SSH listing may bring back before it is cut.
constexpr std::size_t k_remote_listing_bytes = 4 * 1024 * 1024;
constexpr std::uint64_t k_remote_listing_seconds = 60;

struct Entry {
    std::string name;
    bool is_dir = false;
};

// A folder's entries by its path relative to the root ("" for the root);
// none when it cannot be listed.
using Lister = std::function<std::optional<std::vector<Entry>>(const std::string& rel)>;

std::string join(const std::string& rel, const std::string& name) { return rel.empty() ? name : rel + "/" + name; }

// The budget is charged when a folder is listed, for the entries it keeps, so
// a folder's own entries come before anything deeper.
Json walk(const Lister& list, const std::string& rel, std::uint64_t depth, std::uint64_t max_depth,
          std::uint64_t& budget) {
    Json nodes = Json::array();
    if (depth > max_depth || budget == 0) return nodes;
    auto listed = list(rel);
    if (!listed) return nodes;
    std::vector<Entry> kept;
    for (auto& e : *listed)
        if (!skip_tree_name(e.name)) kept.push_back(std::move(e));
    std::stable_sort(kept.begin(), kept.end(), [](const Entry& a, const Entry& b) {
        if (a.is_dir != b.is_dir) return a.is_dir;
        return std::lexicographical_compare(a.name.begin(), a.name.end(), b.name.begin(), b.name.end(),
                                            [](char x, char y) {
                                                return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
                                            });
    });
    if (kept.size() > budget) kept.resize(budget);
    budget -= kept.size();
    for (const auto& e : kept) {
        Json node = Json::object();
        node["name"] = e.name;
        node["type"] = e.is_dir ? "folder" : "file";
        if (e.is_dir) node["children"] = walk(list, join(rel, e.name), depth + 1, max_depth, budget);
        nodes.push_back(std::move(node));
    }
    return nodes;
}

Lister local_lister(const std::string& root) {
    return [root](const std::string& rel) -> std::optional<std::vector<Entry>> {
        std::error_code ec;
        stdfs::directory_iterator it(rel.empty() ? stdfs::path(root) : stdfs::path(root) / rel, ec);
        if (ec) return std::nullopt;
        std::vector<Entry> out;
        for (; it != stdfs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            // A link to a folder is shown as a file and never entered.
            auto st = it->symlink_status(ec);
            if (ec) {
                ec.clear();
                continue;
            }
            out.push_back({lossy_utf8(it->path().filename().string()), st.type() == stdfs::file_type::directory});
        }
        return out;
    };
}

// One `find` of the whole depth, NUL-separated "d"/"f" + "./path" records.
std::string remote_listing_line(const std::string& root, std::uint64_t max_depth) {
    std::string prune = "-name '.*'";
    for (auto name : k_skipped) prune += " -o -name " + shell_quote(name);
    return "cd -- " + shell_quote(root) + " 2>/dev/null || exit 0; find . -mindepth 1 -maxdepth " +
           std::to_string(max_depth + 1) + " \\( " + prune +
           " \\) -prune -o \\( -type d -exec printf 'd%s\\0' {} + \\) -o -exec printf 'f%s\\0' {} + 2>/dev/null"
           " | head -c " + std::to_string(k_remote_listing_bytes);
}

Lister remote_lister(const Target& t, const std::string& root, std::uint64_t max_depth) {
    auto folders = std::make_shared<std::map<std::string, std::vector<Entry>>>();
    bool listed = false;
    if (auto cmd = target_command(t, remote_listing_line(root, max_depth))) {
        if (auto out = run_with_timeout_bytes(std::move(*cmd), k_remote_listing_seconds)) {
            listed = true;
            (*folders)[""];
            std::size_t from = 0;
            // A record cut short by the byte cap has no NUL and is dropped.
            for (auto nul = out->find('\0'); nul != std::string::npos; from = nul + 1, nul = out->find('\0', from)) {
                std::string_view rec(out->data() + from, nul - from);
                if (rec.size() < 3 || rec.substr(1, 2) != "./") continue;
                bool dir = rec[0] == 'd';
                std::string rel(rec.substr(3));
                auto slash = rel.rfind('/');
                std::string parent = slash == std::string::npos ? "" : rel.substr(0, slash);
                std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
                (*folders)[lossy_utf8(parent)].push_back({lossy_utf8(name), dir});
                if (dir) (*folders)[lossy_utf8(rel)];
            }
        }
    }
    return [folders, listed](const std::string& rel) -> std::optional<std::vector<Entry>> {
        if (!listed) return std::nullopt;
        auto it = folders->find(rel);
        if (it == folders->end()) return std::nullopt;
        return it->second;
    };
}

}  // namespace

bool skip_tree_name(std::string_view name) {
    if (name.empty() || name.front() == '.') return true;
    return std::find(std::begin(k_skipped), std::end(k_skipped), name) != std::end(k_skipped);
}

Json folder_tree_on_target(const Target& t, const std::string& root, FolderTreeLimits limits) {
    std::uint64_t depth = std::min(limits.max_depth, folder_tree_depth_cap);
    std::uint64_t budget = std::min(limits.max_items, folder_tree_items_cap);
    if (budget == 0) return Json::array();
    Lister list = t.is_local() ? local_lister(root) : remote_lister(t, root, depth);
    return walk(list, "", 0, depth, budget);
}

}  // namespace kd::relay

namespace kd::commands {

Result<Json> relay_get_folder_tree(Invocation& inv) {
    const std::string& id = inv.args.text("clientId");
    relay::FolderTreeLimits limits;
    if (auto d = inv.args.opt_count("maxDepth")) limits.max_depth = *d;
    if (auto n = inv.args.opt_count("maxItems")) limits.max_items = *n;
    std::string root;
    Target target;
    {
        RelayState& state = inv.app.relay_state();
        std::lock_guard held(state.lock());
        auto it = state.clients().find(ParticipantKey{inv.args.text("workspaceKey"), id});
        if (it == state.clients().end()) return make_error(std::string(relay::no_relay_session) + id);
        root = it->second.workspace_path;
        target = it->second.target;
    }
    return run_blocking("folder tree", [target, root, limits]() -> Result<Json> {
        Json out = Json::object();
        out["tree"] = relay::folder_tree_on_target(target, root, limits);
        out["rootName"] = relay::display_name(root);
        return out;
    });
}

}  // namespace kd::commands
