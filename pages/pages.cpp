/*
 * Exposes two byte arrays linked in from elsewhere, the bridge script and the sign-in page, as
 * string views over them without copying; each length comes from its size constant, not from a
 * terminator.
 */
#include "pages/pages.h"

#include <cstddef>

extern const unsigned char qv_page_bridge_js[];
extern const std::size_t qv_page_bridge_js_size;
extern const unsigned char qv_page_account_html[];
extern const std::size_t qv_page_account_html_size;

namespace quorvane_desktop::pages {

std::string_view bridge_js()
{
    return { reinterpret_cast<const char*>(qv_page_bridge_js), qv_page_bridge_js_size };
}

std::string_view account_html()
{
    return { reinterpret_cast<const char*>(qv_page_account_html), qv_page_account_html_size };
}

} // namespace quorvane_desktop::pages
