// The loader's entry point. ModuleState is constant-initialised, so there is
// nothing to set up: DllMain does nothing at load, for a thread, or at
// process exit. When the host's last FreeLibrary unloads the DLL, the time
// source's refresh in progress on its own thread pool (if any) is stopped
// and waited for (it looks for the stop every 10 ms), so that none of its
// code runs once the DLL is unmapped, and its pool is closed, so that the
// worker ends; it takes no lock that the loader holds meanwhile, and waits
// for no thread's end, which needs that lock.
// (before windows.h, whose `near` and `far` are macros)
#include "time_source/time_source.h"

#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE /*instance*/, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_DETACH && reserved == nullptr) orvanta::time_source::stop_before_unload();
    return TRUE;
}
