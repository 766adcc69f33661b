#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvane_desktop::platform {

// Decodes every "%" followed by two hexadecimal digits (either case) into the byte of that value and copies every
// other byte ("+" stays "+"). A "%" that does not begin such an escape refuses the whole text.
std::optional<std::string> percent_decode(std::string_view text);
// The same, but a "%" that does not begin such an escape stays as it is, as URL parsers read a host.
std::string percent_decode_keeping_invalid(std::string_view text);

} // namespace quorvane_desktop::platform
