#pragma once

#include "platform/base/result.h"
#include "platform/json/json.h"
#include "platform/ui/webview_window.h"
#include "platform/web/app.h"
#include "platform/web/bridge/invocation.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace quorvane_desktop {

// Reads one keyed argument of a command. Specialize for a record type (with `expected`, the kind named in type
// errors) next to the command that needs it.
template <class T> struct ArgDecoder;

template <> struct ArgDecoder<std::string> {
    static Result<std::string> decode(const nlohmann::json& value);
};
template <> struct ArgDecoder<std::vector<std::string>> {
    static Result<std::vector<std::string>> decode(const nlohmann::json& value);
};
template <> struct ArgDecoder<bool> {
    static Result<bool> decode(const nlohmann::json& value);
};
template <> struct ArgDecoder<std::uint64_t> {
    static Result<std::uint64_t> decode(const nlohmann::json& value);
};
// Any JSON value, taken as it is.
template <> struct ArgDecoder<nlohmann::json> {
    static Result<nlohmann::json> decode(const nlohmann::json& value);
};

// For a decoder that refuses a member given twice: among the members of an object that the decoder reads (fields),
// the first one named again, in the order written, as "duplicate field `{}`". Members of other names may repeat.
std::optional<std::string> repeated_field(
    const platform::json::Value& value, std::initializer_list<std::string_view> fields);

// One field of a record argument: its name in the object form, its place in the tuple form, whether it must be
// there, and the reader that stores it into the record.
template <class T> struct RecordField {
    std::string_view name;
    std::size_t position;
    bool required;
    Result<void> (*read)(T& record, const nlohmann::json& value);
};

template <auto Member> struct MemberOf;
template <class T, class M, M T::*Member> struct MemberOf<Member> {
    using Record = T;
    using Type = M;
};

// The reader of a field that ArgDecoder reads as it is: RecordField<R> { "app", 0, true, read_member<&R::app> }.
template <auto Member> Result<void> read_member(typename MemberOf<Member>::Record& record, const nlohmann::json& value)
{
    QV_TRY_ASSIGN(record.*Member, ArgDecoder<typename MemberOf<Member>::Type>::decode(value));
    return {};
}

// Reads a record argument that the page may pass as a tuple or as an object. A tuple holds the fields by position,
// the required ones first: fewer than those is refused as "struct {name} with {count} elements", more than all of
// them with too_many. An object holds them by name, read in the order fields lists them (list them in the order
// the object's members come, which is by name); other names are ignored, and then a missing required field is
// refused by its name.
template <class T>
Result<T> decode_record(const nlohmann::json& value, std::string_view name, std::span<const RecordField<T>> fields,
    std::string_view too_many)
{
    T record {};
    if (value.is_array()) {
        std::size_t required = 0;
        for (const auto& field : fields)
            required += field.required ? 1 : 0;
        if (value.size() < required) {
            return failure(platform::json::invalid_length(
                value.size(), "struct " + std::string(name) + " with " + std::to_string(fields.size()) + " elements"));
        }
        if (value.size() > fields.size())
            return failure(platform::json::invalid_length(value.size(), too_many));
        for (std::size_t position = 0; position < value.size(); ++position) {
            for (const auto& field : fields) {
                if (field.position == position)
                    QV_TRY(field.read(record, value[position]));
            }
        }
        return record;
    }
    if (!value.is_object())
        return failure(platform::json::invalid_type(value, "struct " + std::string(name)));
    for (const auto& field : fields) {
        if (auto member = value.find(field.name); member != value.end())
            QV_TRY(field.read(record, *member));
    }
    for (const auto& field : fields) {
        if (field.required && !value.contains(field.name))
            return failure(platform::json::missing_field(field.name));
    }
    return record;
}

// JSON text a command wrote itself, in the member order it chose; it reaches the page as written.
struct JsonText {
    std::string text;
};

struct Answer;

// The threads a waiting job may hold while it waits.
enum class WaitBudget {
    // The runtime's blocking pool, shared by the person's file, dialog and account commands.
    shared,
    // A small pool of its own, for the page's calls that a remote website answers (or holds) when it likes: a page
    // can start any number of them, and however many the website holds, they never make a shared job wait.
    remote,
};

// The part of a command that waits on the disk, the network or the person. The handler makes its quick checks
// where it runs and hands this job back; the dispatcher runs it on the runtime's pool of its budget and answers the
// page with what it returns, so no handler answers by hand. The job may hold what cannot be copied; what it holds is
// released only after its answer was sent.
class Waiting {
public:
    // The constraint leaves out the result type, which names Answer before Answer is complete; the body checks it.
    template <class Job>
    requires std::is_invocable_v<Job&>
    explicit Waiting(Job job, WaitBudget budget = WaitBudget::shared)
        : m_job(std::make_unique<Holder<Job>>(std::move(job)))
        , m_budget(budget)
    {
        static_assert(std::is_convertible_v<std::invoke_result_t<Job&>, Result<Answer>>);
    }
    Waiting(Waiting&&) noexcept = default;
    Waiting& operator=(Waiting&&) noexcept = default;
    ~Waiting();

    // Runs the job once; the dispatcher calls this on the pool of the job's budget.
    Result<Answer> run();
    WaitBudget budget() const { return m_budget; }

private:
    struct Job {
        virtual ~Job() = default;
        virtual Result<Answer> run() = 0;
    };
    template <class F> struct Holder;
    std::unique_ptr<Job> m_job;
    WaitBudget m_budget;
};

