// Name lookups of the static helper programs. A static program cannot load the
// host's NSS modules safely (they are built against the host's C library, not
// the one linked in), so names resolve through the C library's built-in files
// and DNS back-ends only, whatever nsswitch.conf lists. This runs before main,
// ahead of any lookup.
#include <nss.h>

namespace kd {
namespace {

[[maybe_unused]] const bool builtin_lookups_only = [] {
    ::__nss_configure_lookup("hosts", "files dns");
    ::__nss_configure_lookup("passwd", "files");
    ::__nss_configure_lookup("group", "files");
    return true;
}();

}  // namespace
}  // namespace kd
