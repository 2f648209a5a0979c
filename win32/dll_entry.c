/*
 * Entry point of vrk-tebu.dll.
 *
 * The DLL is linked without a C runtime start-up: the codec keeps no state,
 * so there is nothing to construct on load or destroy on unload, and the
 * runtime it calls (errno, memcpy, memset in ucrtbase.dll) initialises itself
 * in its own DLL. What remains of a runtime's default DLL entry is the one
 * thing worth keeping: thread attach and detach notifications are turned off
 * on process attach, so creating and ending threads in the host process never
 * enters this module. Every notification succeeds.
 *
 * The loader calls this with the loader lock held; it must call nothing but
 * KERNEL32.
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

BOOL WINAPI vrk_dll_entry(HINSTANCE module, DWORD reason, LPVOID reserved);

BOOL WINAPI vrk_dll_entry(HINSTANCE module, DWORD reason, LPVOID reserved) {
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) {
        DisableThreadLibraryCalls(module);
    }
    return TRUE;
}
