#include "platform/base/secret_text.h"

#include <cstring>

namespace quorvane_desktop::platform {

void wipe(std::string& text)
{
    // explicit_bzero is not removed by the optimizer even though the bytes are never read again. The whole
    // capacity is cleared, since a shorter text may have been assigned over a longer one.
    if (text.capacity() > 0)
        explicit_bzero(text.data(), text.capacity());
    text.clear();
}

} // namespace quorvane_desktop::platform
