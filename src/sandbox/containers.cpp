/*
 * Carries out the life of an SSH sandbox as a container: listing, creating, starting, stopping,
 * deleting and recreating it. The body functions check the name or host and that the engine runs,
 * act through the engine's command line, and mostly answer with a row freshly read by sandbox_row.
 * The container's own configuration is the record of port, labels, volumes and folders, so
 * recreate_sandbox rebuilds a container from its inspection alone plus the folder list. The SSH
 * config entry and the pinned host key live outside the engine and have to follow each change of
 * port or container.
 */
#include "sandbox/sandbox.h"

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "platform/random.h"
#include "platform/tcp.h"
#include "remote/remote.h"
#include "sandbox/detail.h"

namespace kd {

namespace {

using sandbox_detail::ascii_lower;

// The base of proposed names; the first alternative is "kelvra-dunvik-2".
constexpr std::string_view k_default_name = "kelvra-dunvik";

std::string port_spec(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port) + ":22/tcp"; }

// Lists every container, not just labelled sandboxes, because a new sandbox's name must not
// collide with a foreign container either.
Result<std::vector<std::string>> list_container_names() {
    auto r = run_engine_output({"ps", "-a", "--format", "{{.Names}}"}, 20);
    if (!r) return std::move(r).error();
    if (!r->success()) return Error(engine_program() + " ps failed: " + trim(lossy_utf8(r->err)));
    std::vector<std::string> names;
    // The format has no state column, so parse_ps_rows takes the whole line as the name and the
    // running flag means nothing here.
    for (auto& row : parse_ps_rows(lossy_utf8(r->out))) names.push_back(std::move(row.name));
    return names;
}

// Best effort: callers are already on an error path and report that first error, not a failed
// clean-up.
void remove_container(const std::string& name) { (void)run_engine({"rm", "-f", name}, 90); }

Json row_json(const std::string& name, bool running, std::optional<std::uint16_t> port, Json mounts) {
    Json r = Json::object();
    r["name"] = name;
    r["state"] = running ? "running" : "stopped";
    // A sandbox without a known port keeps the key, with null as its value.
    r["ssh_port"] = port ? Json(*port) : Json(nullptr);
    r["mounts"] = std::move(mounts);
    return r;
}

// Falls back to eight zeros when no random value is to be had, so a recreate can still form its
// temporary name.
std::string random_suffix() { return random_hex(4).value_or(std::string(8, '0')); }

}  // namespace

// The host port the container publishes for 22/tcp, read from its
// configuration (known for a stopped container too).
std::optional<std::uint16_t> published_port(const Json& inspection) {
    // "~1" is the JSON pointer escape for "/", so the last key is "22/tcp". A missing path yields
    // null, which the array test below turns into no port.
    const Json& b = inspection.value("/HostConfig/PortBindings/22~1tcp"_json_pointer, Json());
    if (!b.is_array() || b.empty() || !b[0].is_object()) return std::nullopt;
    const Json& p = b[0].value("HostPort", Json());
    if (!p.is_string()) return std::nullopt;
    // HostPort is a bare string such as "20005"; the colon gives it the address:port form.
    return parse_port_output(":" + p.get<std::string>());
}

// Tells recreate_sandbox whether the old container was made with host_user_mapping_args, so the
// new one gets the same mapping.
bool maps_host_user(const Json& inspection) {
    // The engine reports the namespace as "private" either way; the map tells:
    // container uid 1000 is the account itself (id 0 of the engine's namespace).
    const Json& map = inspection.value("/HostConfig/IDMappings/UidMap"_json_pointer, Json());
    if (!map.is_array()) return false;
    // An entry reads container id, outer id, length: "1000:0:1" maps the single id 1000 to 0.
    for (const auto& e : map)
        if (e.is_string() && e.get<std::string>() == "1000:0:1") return true;
    return false;
}

std::vector<std::string> host_user_mapping_args() {
    // keep-id would also make uid 1000 the container's user; the entry script
    // runs as root (host keys, sshd), as the image says.
    return {"--userns=keep-id:uid=1000,gid=1000", "--user", "root"};
}

