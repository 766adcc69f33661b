#pragma once

#include "platform/base/result.h"
#include "platform/base/utf8.h"

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quorvane_desktop::platform::json {

// A JSON document as written: object members keep their order and duplicates, so typed decoders can
// refuse what a map would merge silently.
class Value {
public:
    enum class Kind { Null, Boolean, Integer, Unsigned, Float, String, Array, Object };
    using Array = std::vector<Value>;
    using Member = std::pair<std::string, Value>;
    using Object = std::vector<Member>;

    Value() = default;
    static Value null() { return {}; }
    static Value boolean(bool value) { return Value(std::in_place_type<bool>, value); }
    static Value integer(std::int64_t value) { return Value(std::in_place_type<std::int64_t>, value); }
    static Value unsigned_integer(std::uint64_t value) { return Value(std::in_place_type<std::uint64_t>, value); }
    static Value floating(double value) { return Value(std::in_place_type<double>, value); }
    static Value string(std::string value) { return Value(std::in_place_type<std::string>, std::move(value)); }
    static Value array(Array value) { return Value(std::in_place_type<Array>, std::move(value)); }
    static Value object(Object value) { return Value(std::in_place_type<Object>, std::move(value)); }

    Kind kind() const;
    bool is_null() const { return kind() == Kind::Null; }
    bool is_string() const { return kind() == Kind::String; }
    bool is_boolean() const { return kind() == Kind::Boolean; }
    bool is_array() const { return kind() == Kind::Array; }
    bool is_object() const { return kind() == Kind::Object; }

    bool as_boolean() const;
    const std::string& as_string() const;
    const Array& as_array() const;
    const Object& as_object() const;
    std::int64_t as_integer() const;
    std::uint64_t as_unsigned() const;
    double as_float() const;

private:
    template <class T, class V>
    Value(std::in_place_type_t<T> kind, V&& value)
        : m_value(kind, std::forward<V>(value))
    {
    }

    std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object> m_value;
};

// The integer value as a T, or none when it is not an integer or T cannot hold it.
template <class T> std::optional<T> integer_in_range(const Value& value)
{
    using Limits = std::numeric_limits<T>;
    if (value.kind() == Value::Kind::Integer) {
        const std::int64_t n = value.as_integer();
        if (n < std::int64_t(Limits::min()) || (n >= 0 && std::uint64_t(n) > std::uint64_t(Limits::max())))
            return std::nullopt;
        return T(n);
    }
    if (value.kind() == Value::Kind::Unsigned) {
        const std::uint64_t n = value.as_unsigned();
        if (n > std::uint64_t(Limits::max()))
            return std::nullopt;
        return T(n);
    }
    return std::nullopt;
}

inline constexpr int default_max_depth = 128;

// Strict RFC 8259 parse of one whole document: no byte-order mark, blanks only between tokens, nothing after
// the value, nesting no deeper than max_depth. The error text is for logs only.
Result<Value> parse_strict(std::string_view text, int max_depth = default_max_depth);

// A lenient parse (nlohmann's own rules: a later duplicate member wins) that refuses nesting deeper than max_depth,
// so that copying, writing or comparing the tree never recurses without bound. None when the text is not JSON or
// nests too deep.
std::optional<nlohmann::json> parse_bounded(std::string_view text, int max_depth = default_max_depth);

// The document as a map-based value: a member written twice keeps its later value, as any map reader would.
nlohmann::json to_map(const Value& value);

// The found kind in the reader's error wording: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const Value&);
std::string describe(const nlohmann::json&);

// "invalid type: {found}, expected {expected}".
std::string invalid_type(const Value& found, std::string_view expected);
std::string invalid_type(const nlohmann::json& found, std::string_view expected);
std::string missing_field(std::string_view name); // "missing field `{}`"
std::string duplicate_field(std::string_view name); // "duplicate field `{}`"
std::string invalid_length(std::size_t found, std::string_view expected); // "invalid length {}, expected {}"

} // namespace quorvane_desktop::platform::json
