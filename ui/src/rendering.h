// How the web view should draw on this machine.
#pragma once

#include <filesystem>

namespace dovrik::ui {

// Whether the machine has a graphics device the web view can draw with (a render node under
// `dri`). Without one, the web view's accelerated drawing runs on the processor through a software
// GL: its first frame then comes about half a second late and every frame costs more than drawing
// without it.
bool HasGraphicsDevice(const std::filesystem::path& dri = "/dev/dri");

}  // namespace dovrik::ui
