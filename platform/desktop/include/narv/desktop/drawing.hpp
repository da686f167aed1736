#pragma once
// How a window's pages are drawn.
#include <filesystem>

namespace narv::desktop {

enum class Drawing {
  Composited,  // layers put together through the machine's GL driver
  Direct,      // painted straight into the window, without a GL driver
};

// Composited where the machine has a graphics device to render with (a render node in `devices`),
// direct where it has none. Without one the GL driver is the processor's own rasteriser: it costs
// the web process some 190 MB (its compiler and a texture behind every layer) and the processor
// time that painting directly would not.
Drawing drawing_for_machine(const std::filesystem::path& devices = "/dev/dri");

}  // namespace narv::desktop
