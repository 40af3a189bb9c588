#include "sandbox/sandbox.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdlib>
#include <filesystem>

#include <unistd.h>

#include "cli/cli.h"
#include "platform/file_lock.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/random.h"
#include "sandbox/detail.h"

namespace kd {

namespace {

std::string setting(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : std::string(fallback);
}

// The recipe; "@BASE@" becomes the base image's id, so the image is pinned to
// exactly the base it was built on and a new base changes the template hash.
// Every package the image needs is in the local base already; the install step
// reaches the network only on a base that lacks them. The Kiro CLI lives under
// /opt, outside the home volume, so a rebuilt image updates existing sandboxes;
// its install script was fetched and checked against the release manifest's
// digest by the program before the build.
constexpr std::string_view k_recipe = R"(FROM @BASE@
ENV DEBIAN_FRONTEND=noninteractive TZ=Etc/UTC LANG=C.UTF-8
RUN pkgs="ca-certificates curl unzip git sudo openssh-server tini python3 python3-pip python3-venv"; \
    dpkg -s $pkgs >/dev/null 2>&1 || { apt-get update && apt-get install -y --no-install-recommends $pkgs; }; \
    rm -rf /var/lib/apt/lists/*
RUN useradd -m -s /bin/bash ubuntu \
 && printf 'ubuntu ALL=(ALL) NOPASSWD: ALL\n' > /etc/sudoers.d/ubuntu && chmod 0440 /etc/sudoers.d/ubuntu \
 && install -d -m 700 -o ubuntu -g ubuntu /home/ubuntu/.ssh \
 && install -d -m 700 /etc/ssh/host_keys
RUN sed -i -E -e 's/^#?[[:space:]]*PermitRootLogin.*/PermitRootLogin no/' \
      -e 's/^#?[[:space:]]*PasswordAuthentication.*/PasswordAuthentication no/' \
      -e 's/^#?[[:space:]]*PubkeyAuthentication.*/PubkeyAuthentication yes/' \
      -e 's|^#?[[:space:]]*AuthorizedKeysFile.*|AuthorizedKeysFile .ssh/authorized_keys|' /etc/ssh/sshd_config \
 && printf 'HostKey /etc/ssh/host_keys/ssh_host_ed25519_key\nHostKey /etc/ssh/host_keys/ssh_host_rsa_key\nAcceptEnv LANG LC_*\n' >> /etc/ssh/sshd_config \
 && rm -f /etc/ssh/ssh_host_*_key /etc/ssh/ssh_host_*_key.pub \
 && mkdir -p /run/sshd
COPY entrypoint.sh /usr/local/bin/entrypoint.sh
RUN chmod 755 /usr/local/bin/entrypoint.sh && install -d -o ubuntu -g ubuntu /opt/kiro
COPY kiro-install.sh /opt/kiro-install.sh
USER ubuntu
RUN HOME=/opt/kiro sh /opt/kiro-install.sh && test -x /opt/kiro/.local/bin/kiro-cli
USER root
RUN rm -f /opt/kiro-install.sh \
 && ln -sf /opt/kiro/.local/bin/kiro-cli /usr/local/bin/kiro-cli \
 && if [ -x /opt/kiro/.local/bin/kiro-cli-chat ]; then ln -sf /opt/kiro/.local/bin/kiro-cli-chat /usr/local/bin/kiro-cli-chat; fi
EXPOSE 22
ENTRYPOINT ["/usr/bin/tini", "--", "/usr/local/bin/entrypoint.sh"]
)";

// authorized_keys is created when missing and never truncated: a key the
// user added inside the sandbox survives a restart. Only the folder and that
// file change owner and mode, never anything below them: whatever else lies
// there is the user's (and a folder mounted there would be the host's).
constexpr std::string_view k_entrypoint = R"(#!/bin/sh
set -e
mkdir -p /etc/ssh/host_keys
for type in rsa ecdsa ed25519; do
  key=/etc/ssh/host_keys/ssh_host_${type}_key
  [ -f "$key" ] || ssh-keygen -q -t "$type" -N '' -f "$key"
done
if mountpoint -q /home/ubuntu/.ssh; then
  echo "entrypoint: /home/ubuntu/.ssh is a shared folder; left as it is" >&2
else
  mkdir -p /home/ubuntu/.ssh
  [ -f /home/ubuntu/.ssh/authorized_keys ] || : > /home/ubuntu/.ssh/authorized_keys
  chmod 700 /home/ubuntu/.ssh
  chmod 600 /home/ubuntu/.ssh/authorized_keys
  chown ubuntu:ubuntu /home/ubuntu/.ssh /home/ubuntu/.ssh/authorized_keys
fi
mkdir -p /run/sshd
exec /usr/sbin/sshd -D -e \
  -h /etc/ssh/host_keys/ssh_host_rsa_key \
  -h /etc/ssh/host_keys/ssh_host_ecdsa_key \
  -h /etc/ssh/host_keys/ssh_host_ed25519_key
)";