// Accepts 1 to 63 ASCII letters, digits, '_', '.' and '-', starting with a letter or digit. The
// length is counted in bytes and checked before the characters.
Result<void> validate_sandbox_name(std::string_view name) {
    if (name.empty()) return Error("Sandbox name can't be empty.");
    if (name.size() >= 64)
        return Error("Sandbox name must be 63 characters or fewer (got " + std::to_string(name.size()) + ").");
    // Characters are read whole, so the message quotes a multi-byte one intact.
    for (std::size_t i = 0; i < name.size();) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        // The top bits of a UTF-8 lead byte give the length: 0xC3 >> 5 is 6, so two bytes; 0xE2 >>
        // 4 is 14, so three; 0xF0 >> 3 is 30, so four. A stray continuation byte counts as one.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        bool ok = len == 1 && (std::isalnum(c) || c == '_' || c == '.' || c == '-');
        if (!ok)
            return Error("Sandbox name may only contain letters, digits, '_', '.', and '-' (found '" +
                         lossy_utf8(name.substr(i, std::min(len, name.size() - i))) + "').");
        i += len;
    }
    // The name is also an SSH alias and an engine argument: "-x" would read as an option.
    if (!std::isalnum(static_cast<unsigned char>(name[0]))) return Error("Sandbox name must start with a letter or digit.");
    return {};
}

// Names of existing sandboxes go through the general SSH host rule; the stricter
// validate_sandbox_name applies to new ones.
Result<void> check_sandbox_host(std::string_view host) { return check_ssh_host(host); }

// Reads one container per line as name, tab, state. Blank lines and rows without a name are
// dropped, and a row without a tab counts as not running.
std::vector<SandboxRowState> parse_ps_rows(std::string_view out) {
    std::vector<SandboxRowState> rows;
    std::size_t i = 0;
    // The "<=" lets a last line without a newline through; i then becomes size + 1 and ends the
    // loop. Empty output makes one pass over an empty line.
    while (i <= out.size()) {
        auto nl = out.find('\n', i);
        if (nl == std::string_view::npos) nl = out.size();
        std::string line = trim(out.substr(i, nl - i));
        i = nl + 1;
        if (line.empty()) continue;
        auto tab = line.find('\t');
        std::string name = trim(line.substr(0, tab));
        std::string state = tab == std::string::npos ? std::string() : trim(line.substr(tab + 1));
        if (name.empty()) continue;
        // Docker prints the state ("running"); Podman 4 prints its status there
        // ("Up 3 minutes"), whose first word tells the same.
        std::string st = ascii_lower(state);
        // rfind with position 0 is a starts-with test, so "up 3 minutes" matches but a state with
        // "up " further in does not.
        rows.push_back({name, st == "running" || st == "up" || st.rfind("up ", 0) == 0});
    }
    return rows;
}

// run_engine hands back only text, so a taken port has to be recognised by the engine's wording.
// "bind for" counts only together with "failed".
bool is_port_clash(std::string_view error) {
    std::string e = ascii_lower(error);
    return e.find("port is already allocated") != std::string::npos ||
           e.find("address already in use") != std::string::npos ||
           (e.find("bind for") != std::string::npos && e.find("failed") != std::string::npos);
}

// Finds a free port in 20000 to 29999, starting at a place derived from the name so that a name
// tends to get the same port again. If all are taken, the system picks one.
Result<std::uint16_t> reserve_local_port(std::string_view name) {
    std::uint64_t start = fnv1a(name) % 10000;
    for (std::uint64_t i = 0; i < 10000; ++i) {
        // The modulo wraps the search: a start of 9998 tries 29998, 29999, 20000, 20001 and so on,
        // each port once.
        auto port = static_cast<std::uint16_t>(20000 + (start + i) % 10000);
        // Binding is the test. The listener's scope ends with the return, so this is a probe, not
        // a lasting claim: the port can be taken before the container starts.
        if (auto l = TcpListener::bind_loopback_port(port)) return port;
    }
    auto l = TcpListener::bind_loopback_port(0);
    if (!l) return Error("could not reserve a free local port: " + l.error().text);
    return l->port();
}

// Goes through the full listing, so it also brings the SSH config ports of all running sandboxes
// up to date.
Result<Json> sandbox_row(const std::string& name) {
    auto rows = list_sandboxes();
    if (!rows) return std::move(rows).error();
    for (const auto& r : *rows)
        if (r["name"] == name) return r;
    return Error("\"" + name + "\" not found after the operation.");
}

