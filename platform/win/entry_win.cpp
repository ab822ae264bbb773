// The library's process notifications on Windows: DllMain. The library
// pins itself when it is loaded, so that FreeLibrary never unloads it and
// it leaves with the process: its transports run threads (the engine's
// scan), which cannot end under the loader's lock that an unload from
// DllMain would hold them to, and a transport left behind by an unloaded
// library hangs the process's exit. At process end nothing is undone: the
// process takes everything with it.
#include <windows.h>

extern "C" void pvn_library_attach(void);

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    HMODULE self = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCSTR>(instance), &self);
    pvn_library_attach();
  }
  return TRUE;
}
