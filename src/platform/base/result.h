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

#define QV_CONCAT_INNER(a, b) a##b
#define QV_CONCAT(a, b) QV_CONCAT_INNER(a, b)

// Returns the error of a failed Result from the enclosing function, which returns any Result.
#define QV_TRY(expression)                                                                                             \
    do {                                                                                                               \
        if (auto qv_try_result = (expression); !qv_try_result)                                                         \
            return ::quorvane_desktop::failure(std::move(qv_try_result).error());                                      \
    } while (0)

// Declares or assigns lhs from the value of a Result, or returns its error from the enclosing function:
// QV_TRY_ASSIGN(auto grants, context.state<Grants>("grants"));
#define QV_TRY_ASSIGN(lhs, expression) QV_TRY_ASSIGN_IMPL(QV_CONCAT(qv_try_value_, __LINE__), lhs, expression)
#define QV_TRY_ASSIGN_IMPL(temporary, lhs, expression)                                                                 \
    auto temporary = (expression);                                                                                     \
    if (!temporary)                                                                                                    \
        return ::quorvane_desktop::failure(std::move(temporary).error());                                              \
    lhs = std::move(*temporary)
