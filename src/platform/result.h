#pragma once

#include <string>
#include <tl/expected.hpp>

namespace quorvane_desktop {

// Errors are texts: what crosses the bridge to the page is the text itself ("not_allowed: ...").
template <class T> using Result = tl::expected<T, std::string>;

inline tl::unexpected<std::string> failure(std::string text)
{
    return tl::unexpected<std::string>(std::move(text));
}

} // namespace quorvane_desktop
