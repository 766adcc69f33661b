#pragma once

#include <initializer_list>

namespace quorvane_desktop::platform {

// A system library loaded with its first use instead of at exec. What only some runs reach (sending a request,
// checking and unpacking an update) then costs a start nothing: neither the library nor what it brings along is
// mapped, relocated and set up before main.
//
// The first of names that loads is kept for the life of the process, as it would be had the program been linked to
// it, and its symbols stay its own (RTLD_LOCAL). A library that cannot be loaded, or that lacks a symbol, ends the
// process with "<purpose>: <library> cannot be loaded" or "<purpose>: <library> lacks <symbol>": an installation
// that a sound run meets has them all.
class SharedLibrary {
public:
    SharedLibrary(const char* purpose, const char* library, std::initializer_list<const char*> names);

    // The symbol's address; ends the process when the library lacks it.
    void* find(const char* symbol) const;

private:
    const char* m_purpose;
    const char* m_library;
    void* m_handle = nullptr;
};

// Points function, declared by the library's own header, at the library's symbol of that name.
template <class F> void bind(const SharedLibrary& library, F& function, const char* symbol)
{
    function = reinterpret_cast<F>(library.find(symbol));
}

} // namespace quorvane_desktop::platform
