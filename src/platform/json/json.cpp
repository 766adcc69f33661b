/*
 * Provides the JSON layer over nlohmann. Value reads its variant by kind, and parse_strict builds
 * a Value tree from SAX events with a nesting limit. parse_bounded checks the depth in a SAX pass
 * before letting nlohmann build its own tree, and to_map turns a Value into an nlohmann tree. The
 * remaining functions build error texts in one fixed form, with numbers laid out by format_float
 * and strings quoted by debug_quote.
 */
#include "platform/json/json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>

namespace quorvane_desktop::platform::json {

Value::Kind Value::kind() const
{
    // The Kind enumerators must stay in the order of the variant's alternatives, because the index
    // is cast straight to a Kind.
    return static_cast<Kind>(m_value.index());
}

bool Value::as_boolean() const
{
    // std::get throws std::bad_variant_access when the value holds another kind, and every as_
    // accessor below behaves the same way.
    return std::get<bool>(m_value);
}

const std::string& Value::as_string() const
{
    return std::get<std::string>(m_value);
}

const Value::Array& Value::as_array() const
{
    return std::get<Array>(m_value);
}

const Value::Object& Value::as_object() const
{
    return std::get<Object>(m_value);
}

std::int64_t Value::as_integer() const
{
    return std::get<std::int64_t>(m_value);
}

std::uint64_t Value::as_unsigned() const
{
    return std::get<std::uint64_t>(m_value);
}

double Value::as_float() const
{
    return std::get<double>(m_value);
}

namespace {

// Builds a Value tree from nlohmann's SAX events. Containers under construction live on a stack of frames so
// that nesting costs no recursion and the depth limit is a simple size test.
class TreeBuilder {
public:
    explicit TreeBuilder(int max_depth)
        : m_max_depth(max_depth)
    {
    }

    bool null() { return add(Value::null()); }
    bool boolean(bool value) { return add(Value::boolean(value)); }
    // The lexer reports every token that begins with "-" as a signed integer, so zero here was written "-0",
    // which is the floating-point negative zero.
    bool number_integer(std::int64_t value) { return add(value == 0 ? Value::floating(-0.0) : Value::integer(value)); }
    bool number_unsigned(std::uint64_t value) { return add(Value::unsigned_integer(value)); }
    bool number_float(double value, const std::string&) { return add(Value::floating(value)); }
    bool string(std::string& value) { return add(Value::string(std::move(value))); }
    bool binary(nlohmann::json::binary_t&) { return fail("binary value"); }

    bool start_object(std::size_t) { return open(true); }
    // The name waits in the open object's frame until add pairs it with the value that follows.
    bool key(std::string& name)
    {
        m_frames.back().key = std::move(name);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(false); }
    bool end_array() { return close(); }

    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& error)
    {
        // nlohmann's own message becomes the error text, and returning false ends the parse.
        return fail(error.what());
    }

    const std::string& error() const { return m_error; }
    Value take_root() { return std::move(m_root); }

private:
    struct Frame {
        bool is_object = false;
        Value::Array items;
        Value::Object members;
        std::string key;
    };

    bool fail(std::string text)
    {
        m_error = std::move(text);
        return false;
    }

    bool add(Value value)
    {
        // With no container open, the value is the whole document.
        if (m_frames.empty())
            m_root = std::move(value);
        else if (Frame& frame = m_frames.back(); frame.is_object)
            frame.members.emplace_back(std::move(frame.key), std::move(value));
        else
            frame.items.push_back(std::move(value));
        return true;
    }

    bool open(bool is_object)
    {
        // Each open container holds one frame. With max_depth 2, "[[1]]" passes, but the third
        // bracket of "[[[1]]]" fails; returning false stops sax_parse.
        if (m_frames.size() >= static_cast<std::size_t>(m_max_depth))
            return fail("nesting deeper than " + std::to_string(m_max_depth));
        m_frames.emplace_back().is_object = is_object;
        return true;
    }

    bool close()
    {
        // The finished container leaves the stack before it is added, so it lands in its parent's
        // frame, or becomes the root when it was the outermost.
        Frame frame = std::move(m_frames.back());
        m_frames.pop_back();
        return add(frame.is_object ? Value::object(std::move(frame.members)) : Value::array(std::move(frame.items)));
    }

