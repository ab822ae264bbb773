// The library's process notifications on this platform: attach when the
// shared library is loaded, detach when it is unloaded.
extern "C" void pvn_library_attach(void);
extern "C" void pvn_library_detach(void);

namespace {

__attribute__((constructor)) void on_load() { pvn_library_attach(); }
__attribute__((destructor)) void on_unload() { pvn_library_detach(); }

}  // namespace
