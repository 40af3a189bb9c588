// The clipboard's image for an attachment: a PNG file in Base64, or null when
// the clipboard holds no image. The shell reads the clipboard on its main
// thread; this task only waits for it.
#include "commands/fs/fs.h"

#include <nlohmann/json.hpp>

#include "lib/dispatcher.h"
#include "platform/base64.h"

namespace kd::commands {

Result<Json> read_clipboard_image(Invocation& inv) {
    auto png = inv.app.clipboard_png();
    if (!png) return std::move(png).error();
    if (!*png) return Json(nullptr);
    return Json(base64_encode(**png));
}

}  // namespace kd::commands