    int m_max_depth;
    std::vector<Frame> m_frames;
    Value m_root;
    std::string m_error;
};

// The shortest text that reads back as the same double, laid out as the reader's error texts show numbers:
// plain decimals with at least one fractional digit ("1.0", "0.001"), exponent form outside that range ("1e20").
std::string format_float(double value)
{
    if (!std::isfinite(value))
        return std::isnan(value) ? "NaN" : value > 0 ? "inf" : "-inf";
    char buffer[64];
    // Without a precision, to_chars writes the shortest form that reads back exactly, in the form
    // d.ddde±XX.
    const auto [end, error] = std::to_chars(std::begin(buffer), std::end(buffer), value, std::chars_format::scientific);
    if (error != std::errc())
        return "NaN";
    std::string_view text(buffer, static_cast<std::size_t>(end - buffer));

    std::string result;
    if (text.starts_with('-')) {
        result += '-';
        text.remove_prefix(1);
    }
    // Zero of either sign stops here: for -0.0 the sign stripped above is kept, giving "-0.0".
    if (value == 0)
        return result + "0.0";

    const std::size_t exponent_at = text.find('e');
    std::string digits(text.substr(0, exponent_at));
    if (digits.size() > 1)
        digits.erase(1, 1); // the decimal point after the first digit
    // std::atoi accepts the sign that the exponent carries, as in "+20".
    const int exponent = std::atoi(std::string(text.substr(exponent_at + 1)).c_str());

    const int length = static_cast<int>(digits.size());
    const int point = exponent + 1; // digits before the decimal point
    // Examples: 1.0 becomes "1e+00", with digits "1" and point 1, giving "1.0". 123.45 has digits
    // "12345" and point 3, giving "123.45". 0.001 has point -2, giving "0.001". 1e20 has point 21
    // and one digit, giving "1e20". 1.5e-7 gives "1.5e-7".
    if (point >= length && point <= 16)
        result += digits + std::string(static_cast<std::size_t>(point - length), '0') + ".0";
    else if (point > 0 && point <= 16)
        result
            += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    else if (point > -5 && point <= 0)
        result += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    else if (length == 1)
        result += digits + "e" + std::to_string(exponent);
    else
        result += digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(exponent);
    return result;
}

void append_hex(std::string& out, unsigned value, int width)
{
    static constexpr char digits[] = "0123456789abcdef";
    char buffer[8];
    int length = 0;
    // Digits are produced lowest first and emitted in reverse. The loop runs until the value is
    // used up and at least width digits exist: 0x1b with width 1 gives "1b", and 7 with width 4
    // gives "0007". Eight places hold any 32-bit value.
    do {
        buffer[length++] = digits[value % 16];
        value /= 16;
    } while (value != 0 || length < width);
    while (length > 0)
        out += buffer[--length];
}

// A string as the reader's error texts show it: in quotation marks, with the escapes of a debugging display.
std::string debug_quote(std::string_view text)
{
    std::string out = "\"";
    for (std::size_t at = 0; at < text.size();) {
        const auto step = utf8_step(text, at);
        const std::string_view sequence = text.substr(at, step.length);
        at += step.length;
        // Each maximal invalid sequence, however long, becomes one U+FFFD, as in lossy_utf8.
        if (!step.valid) {
            out += replacement_character;
            continue;
        }
        const auto byte = static_cast<unsigned char>(sequence[0]);
        switch (byte) {
        case '\t':
            out += "\\t";
            continue;
        case '\n':
            out += "\\n";
            continue;
        case '\r':
            out += "\\r";
            continue;
        case '\0':
            out += "\\0";
            continue;
        case '"':
            out += "\\\"";
            continue;
        case '\\':
            out += "\\\\";
            continue;
        default:
            break;
        }
        // Control characters: C0, DEL and C1 (U+0080 to U+009F, written C2 80 to C2 9F).
        const unsigned code = byte == 0xC2 ? static_cast<unsigned char>(sequence[1]) : byte;
        if (code < 0x20 || (code >= 0x7F && code < 0xA0)) {
            out += "\\u{";
            append_hex(out, code, 1);
            out += '}';
        } else {
            out += sequence;
        }
    }
    return out + "\"";
}

} // namespace

namespace {

// Counts nesting only; the tree is built in a second pass once the text is known to be shallow enough.
class DepthGuard {
public:
    explicit DepthGuard(int max_depth)
        : m_max_depth(max_depth)
    {
    }

    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(std::int64_t) { return true; }
    bool number_unsigned(std::uint64_t) { return true; }
    bool number_float(double, const std::string&) { return true; }
    bool string(std::string&) { return true; }
    bool binary(nlohmann::json::binary_t&) { return false; }
    // Depth rises with each opening bracket and fails once it passes the limit. This allows
    // exactly max_depth levels, the same as TreeBuilder.
    bool start_object(std::size_t) { return ++m_depth <= m_max_depth; }
    bool key(std::string&) { return true; }
    bool end_object() { return --m_depth, true; }
    bool start_array(std::size_t) { return ++m_depth <= m_max_depth; }
    bool end_array() { return --m_depth, true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) { return false; }

private:
    int m_max_depth;
    int m_depth = 0;
};

} // namespace

