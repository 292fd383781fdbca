// The loader's entry point. ModuleState is constant-initialised, so there is
// nothing to set up or tear down: DllMain does nothing, takes no lock and
// waits for nothing, for every reason code.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE /*instance*/, DWORD /*reason*/, LPVOID /*reserved*/) { return TRUE; }
