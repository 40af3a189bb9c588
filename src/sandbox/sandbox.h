// Container sandboxes: a labelled container of the program's own image that
// runs an SSH server on a loopback port and has a Host block of its own in the
// user's SSH configuration, so every other area reaches it as an ordinary SSH
// target whose alias is the container name.
//
// The engine (Docker when installed, else Podman) is driven only through its
// command-line program; every engine command has a time-out that ends the
// command's whole process tree. Everything here is blocking and meant for the
// runtime's blocking pool; any thread may call it. The engine holds all
// sandbox state; the SSH configuration and the pinned host keys are edited
// under one lock (this process and others), atomically and with a backup.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/json_util.h"
#include "platform/result.h"

namespace kd {

struct Target;

// ---- engine ----

enum class ContainerEngine { docker, podman };

std::string_view engine_command_name(ContainerEngine e);  // "docker" / "podman"
std::string_view engine_display_name(ContainerEngine e);  // "Docker" / "Podman"
std::string_view engine_desktop_name(ContainerEngine e);  // "Docker Desktop" / "Podman Desktop"

// Chosen once per process: Docker when installed, else Podman when installed,
// else Docker.
ContainerEngine active_engine();
std::optional<std::string> engine_path(ContainerEngine e);
bool engine_installed(ContainerEngine e);
// The discovered program, or the bare command name.
std::string engine_program();
// Forgets the cached discovery and choice (tests that change PATH).
void reset_engine_discovery();

struct ProcessOutput {
    std::string out;
    std::string err;
    std::uint32_t code = 0;
    bool success() const { return code == 0; }
};

// Runs the active engine with `args`: the output, or "failed to run command: …"
// / "command timed out after {n}s". A time-out ends the process tree.
Result<ProcessOutput> run_engine_output(const std::vector<std::string>& args, unsigned limit_secs);
// As above, but a non-zero exit is "{program} {args} failed: {stderr}".
Result<void> run_engine(const std::vector<std::string>& args, unsigned limit_secs);
bool engine_running();
// Success, or the active engine's text for a stopped engine.
Result<void> ensure_engine_running();
// Rootless Podman: the engine runs as this account, its containers in a user
// namespace of the account's subordinate ids.
bool engine_rootless();
// The engine status object of `sandbox_engine_status`.
Json sandbox_engine_status_body();
// For an SSH target on this machine whose engine is installed but stopped:
// "Unable to connect. Make sure … is running."; otherwise `error` unchanged.
std::string sandbox_connect_error(const Target& target, const std::string& error);

// ---- image ----

std::string sandbox_label();       // the label key every sandbox carries
std::string sandbox_image();       // "kelvra-dunvik:local"
std::string sandbox_base_image();  // the local base the recipe builds on
// FNV-1a 64 over the bytes, 16 lower-case hex digits.
std::string fnv1a_hex(std::string_view bytes);
std::uint64_t fnv1a(std::string_view bytes);
// The carried recipe for a base image id, and the container's entry script.
std::string sandbox_recipe(std::string_view base_id);
std::string_view sandbox_entrypoint();
std::string template_hash(std::string_view recipe, std::string_view entrypoint);
// Told each slow step as it begins: "base-pull", "base-build", "base-import",
// "image", "container".
using SandboxProgress = std::function<void(std::string_view step)>;
// The carried script that makes the base's root file system as a tarball
// (its argument); exit 3 means no debootstrap, 4 no network, 5 not root.
std::string_view make_base_script();
// True when it built the image, false when the existing image matched. With
// no cached base it pulls the public base, or makes one on this machine.
Result<bool> ensure_sandbox_image(const SandboxProgress& progress = {});

// ---- inspection ----

struct BindMount {
    std::string source;
    std::string destination;
};

std::optional<Json> inspect_container(const std::string& name);
bool is_sandbox_container(const Json& inspection);
// The inspection, or the "isn't a running" / "is a container but not" texts.
Result<Json> require_sandbox(const std::string& name);
std::vector<BindMount> parse_bind_mounts(const Json& inspection);
// [{host_path, vm_path}] in the form shown to the user.
Json sandbox_mounts(const Json& inspection);
std::string map_back_source(std::string_view source);

// ---- SSH access ----

std::string ssh_config_path_or_empty();
Result<bool> ensure_sandbox_keypair();
Result<std::string> read_sandbox_public_key();
Result<void> install_authorized_key(const std::string& name, const std::string& public_key);
std::optional<std::uint16_t> sandbox_ssh_port(const std::string& name);
std::optional<std::uint16_t> parse_port_output(std::string_view out);
// Waits for the "SSH-2.0-" banner on 127.0.0.1:port (30 attempts, a second apart).
Result<void> wait_for_sshd(std::uint16_t port, int attempts = 30);
// Reads the container's ed25519 host key through the engine and pins it for the alias.
Result<void> pin_host_key(const std::string& name);
void unpin_host_key(const std::string& name);

// Pure edits of the configuration text; lines of other blocks keep their bytes.
std::string ssh_host_block(std::string_view alias, std::uint16_t port);
std::string upsert_ssh_host_block(std::string_view text, std::string_view alias, std::uint16_t port);
std::string refresh_ssh_host_port(std::string_view text, std::string_view alias, std::uint16_t port);
std::string drop_ssh_host_block(std::string_view text, std::string_view alias);
std::vector<std::string> config_sandbox_aliases(std::string_view text);

Result<void> write_ssh_host_entry(const std::string& alias, std::uint16_t port);
void update_ssh_config_port(const std::string& alias, std::uint16_t port);
void remove_ssh_host_block(const std::string& alias);
std::vector<std::string> sandbox_config_aliases();

// ---- containers ----

Result<void> validate_sandbox_name(std::string_view name);
// The ssh-style host check plus nothing that reads as an engine option.
Result<void> check_sandbox_host(std::string_view host);
struct SandboxRowState {
    std::string name;
    bool running = false;
};
std::vector<SandboxRowState> parse_ps_rows(std::string_view out);
bool is_port_clash(std::string_view error);
Result<std::uint16_t> reserve_local_port(std::string_view name);

Result<Json> list_sandboxes();
// The listed row of one sandbox, or ""{}" not found after the operation.".
Result<Json> sandbox_row(const std::string& name);
// The default name, else the first free "<default>-N" counting from 2; every
// container name counts, sandbox or not.
std::string propose_sandbox_name(const std::vector<std::string>& taken);
// Under rootless Podman a sandbox maps this account to the image's user
// (uid 1000), so shared folders are the sandbox user's to write and what it
// writes is this account's on the host. Whether an inspected container was
// made so (a recreate keeps what its volumes' owners were made for), and the
// create arguments that make it so.
bool maps_host_user(const Json& inspection);
std::vector<std::string> host_user_mapping_args();
// The host port configured for the container's 22/tcp, from its inspection.
std::optional<std::uint16_t> published_port(const Json& inspection);
Result<Json> sandbox_create_body(const std::string& name, const SandboxProgress& progress = {});
Result<Json> sandbox_start_body(const std::string& host);
Result<Json> sandbox_stop_body(const std::string& host);
Result<Json> sandbox_delete_body(const std::string& host);
Result<Json> sandbox_propose_name_body();
// Re-creates the container with the same name, image, labels, volumes and
// port but `mounts`: the new one is created under a temporary name first, so a
// failed create leaves the old container as it was.
Result<void> recreate_sandbox(const std::string& name, const Json& inspection, const std::vector<BindMount>& mounts,
                              std::uint16_t port);
Result<void> recreate_on_same_port(const std::string& name, const Json& inspection,
                                   const std::vector<BindMount>& mounts);

// ---- mounts and detection ----

std::string normalize_host_path(std::string_view path);
// Whether a canonical host path may be shared, given the canonical home: a
// folder (or file) inside the home, not the home itself, not in one of its
// hidden folders, not the engine's store and not a system folder. The one rule
// of every add and every recreate.
Result<void> check_mountable_source(const std::string& canonical, const std::string& home);
// The user's home folder in canonical form ("" when unknown).
std::string canonical_home();
// The canonical host path, or why it can't be shared.
Result<std::string> check_host_mount_path(const std::string& host_path);
// Every recorded source checked again: the mounts that may stay, and for each
// one left out why (a source that now resolves elsewhere than recorded, a
// link swapped in from inside the sandbox, is left out too).
struct CheckedMounts {
    std::vector<BindMount> kept;
    std::vector<std::string> refused;
};
CheckedMounts recheck_mount_sources(const std::vector<BindMount>& mounts);
// The value of one `--mount` argument, quoted as the engine's CSV reader expects.
std::string bind_mount_argument(std::string_view source, std::string_view destination);
Result<void> check_container_mount_path(std::string_view vm_path);
// The default container path for a new share, given the paths in use.
std::string default_vm_path(std::string_view host_path, const std::vector<BindMount>& mounts);

Result<Json> sandbox_list_mounts_body(const std::string& host);
Result<Json> sandbox_add_mount_body(const std::string& host, const std::string& host_path,
                                    const std::optional<std::string>& vm_path);
Result<Json> sandbox_remove_mount_body(const std::string& host, const std::string& vm_path);
Json sandbox_detect_body(const std::string& host);

}  // namespace kd