std::optional<nlohmann::json> parse_bounded(std::string_view text, int max_depth)
{
    DepthGuard guard(max_depth);
    // The strict flag makes any text after the value an error. This pass builds nothing, so a text
    // that is too deep is rejected before nlohmann builds any tree.
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), &guard, nlohmann::json::input_format_t::json, true))
        return std::nullopt;
    // Syntax errors already failed the first pass. With exceptions off, any failure here would
    // come back as a discarded value.
    auto parsed = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (parsed.is_discarded())
        return std::nullopt;
    return parsed;
}

Result<Value> parse_strict(std::string_view text, int max_depth)
{
    // The lexer would skip a byte-order mark and stop at a NUL byte as if the text ended there.
    if (text.starts_with("\xEF\xBB\xBF"))
        return failure("byte-order mark before the value");
    if (text.find('\0') != std::string_view::npos)
        return failure("NUL byte in the text");

    TreeBuilder builder(max_depth);
    // A syntax error or too deep a nesting makes a handler return false, and the builder then
    // holds the message.
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true))
        return failure(builder.error());
    return builder.take_root();
}

nlohmann::json to_map(const Value& value)
{
    switch (value.kind()) {
    case Value::Kind::Null:
        return nullptr;
    case Value::Kind::Boolean:
        return value.as_boolean();
    case Value::Kind::Integer:
        return value.as_integer();
    case Value::Kind::Unsigned:
        return value.as_unsigned();
    case Value::Kind::Float:
        return value.as_float();
    case Value::Kind::String:
        return value.as_string();
    case Value::Kind::Array: {
        auto array = nlohmann::json::array();
        for (const auto& item : value.as_array())
            array.push_back(to_map(item));
        return array;
    }
    case Value::Kind::Object: {
        auto object = nlohmann::json::object();
        // nlohmann's operator[] overwrites, so when a name repeats in the Value, the last member
        // wins.
        for (const auto& [name, member] : value.as_object())
            object[name] = to_map(member);
        return object;
    }
    }
    // Reached only for a kind outside the enumerators.
    return nullptr;
}

std::string describe(const Value& value)
{
    switch (value.kind()) {
    case Value::Kind::Null:
        return "null";
    case Value::Kind::Boolean:
        // The texts take forms such as "integer `42`", "floating point `1.0`" and "string"
        // followed by the text quoted by debug_quote.
        return value.as_boolean() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::Integer:
        return "integer `" + std::to_string(value.as_integer()) + "`";
    case Value::Kind::Unsigned:
        return "integer `" + std::to_string(value.as_unsigned()) + "`";
    case Value::Kind::Float:
        return "floating point `" + format_float(value.as_float()) + "`";
    case Value::Kind::String:
        return "string " + debug_quote(value.as_string());
    case Value::Kind::Array:
        return "sequence";
    case Value::Kind::Object:
        return "map";
    }
    return "null";
}

std::string describe(const nlohmann::json& value)
{
    using Type = nlohmann::json::value_t;
    switch (value.type()) {
    case Type::null:
    // A discarded value, which a failed parse without exceptions gives, reads as null.
    case Type::discarded:
        return "null";
    case Type::boolean:
        return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Type::number_integer:
        return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Type::number_unsigned:
        return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Type::number_float:
        return "floating point `" + format_float(value.get<double>()) + "`";
    case Type::string:
        return "string " + debug_quote(value.get_ref<const std::string&>());
    case Type::binary:
        return "byte array";
    case Type::array:
        return "sequence";
    case Type::object:
        return "map";
    }
    return "null";
}

std::string invalid_type(const Value& found, std::string_view expected)
{
    // Example: the integer 5 with expected "a string" gives "invalid type: integer `5`, expected a
    // string".
    return "invalid type: " + describe(found) + ", expected " + std::string(expected);
}

std::string invalid_type(const nlohmann::json& found, std::string_view expected)
{
    return "invalid type: " + describe(found) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view name)
{
    return "missing field `" + std::string(name) + "`";
}

std::string duplicate_field(std::string_view name)
{
    return "duplicate field `" + std::string(name) + "`";
}

std::string invalid_length(std::size_t found, std::string_view expected)
{
    // Example: invalid_length(3, "2 elements") gives "invalid length 3, expected 2 elements".
    return "invalid length " + std::to_string(found) + ", expected " + std::string(expected);
}

} // namespace quorvane_desktop::platform::json
