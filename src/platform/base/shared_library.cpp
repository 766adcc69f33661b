/*
 * Loads a library by trying each candidate name in turn, and resolves symbols from the handle it
 * keeps. Any failure prints one line naming the purpose and the library to standard error, then
 * ends the process with status 1.
 */
#include "platform/base/shared_library.h"

#include <cstdio>
#include <dlfcn.h>
#include <unistd.h>

namespace quorvane_desktop::platform {

namespace {

[[noreturn]] void cannot_load(const char* purpose, const char* library, const char* what, const char* symbol)
{
    std::fprintf(stderr, "%s: %s %s%s\n", purpose, library, what, symbol);
    // _exit flushes no stdio buffers, so the message is flushed first. It also runs no atexit
    // handlers or static destructors.
    std::fflush(stderr);
    _exit(1);
}

} // namespace

SharedLibrary::SharedLibrary(const char* purpose, const char* library, std::initializer_list<const char*> names)
    : m_purpose(purpose)
    , m_library(library)
{
    for (const char* name : names) {
        // The first name that opens wins, and later names are never tried. RTLD_NOW resolves every
        // symbol at load, so a broken library fails here rather than at a later call.
        if ((m_handle = dlopen(name, RTLD_NOW | RTLD_LOCAL)))
            return;
    }
    cannot_load(m_purpose, m_library, "cannot be loaded", "");
}

void* SharedLibrary::find(const char* symbol) const
{
    void* found = dlsym(m_handle, symbol);
    if (!found)
        cannot_load(m_purpose, m_library, "lacks ", symbol);
    return found;
}

} // namespace quorvane_desktop::platform
