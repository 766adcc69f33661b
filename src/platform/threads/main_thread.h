#pragma once

#include <functional>
#include <string_view>

namespace quorvane_desktop::platform {

// Queues fn on the main thread's loop; it always queues, also when called on the main thread.
void post_to_main(std::function<void()> fn);

// Call once, on the thread that will run the GTK loop, before anything is posted.
void init_main_thread();
bool is_main_thread();
void assert_main_thread();

// A deleter for shared handles to objects that hold GTK or WebKit objects: the last reference may drop on any thread,
// but the object always dies on the main thread. When the loop never runs again the object is left to the end of
// the process, which is sound where running its destructor elsewhere is not.
struct MainThreadDelete {
    template <class T> void operator()(T* object) const
    {
        if (is_main_thread())
            delete object;
        else
            post_to_main([object] { delete object; });
    }
};

// Ends the process at once with message on standard error; for failures a sound run never meets.
[[noreturn]] void fatal(std::string_view message);

} // namespace quorvane_desktop::platform