bool image_matches(const std::string& hash) {
    auto r = run_engine_output({"image", "inspect", sandbox_image()}, 20);
    if (!r || !r->success()) return false;
    auto j = parse_json(r->out);
    if (!j || !j->is_array() || j->empty()) return false;
    const Json& labels = (*j)[0].value("/Config/Labels"_json_pointer, Json());
    if (!labels.is_object()) return false;
    auto it = labels.find(sandbox_label() + ".template-hash");
    return it != labels.end() && it->is_string() && it->get<std::string>() == hash;
}

// The base image's id ("sha256:…" form accepted by FROM), or none when the
// engine has no such image.
Result<std::optional<std::string>> base_image_id() {
    auto r = run_engine_output({"image", "inspect", "--format", "{{.Id}}", sandbox_base_image()}, 20);
    if (!r) return std::move(r).error();
    std::string id = trim(lossy_utf8(r->out));
    if (!r->success() || id.empty()) return std::optional<std::string>();
    for (char c : id)
        if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && !(c >= 'a' && c <= 'z'))
            return Error("unexpected base image id: " + id);
    return std::optional<std::string>(id);
}

std::string last_line(std::string_view text) {
    std::string t = trim(text);
    auto nl = t.rfind('\n');
    return nl == std::string::npos ? t : trim(std::string_view(t).substr(nl + 1));
}

// A build's temporary folder, removed with all it holds when the build ends.
struct BuildDir {
    std::string path;
    BuildDir() = default;
    BuildDir(const BuildDir&) = delete;
    BuildDir& operator=(const BuildDir&) = delete;
    ~BuildDir() {
        if (path.empty()) return;
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
        // Files the root of rootless Podman's namespace made may be owned by subordinate ids.
        if (std::filesystem::exists(path, ec) && active_engine() == ContainerEngine::podman)
            (void)sandbox_detail::run_program(engine_program(), {"unshare", "rm", "-rf", path}, 60);
    }
};

Result<void> make_build_dir(BuildDir& dir, const std::string& prefix) {
    auto suffix = random_hex(4);
    if (!suffix) return Error("couldn't create a temp build directory: " + suffix.error().text);
    std::string path = temp_dir() + "/" + prefix + *suffix;
    std::error_code made;
    if (!std::filesystem::create_directory(path, made))
        return Error("couldn't create a temp build directory: " + (made ? made.message() : std::string("it exists")));
    dir.path = std::move(path);
    return {};
}

// The root file system made by the carried script, imported as the base. As
// any account but root it runs as root of rootless Podman's user namespace,
// which maps the account's subordinate ids, so the tree keeps its owners.
Result<void> build_base_image(const SandboxProgress& progress) {
    namespace fs = std::filesystem;
    BuildDir build;
    KD_TRY_VOID(make_build_dir(build, "kd-sandbox-base-"));
    const std::string& dir = build.path;
    const std::string tarball = dir + "/base.tar";
    std::vector<std::string> cmd = {"-c", std::string(make_base_script()), "kd-make-base", tarball};
    std::string program = "sh";
    if (::geteuid() != 0 && active_engine() == ContainerEngine::podman) {
        cmd.insert(cmd.begin(), {"unshare", "sh"});
        program = engine_program();
    }
    if (progress) progress("base-build");
    auto r = sandbox_detail::run_program(program, cmd, 1200);
    if (!r) return Error("The sandbox base couldn't be made: " + r.error().text);
    const std::string why = last_line(lossy_utf8(r->err));
    switch (r->code) {
        case 0: break;
        case 3: return Error("The sandbox base can't be made: debootstrap isn't installed.");
        case 4: return Error("The sandbox base can't be made: neither an image registry nor the Debian mirror can be reached.");
        case 5: return Error("The sandbox base can't be made: it needs administrator rights.");
        default: return Error("The sandbox base couldn't be made: " + why);
    }
    if (progress) progress("base-import");
    return run_engine({"import", "-q", "--change", "CMD [\"/bin/bash\"]", tarball, sandbox_base_image()}, 600);
}

