// The command handlers: read the arguments, run one operation of the core on
// the blocking pool through the target step, shape the reply.
#include "commands/fs/fs.h"

#include <nlohmann/json.hpp>

#include "auth/portal.h"
#include "lib/dispatcher.h"

namespace kd::commands {

namespace {

using Op = std::function<Result<Json>(const Target&)>;

Result<Json> on_target(Invocation& inv, Op op) {
    return resolve_target(inv.app, inv.args.opt_target("target"), std::move(op));
}

Result<Json> null_or_error(Result<void> r) {
    if (!r) return std::move(r).error();
    return Json(nullptr);
}

Result<Json> text_or_error(Result<std::string> r) {
    if (!r) return std::move(r).error();
    return Json(std::move(*r));
}

Json entries_json(const std::vector<FsEntry>& entries) {
    Json out = Json::array();
    for (const auto& e : entries) out.push_back(Json{{"name", e.name}, {"path", e.path}, {"is_dir", e.is_dir}});
    return out;
}

}  // namespace

Result<Json> list_dir(Invocation& inv) {
    std::string path = inv.args.text("path");
    bool hidden = inv.args.opt_bool("includeHidden").value_or(false);
    return on_target(inv, [path, hidden](const Target& t) -> Result<Json> {
        auto entries = list_dir_on_target(t, path, hidden);
        if (!entries) return std::move(entries).error();
        return entries_json(*entries);
    });
}

// [{path, entries}] or [{path, error}] per folder, in the order asked, then
// [{file, identity}] or [{file, error}] per file of `files`: the tree's
// listing and the editor's watch on its open files in one call (one
// connection). With `watch`, this side then polls the same listing and emits
// fs://tree_changed {watch} once it differs from this answer.
Result<Json> list_dirs(Invocation& inv) {
    TreeQuery query{inv.args.text_list("paths"), inv.args.opt_bool("includeHidden").value_or(false),
                    inv.args.text_list("files")};
    std::optional<std::string> watch = inv.args.opt_text("watch");
    std::weak_ptr<AppHandle> app = inv.app_ptr;
    return on_target(inv, [query = std::move(query), watch = std::move(watch), app](const Target& t) -> Result<Json> {
        auto tree = list_tree_on_target(t, query);
        if (watch) {
            tree_watches().watch(*watch, t, query, tree, [app, key = *watch] {
                if (auto a = app.lock()) a->emit_event(tree_changed_event, Json{{"watch", key}});
            });
        }
        if (!tree) return std::move(tree).error();
        Json out = Json::array();
        for (const auto& l : tree->folders) {
            Json one = Json::object();
            one["path"] = l.path;
            if (l.entries) one["entries"] = entries_json(*l.entries);
            else one["error"] = l.entries.error().text;
            out.push_back(std::move(one));
        }
        for (const auto& f : tree->files) {
            Json one = Json::object();
            one["file"] = f.path;
            if (f.identity) one["identity"] = *f.identity;
            else one["error"] = f.identity.error().text;
            out.push_back(std::move(one));
        }
        return out;
    });
}

Result<Json> unwatch_dirs(Invocation& inv) {
    tree_watches().unwatch(inv.args.text("watch"));
    return Json(nullptr);
}

Result<Json> read_text_file(Invocation& inv) {
    std::string path = inv.args.text("path");
    return on_target(inv, [path](const Target& t) { return text_or_error(read_text_on_target(t, path)); });
}

// One text, "{start} {end} {size} {identity}\n" and the range's text (offsets
// in bytes, `end` the next range's offset, the identity what a save of the
// file expects): a text reaches the page as it is, where an object holding
// megabytes of text would be escaped here and parsed there.
Result<Json> read_text_range(Invocation& inv) {
    std::string path = inv.args.text("path");
    std::uint64_t offset = inv.args.unsigned_int("offset"), length = inv.args.unsigned_int("length");
    return on_target(inv, [path, offset, length](const Target& t) -> Result<Json> {
        auto r = read_text_range_on_target(t, path, offset, length);
        if (!r) return std::move(r).error();
        std::string head = std::to_string(r->start) + " " + std::to_string(r->end) + " " + std::to_string(r->size) +
                           " " + r->identity + "\n";
        r->text.insert(0, head);
        return Json(std::move(r->text));
    });
}

Result<Json> read_file_base64(Invocation& inv) {
    std::string path = inv.args.text("path");
    return on_target(inv, [path](const Target& t) { return text_or_error(read_base64_on_target(t, path)); });
}

// With `expect` (the identity the editor read the file with) this is a save
// of an opened file: refused when the disk changed, never making a folder,
// and answered with the new identity. Without it, a plain write (null).
Result<Json> write_text_file(Invocation& inv) {
    std::string path = inv.args.text("path");
    std::string contents = inv.args.text("contents");
    std::optional<std::string> expect = inv.args.opt_text("expect");
    return on_target(inv, [path, contents = std::move(contents), expect](const Target& t) -> Result<Json> {
        if (expect) return text_or_error(save_opened_file_on_target(t, path, contents, *expect));
        return null_or_error(write_bytes_on_target(t, path, contents));
    });
}

Result<Json> write_file_base64(Invocation& inv) {
    std::string path = inv.args.text("path");
    std::string b64 = inv.args.text("contentsB64");
    return on_target(inv, [path, b64 = std::move(b64)](const Target& t) {
        return null_or_error(write_base64_on_target(t, path, b64));
    });
}

Result<Json> create_file(Invocation& inv) {
    std::string path = inv.args.text("path");
    return on_target(inv, [path](const Target& t) { return null_or_error(create_file_on_target(t, path)); });
}

Result<Json> create_dir(Invocation& inv) {
    std::string path = inv.args.text("path");
    return on_target(inv, [path](const Target& t) { return null_or_error(create_dir_on_target(t, path)); });
}

Result<Json> remove_path(Invocation& inv) {
    std::string path = inv.args.text("path");
    return on_target(inv, [path](const Target& t) { return null_or_error(remove_path_on_target(t, path)); });
}

Result<Json> rename_path(Invocation& inv) {
    std::string from = inv.args.text("from"), to = inv.args.text("to");
    return on_target(inv, [from, to](const Target& t) { return null_or_error(rename_path_on_target(t, from, to)); });
}

Result<Json> copy_path(Invocation& inv) {
    std::string src = inv.args.text("src"), dest = inv.args.text("dest");
    return on_target(inv, [src, dest](const Target& t) { return null_or_error(copy_path_on_target(t, src, dest)); });
}

Result<Json> copy_in(Invocation& inv) {
    std::string src = inv.args.text("src"), dest_dir = inv.args.text("destDir");
    std::string dest_name = inv.args.opt_text("destName").value_or("");
    return on_target(inv, [src, dest_dir, dest_name](const Target& t) {
        return null_or_error(copy_in_to_target(t, src, dest_dir, dest_name));
    });
}

Result<Json> import_attachment(Invocation& inv) {
    std::string workspace = inv.args.text("workspace"), name = inv.args.text("name");
    std::string b64 = inv.args.text("contentsB64");
    return on_target(inv, [workspace, name, b64 = std::move(b64)](const Target& t) -> Result<Json> {
        auto r = import_attachment_on_target(t, workspace, name, b64, portal_base_url());
        if (!r) return std::move(r).error();
        return Json{{"path", r->path}, {"name", r->name}};
    });
}

}  // namespace kd::commands