// Only containers with the sandbox label are listed, stopped ones included.
Result<Json> list_sandboxes() {
    KD_TRY_VOID(ensure_engine_running());
    auto r = run_engine_output(
        {"ps", "-a", "--filter", "label=" + sandbox_label(), "--format", "{{.Names}}\t{{.State}}"}, 20);
    if (!r) return std::move(r).error();
    if (!r->success()) return Error(engine_program() + " ps failed: " + trim(lossy_utf8(r->err)));
    Json rows = Json::array();
    for (const auto& row : parse_ps_rows(lossy_utf8(r->out))) {
        auto j = inspect_container(row.name);
        // A container that can't be inspected, say because it was just removed, still gets a row,
        // with no mounts.
        Json mounts = j ? sandbox_mounts(*j) : Json::array();
        auto port = sandbox_ssh_port(row.name);
        // The Host block follows a port that changed behind our back.
        if (row.running && port) update_ssh_config_port(row.name, *port);
        rows.push_back(row_json(row.name, row.running, port, std::move(mounts)));
    }
    return rows;
}

// Steps that leave no container behind come first, so their failures need no undo. Once the
// container exists, each failing step removes it again.
Result<Json> sandbox_create_body(const std::string& name, const SandboxProgress& progress) {
    KD_TRY_VOID(validate_sandbox_name(name));
    KD_TRY_VOID(ensure_engine_running());
    auto names = list_container_names();
    if (!names) return std::move(names).error();
    // Checked before the image is ensured, so a taken name fails early and not after a possible
    // long build.
    for (const auto& n : *names)
        if (n == name) return Error("A container named \"" + name + "\" already exists.");
    KD_TRY_VOID(ensure_engine_running());
    auto built = ensure_sandbox_image(progress);
    if (!built) return std::move(built).error();
    if (progress) progress("container");
    auto generated = ensure_sandbox_keypair();
    if (!generated) return std::move(generated).error();
    auto key = read_sandbox_public_key();
    if (!key) return std::move(key).error();
    auto port = reserve_local_port(name);
    if (!port) return std::move(port).error();
    // Home and host keys live in volumes named after the sandbox, so they outlast a container that
    // recreate_sandbox replaces. sandbox_delete_body removes them by the same two names.
    std::vector<std::string> create{"create", "--name", name, "--hostname", name, "--label", sandbox_label() + "=1",
                                    "-v", name + "-home:/home/ubuntu", "-v", name + "-hostkeys:/etc/ssh/host_keys",
                                    "-p", port_spec(*port)};
    if (engine_rootless()) {
        auto mapping = host_user_mapping_args();
        create.insert(create.end(), mapping.begin(), mapping.end());
    }
    create.push_back(sandbox_image());
    KD_TRY_VOID(run_engine(create, 90));
    // Removes the container and passes the first error on unchanged.
    auto undo = [&](Error e) -> Result<Json> {
        remove_container(name);
        return e;
    };
    if (auto r = run_engine({"start", name}, 90); !r) return undo(std::move(r).error());
    // The order matters from here: the key is installed once the container was started, and the
    // host key is pinned only after sshd answers. The SSH entry comes last, so no alias is written
    // for a sandbox that failed earlier.
    if (auto r = install_authorized_key(name, *key); !r) return undo(std::move(r).error());
    if (auto r = wait_for_sshd(*port); !r) return undo(std::move(r).error());
    if (auto r = pin_host_key(name); !r) return undo(std::move(r).error());
    if (auto r = write_ssh_host_entry(name, *port); !r) return undo(std::move(r).error());
    // The sandbox already works at this point, so a failed listing falls back to this row instead
    // of failing the create.
    Json row = row_json(name, true, *port, Json::array());
    if (auto r = sandbox_row(name)) row = std::move(*r);
    Json out = Json::object();
    out["row"] = std::move(row);
    out["generated_keypair"] = *generated;
    out["built_image"] = *built;
    return out;
}

