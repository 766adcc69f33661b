#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace quorvane_desktop::platform {

// Overwrites the bytes of text before they go back to the allocator.
void wipe(std::string& text);

// A text that must not outlive its use, such as an account token: its bytes are overwritten when it is dropped
// or replaced. It cannot be copied by accident; take an explicit copy with view().
class SecretText {
public:
    SecretText() = default;
    explicit SecretText(std::string text)
        : m_text(std::move(text))
    {
    }
    ~SecretText() { wipe(m_text); }
    SecretText(SecretText&& other) noexcept
        : m_text(std::move(other.m_text))
    {
        other.m_text.clear();
    }
    SecretText& operator=(SecretText&& other) noexcept
    {
        if (this != &other) {
            wipe(m_text);
            m_text = std::move(other.m_text);
            other.m_text.clear();
        }
        return *this;
    }
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;

    std::string_view view() const { return m_text; }
    std::size_t size() const { return m_text.size(); }

private:
    std::string m_text;
};

} // namespace quorvane_desktop::platform