// The cached base, else the public one where the engine can pull it, else one
// made on this machine.
Result<std::string> ensure_base_image(const SandboxProgress& progress) {
    auto id = base_image_id();
    if (!id) return std::move(id).error();
    if (*id) return **id;
    if (progress) progress("base-pull");
    const std::string upstream = setting("KELVRA_DUNVIK_SANDBOX_UPSTREAM", "docker.io/library/ubuntu:22.04");
    auto pulled = run_engine_output({"pull", "-q", upstream}, 600);
    if (pulled && pulled->success()) {
        KD_TRY_VOID(run_engine({"tag", upstream, sandbox_base_image()}, 20));
    } else {
        KD_TRY_VOID(build_base_image(progress));
    }
    id = base_image_id();
    if (!id) return std::move(id).error();
    if (!*id) return Error("The sandbox base couldn't be made: " + sandbox_base_image() + " is still missing.");
    return **id;
}

// A failed build leaves the image of its last finished step behind, untagged
// and carrying the hash label: nothing uses it, and it would hold its layers.
void remove_failed_build(const std::string& hash_label) {
    auto r = run_engine_output(
        {"images", "-a", "--filter", "label=" + hash_label, "--filter", "dangling=true", "--format", "{{.ID}}"}, 20);
    if (!r || !r->success()) return;
    std::string out = lossy_utf8(r->out);
    std::size_t i = 0;
    while (i < out.size()) {
        auto nl = out.find('\n', i);
        if (nl == std::string::npos) nl = out.size();
        std::string id = trim(out.substr(i, nl - i));
        i = nl + 1;
        if (!id.empty()) (void)run_engine({"rmi", "-f", id}, 90);
    }
}

}  // namespace

std::string sandbox_label() { return setting("KELVRA_DUNVIK_SANDBOX_LABEL", "dev.kelvra.dunvik.sandbox"); }
std::string sandbox_image() { return setting("KELVRA_DUNVIK_SANDBOX_IMAGE", "kelvra-dunvik:local"); }
std::string sandbox_base_image() { return setting("KELVRA_DUNVIK_SANDBOX_BASE", "kelvra-dunvik-base:bookworm"); }

std::uint64_t fnv1a(std::string_view bytes) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return h;
}

std::string fnv1a_hex(std::string_view bytes) {
    static constexpr char hex[] = "0123456789abcdef";
    std::uint64_t h = fnv1a(bytes);
    std::string s(16, '0');
    for (int i = 15; i >= 0; --i, h >>= 4) s[static_cast<std::size_t>(i)] = hex[h & 15];
    return s;
}

std::string sandbox_recipe(std::string_view base_id) {
    std::string r(k_recipe);
    auto at = r.find("@BASE@");
    r.replace(at, 6, base_id);
    return r;
}

std::string_view sandbox_entrypoint() { return k_entrypoint; }

std::string template_hash(std::string_view recipe, std::string_view entrypoint) {
    std::string all(recipe);
    all += entrypoint;
    return fnv1a_hex(all);
}

Result<bool> ensure_sandbox_image(const SandboxProgress& progress) {
    // One build at a time for this account's engine store: a second create
    // waits here, then finds the base and the image the first one made.
    std::optional<FileLock> lock;
    if (auto data = local_data_dir()) {
        const std::string dir = *data + "/kelvra-dunvik";
        if (create_dirs(dir, 0700)) {
            auto held = FileLock::acquire(dir + "/sandbox-image.lock");
            if (!held) return Error("couldn't lock the sandbox image build: " + held.error().text);
            lock = std::move(*held);
        }
    }
    auto base = ensure_base_image(progress);
    if (!base) return std::move(base).error();
    std::string recipe = sandbox_recipe(*base);
    std::string hash = template_hash(recipe, k_entrypoint);
    if (image_matches(hash)) return false;

    auto script = fetch_digest_checked_install_script();
    if (!script) return Error("couldn't fetch the Kiro CLI installer: " + script.error().text);

    namespace fs = std::filesystem;
    BuildDir build;
    KD_TRY_VOID(make_build_dir(build, "kd-sandbox-build-"));
    const std::string& dir = build.path;
    if (auto w = write_file_atomic(dir + "/Dockerfile", recipe, 0644, Durability::plain); !w)
        return Error("couldn't stage the Dockerfile: " + w.error().text);
    if (auto w = write_file_atomic(dir + "/entrypoint.sh", k_entrypoint, 0755, Durability::plain); !w)
        return Error("couldn't stage entrypoint.sh: " + w.error().text);
    if (auto w = write_file_atomic(dir + "/kiro-install.sh", *script, 0644, Durability::plain); !w)
        return Error("couldn't stage kiro-install.sh: " + w.error().text);
    const std::string hash_label = sandbox_label() + ".template-hash=" + hash;
    if (progress) progress("image");
    if (auto built = run_engine({"build", "-t", sandbox_image(), "--label", hash_label, dir}, 1200); !built) {
        remove_failed_build(hash_label);
        return std::move(built).error();
    }
    return true;
}

}  // namespace kd