Result<Json> sandbox_start_body(const std::string& host) {
    KD_TRY_VOID(check_sandbox_host(host));
    KD_TRY_VOID(ensure_engine_running());
    auto j = require_sandbox(host);
    if (!j) return std::move(j).error();
    // A stopped container mounts its recorded folders again as it starts: one
    // that now resolves elsewhere makes the start a recreate without it.
    std::optional<Error> left_out;
    auto checked = recheck_mount_sources(parse_bind_mounts(*j));
    // Starts out as success, so the recreate path, which starts the container itself, skips the
    // port clash handling below.
    Result<void> started = Result<void>();
    if (!checked.refused.empty()) {
        auto port = published_port(*j);
        // Falls back to the port lookup by name when the configuration shows no published port.
        if (!port) port = sandbox_ssh_port(host);
        if (!port) return Error("The sandbox has never exposed its SSH port, so it can't be recreated safely.");
        auto r = recreate_sandbox(host, *j, parse_bind_mounts(*j), *port);
        // With the container gone there is nothing left to refresh. If it still exists, the error
        // waits in left_out until the SSH port and host key are up to date.
        if (!r && !inspect_container(host)) return std::move(r).error();
        if (!r) left_out = std::move(r).error();
    } else {
        started = run_engine({"start", host}, 90);
    }
    if (!started) {
        // A published port is fixed when the container is created, so a clash can't be cured by
        // another start: the container is recreated on a newly found port.
        if (!is_port_clash(started.error().text)) return std::move(started).error();
        auto again = require_sandbox(host);
        if (!again) return std::move(again).error();
        auto port = reserve_local_port(host);
        if (!port) return std::move(port).error();
        KD_TRY_VOID(recreate_sandbox(host, *again, parse_bind_mounts(*again), *port));
    }
    if (auto port = sandbox_ssh_port(host)) {
        update_ssh_config_port(host, *port);
        // A start may serve another host key than the one pinned (the key
        // volume was changed behind the program's back): pin what it serves.
        if (wait_for_sshd(*port)) (void)pin_host_key(host);
    }
    // An error here can come with a running sandbox: it may only name folders that were left out.
    if (left_out) return std::move(*left_out);
    return sandbox_row(host);
}

Result<Json> sandbox_stop_body(const std::string& host) {
    KD_TRY_VOID(check_sandbox_host(host));
    KD_TRY_VOID(ensure_engine_running());
    auto j = require_sandbox(host);
    if (!j) return std::move(j).error();
    KD_TRY_VOID(run_engine({"stop", host}, 90));
    return sandbox_row(host);
}

// Only the removal of the container can fail the delete; volumes, SSH entry and pinned key are
// cleared afterwards as far as possible.
Result<Json> sandbox_delete_body(const std::string& host) {
    KD_TRY_VOID(check_sandbox_host(host));
    KD_TRY_VOID(ensure_engine_running());
    auto j = require_sandbox(host);
    if (!j) return std::move(j).error();
    // Has to come before the volumes, since Docker refuses to remove one that a container still
    // uses.
    KD_TRY_VOID(run_engine({"rm", "-f", host}, 90));
    (void)run_engine({"volume", "rm", "-f", host + "-home"}, 90);
    (void)run_engine({"volume", "rm", "-f", host + "-hostkeys"}, 90);
    remove_ssh_host_block(host);
    unpin_host_key(host);
    return Json(nullptr);
}

Result<Json> sandbox_propose_name_body() {
    KD_TRY_VOID(ensure_engine_running());
    auto names = list_container_names();
    if (!names) return std::move(names).error();
    return Json(propose_sandbox_name(*names));
}

// Returns the first free name: with the base and "-2" taken, the result ends in "-3". The list is
// finite, so the loop ends.
std::string propose_sandbox_name(const std::vector<std::string>& taken_names) {
    auto taken = [&](const std::string& n) {
        return std::find(taken_names.begin(), taken_names.end(), n) != taken_names.end();
    };
    std::string base(k_default_name);
    if (!taken(base)) return base;
    for (int i = 2;; ++i)
        if (std::string c = base + "-" + std::to_string(i); !taken(c)) return c;
}

Result<void> recreate_on_same_port(const std::string& name, const Json& inspection,
                                   const std::vector<BindMount>& mounts) {
    // The port the container was created with, read from its configuration.
    auto port = published_port(inspection);
    if (!port) return Error("The sandbox has never exposed its SSH port, so it can't be recreated safely.");
    return recreate_sandbox(name, inspection, mounts, *port);
}

