// The system clipboard's image, as a PNG file of 8-bit RGBA pixels. Whatever
// image the clipboard offers is read ("image/png" first, so transparency
// survives; else any image target GTK can decode) and encoded anew.
// request_clipboard_png runs on the GTK main thread and answers there, without
// a nested main loop; clipboard_png_blocking may be called from any other
// thread and waits for that answer.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/result.h"

namespace kd::shell {

// The PNG file's bytes; none when the clipboard holds no image.
using ClipboardPng = Result<std::optional<std::string>>;

void request_clipboard_png(std::function<void(ClipboardPng)> done);
ClipboardPng clipboard_png_blocking();

}  // namespace kd::shell
