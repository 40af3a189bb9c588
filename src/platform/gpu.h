// Whether this machine has a graphics device the display stack can render
// with. Without one, OpenGL is emulated on the processor (Mesa's llvmpipe),
// and every new shader costs a compile by LLVM: the shell then has WebKit
// paint on the processor directly. Callable from any thread.
#pragma once

namespace kd {

bool has_gpu_render_node();

}  // namespace kd