// What a command answers with when it succeeds: a JSON value (JSON null for nothing), JSON text, raw bytes, or work
// that waits and gives one of these later.
struct Answer : std::variant<nlohmann::json, JsonText, platform::OutgoingBytes, Waiting> {
    using variant::variant;
};

template <class F> struct Waiting::Holder final : Job {
    explicit Holder(F fn)
        : m_fn(std::move(fn))
    {
    }
    Result<Answer> run() override { return m_fn(); }
    F m_fn;
};

inline Waiting::~Waiting() = default;
inline Result<Answer> Waiting::run()
{
    return m_job->run();
}

// What a command's handler gets: the invocation and typed readers of its arguments. Each reader returns the
// refusal text the page receives when the argument cannot be had.
class CommandContext {
public:
    CommandContext(platform::App& app, platform::Invocation& invocation)
        : m_app(app)
        , m_invocation(invocation)
    {
    }

    platform::App& app() const { return m_app; }
    const std::string& command() const { return m_invocation.command; }
    // The request: the body and headers as they came.
    const platform::Invocation& request() const { return m_invocation; }

    // The calling page window.
    Result<std::shared_ptr<platform::WebviewWindow>> window() const;

    // The managed state T, under the argument name that refusals mention.
    template <class T> Result<std::shared_ptr<T>> state(std::string_view name) const
    {
        if (auto found = m_app.try_state<T>())
            return found;
        return failure(state_missing_text(name));
    }

    // A required keyed argument.
    template <class T> Result<T> arg(std::string_view key) const
    {
        QV_TRY_ASSIGN(const nlohmann::json* member, keyed(key, false));
        QV_TRY(refuse_repeated<T>(key));
        return wrap(key, ArgDecoder<T>::decode(*member));
    }

    // A keyed argument whose absence, or JSON null, is none.
    template <class T> Result<std::optional<T>> optional_arg(std::string_view key) const
    {
        QV_TRY_ASSIGN(const nlohmann::json* member, keyed(key, true));
        if (!member || member->is_null())
            return std::optional<T>();
        QV_TRY(refuse_repeated<T>(key));
        QV_TRY_ASSIGN(T value, wrap(key, ArgDecoder<T>::decode(*member)));
        return std::optional<T>(std::move(value));
    }

    // The value of the request header name (compared without regard to case), or none.
    std::optional<std::string_view> header(std::string_view name) const;
    // The raw bytes the page sent as the body, refused when the page sent a JSON argument instead.
    Result<std::shared_ptr<platform::IncomingBytes>> raw_body() const;

private:
    // The member named key; null when it is absent and absence is allowed. Refusals are wrapped already.
    Result<const nlohmann::json*> keyed(std::string_view key, bool absent_allowed) const;
    template <class T> Result<T> wrap(std::string_view key, Result<T> value) const
    {
        if (!value)
            return failure(invalid_args(key, value.error()));
        return value;
    }
    // The body keeps only the last of members given twice. A decoder with a duplicate test (a static
    // `duplicate(const platform::json::Value&)` answering the refusal or none) sees the argument as it was sent.
    template <class T> Result<void> refuse_repeated(std::string_view key) const
    {
        if constexpr (requires(const platform::json::Value& value) { ArgDecoder<T>::duplicate(value); }) {
            if (m_invocation.json_text.empty())
                return {};
            auto sent = as_sent(key);
            if (!sent)
                return {};
            if (auto reason = ArgDecoder<T>::duplicate(*sent))
                return failure(invalid_args(key, *reason));
        }
        return {};
    }
    // The member named key of the body as the page wrote it (the last of that name, as in the body); none when
    // the text was not kept or has no such member.
    std::optional<platform::json::Value> as_sent(std::string_view key) const;
    std::string invalid_args(std::string_view key, std::string_view reason) const;
    std::string state_missing_text(std::string_view name) const;

    platform::App& m_app;
    platform::Invocation& m_invocation;
};

enum class CommandKind {
    // Runs on the main thread inside the dispatcher's call and answers before it returns.
    sync,
    // Runs as a task on the async runtime; nothing is decoded before the task starts.
    async,
};

using CommandHandler = Result<Answer> (*)(CommandContext&);

struct CommandRow {
    std::string_view name;
    CommandKind kind;
    CommandHandler handler;
};

// Only names of these lengths can match a command.
inline constexpr std::size_t shortest_command_name = 7;
inline constexpr std::size_t longest_command_name = 23;

// For a module's static_assert: every name of its rows has a length that can match.
constexpr bool command_names_fit(std::span<const CommandRow> rows)
{
    for (const auto& row : rows) {
        if (row.name.size() < shortest_command_name || row.name.size() > longest_command_name)
            return false;
    }
    return true;
}

// Where the dispatcher runs what it does not run in place: a task on the runtime's workers, or a job on its
// blocking pool.
using Spawn = std::function<void(std::function<void()>)>;

// Where the dispatcher runs asynchronous rows (the runtime's workers) and the jobs of waiting answers (its blocking
// pool, or for the remote budget its remote pool; without a remote spawner those go to the blocking one too).
struct Spawners {
    Spawn task;
    Spawn blocking;
    Spawn remote = {};
};

// Sends a command's result through the responder; a waiting answer is spawned as a job of its budget first and
// sent from there.
void send_answer(platform::Responder& responder, Result<Answer> result, const Spawners& spawners);

} // namespace quorvane_desktop