// Replaces the container by one with the same image, labels, restart policy, user mapping and
// volumes, but the given folders and port. An error can also mean that it runs without some
// folders.
Result<void> recreate_sandbox(const std::string& name, const Json& inspection, const std::vector<BindMount>& mounts,
                              std::uint16_t port) {
    const Json& image = inspection.value("/Config/Image"_json_pointer, Json());
    if (!image.is_string() || image.get<std::string>().empty())
        return Error("Couldn't determine the sandbox's image; not recreating.");
    // Every folder is checked before anything changes; the sources again from
    // scratch, since the sandbox may have swapped a link in under one.
    for (const auto& m : mounts) {
        KD_TRY_VOID(check_container_mount_path(m.destination));
        if (m.source.empty() || m.source[0] != '/' || m.source.find('\n') != std::string::npos)
            return Error("This folder's path can't be shared: " + m.source);
    }
    // Splits the folders into kept and refused; refused ones don't stop the recreate but are
    // reported at the end.
    auto checked = recheck_mount_sources(mounts);
    std::string temp = name + "-kd-new-" + random_suffix();
    // The name is temporary while the old container holds the real one; the host name is set to
    // the final one at once, as the later rename concerns the container's name.
    std::vector<std::string> head{"create", "--name", temp, "--hostname", name};
    const Json& labels = inspection.value("/Config/Labels"_json_pointer, Json());
    // Copying the labels keeps the sandbox label, without which list_sandboxes would no longer
    // find the container.
    if (labels.is_object())
        for (auto it = labels.begin(); it != labels.end(); ++it) {
            std::string v = it->is_string() ? it->get<std::string>() : std::string();
            head.insert(head.end(), {"--label", v.empty() ? it.key() : it.key() + "=" + v});
        }
    const Json& policy = inspection.value("/HostConfig/RestartPolicy/Name"_json_pointer, Json());
    if (policy.is_string() && !policy.get<std::string>().empty() && policy.get<std::string>() != "no")
        head.insert(head.end(), {"--restart", policy.get<std::string>()});
    head.insert(head.end(), {"-p", port_spec(port)});
    // Follows the old container's mapping rather than the engine's present mode, so file ownership
    // in the volumes still fits.
    if (maps_host_user(inspection)) {
        auto mapping = host_user_mapping_args();
        head.insert(head.end(), mapping.begin(), mapping.end());
    }
    if (auto m = inspection.find("Mounts"); m != inspection.end() && m->is_array())
        for (const auto& e : *m) {
            // Only named volumes are taken from the inspection; shared folders come from the
            // checked list.
            if (!e.is_object() || e.value("Type", Json()) != "volume") continue;
            Json vn = e.value("Name", Json()), vd = e.value("Destination", Json());
            if (!vn.is_string() || !vd.is_string() || vn.get<std::string>().empty() || vd.get<std::string>().empty())
                continue;
            // A missing or odd RW value reads as writable; only an explicit false adds ":ro".
            Json rw = e.value("RW", Json(true));
            head.insert(head.end(), {"-v", vn.get<std::string>() + ":" + vd.get<std::string>() +
                                               (rw.is_boolean() && !rw.get<bool>() ? ":ro" : "")});
        }
    auto create = [&](const std::vector<BindMount>& binds) {
        // Works on a copy, as it may run twice and the second container must not inherit the first
        // one's folders.
        std::vector<std::string> args = head;
        for (const auto& m : binds) args.insert(args.end(), {"--mount", bind_mount_argument(m.source, m.destination)});
        // The image comes last because the engine takes words after it as the container's command.
        args.push_back(image.get<std::string>());
        auto r = run_engine(args, 90);
        // A failed or timed-out command may still have left a container under the temporary name.
        if (!r) remove_container(temp);
        return r;
    };
    // The new container exists before the old one goes: a refused
    // configuration leaves the sandbox exactly as it was.
    KD_TRY_VOID(create(checked.kept));
    if (auto r = run_engine({"rm", "-f", name}, 90); !r) {
        remove_container(temp);
        return std::move(r).error();
    }
    // Until the old container ended, its processes could still swap a link in.
    auto again = recheck_mount_sources(checked.kept);
    if (!again.refused.empty()) {
        remove_container(temp);
        KD_TRY_VOID(create(again.kept));
        checked.kept = std::move(again.kept);
        checked.refused.insert(checked.refused.end(), again.refused.begin(), again.refused.end());
    }
    // The real name is free only now that the old container is gone. The start also has to wait
    // until then, since both containers publish the same port when it is unchanged.
    KD_TRY_VOID(run_engine({"rename", temp, name}, 90));
    KD_TRY_VOID(run_engine({"start", name}, 90));
    KD_TRY_VOID(wait_for_sshd(port));
    // Same host-key volume, same key; pinned again in case the volume was new.
    (void)pin_host_key(name);
    if (!checked.refused.empty()) {
        std::string text = "The sandbox was restarted without some of its folders:";
        for (const auto& r : checked.refused) text += " " + r;
        return Error(std::move(text));
    }
    return {};
}

}  // namespace kd
