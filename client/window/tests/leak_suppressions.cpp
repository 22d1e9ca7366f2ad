// LeakSanitizer's suppressions for this test program: Mesa's drivers and Xlib keep process-wide
// caches that they never free. Nothing of our own is covered.
#include <dlfcn.h>

#include <initializer_list>

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libGLX_mesa.so\n"
         "leak:swrast_dri.so\n"
         "leak:libglapi.so\n"
         "leak:libLLVM\n"
         "leak:libX11.so\n"
         "leak:libX11-xcb.so\n"
         "leak:libxcb.so\n";
}

namespace {

// Mesa unloads its driver when the last window closes; the leak check at exit would then find
// frames in no library and could not match them. Keeping the driver loaded keeps its name.
struct KeepMesaLoaded {
  KeepMesaLoaded() {
    for (const char* lib : {"libGLX_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"})
      dlopen(lib, RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE);
  }
} keep_mesa_loaded;

}  // namespace
