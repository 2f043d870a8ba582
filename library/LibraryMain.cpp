// The entry point the host calls on a thread of its own once the library is loaded.
#include "gfxkit/Kit.h"
#include "graphics/EglFrontEnd.h"
#include "library/KitOpenVG.h"
#include "platformtext/Text.h"
#include "players/Zephrin.h"
#include "services/Graphics.h"
#include "zlibc/stdio.h"
#include "zlibc/syscalls.h"

int main(int argc, char** argv) {
    zlibc::_initio();
    // Straight to the host: these two lines do not depend on the log level.
    zlibc::sys_debug_print(2, "Inside ZephrinWebKit main");
    zlibc::sys_debug_print(2, "Calling zephrin_main lean <<<");
    zephrin_main(argc, argv);
}

namespace {

// At load, before anything allocates: the graphics kit's entry points go to the EGL front-end,
// and the graphics start-up becomes step 7 of the memory start-up (run at once should memory
// have started already, so no order of static initialisers skips it). The graphics buffers read
// the drawing surface back through the kit's vgReadPixels, and the text engine's OpenVG context and
// glyphs reach EGL and OpenVG through the front-end and the kit. The text engine is reached from below
// through the hooks the platform text module installs (the warm-up, the memory-pressure purge,
// the break iterators).
[[maybe_unused]] const bool gGraphicsInstalled = [] {
    simgfxkit::installInFrontEnd();
    graphics::installGraphicsStartUp();
    Zephrin::Platform::Graphics::installReadPixels(simgfxkit::readPixels);
    Zephrin::Platform::Text::installHooks();
    OrvRender::InstallOpenVGCalls(&zephrin::kitOpenVGCalls());
    return true;
}();

}  // namespace
