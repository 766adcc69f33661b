/*
 * Drives dispatch_command with a table of fake commands that have the argument shapes of real
 * ones, so that name matching, origin checks, argument decoding and answer delivery are tested
 * apart from what commands do. Each invocation carries a Responder whose LogChannel appends the
 * answer to a shared Log under its mutex. Each fake that passes its checks records its command in
 * the same Log through g_log, which the fixture sets for the length of each test. Spawners push
 * tasks and blocking-pool jobs onto deques instead of threads, so a test decides exactly when
 * queued work runs. The last tests check the real command table and qv_info's output.
 */
#include "core/shell_config.h"
#include "files/dialogs.h"
#include "main/dispatch.h"
#include "main/info.h"
#include "platform/web/app.h"
#include "windows/app_windows.h"

#include <deque>
#include <gtest/gtest.h>
#include <mutex>
#include <set>
#include <stdexcept>

namespace quorvane_desktop {
namespace {

using platform::Invocation;

// One answer as the page receives it; for bytes, text holds only the byte count.
struct Answered {
    std::string kind; // "json", "bytes" or "error"
    std::string text;
};

// Keeps every answer of every invocation in the order they came.
struct Log {
    // Taken by add and by ran(), which both append to this Log from whatever work is running at
    // the time.
    std::mutex mutex;
    std::vector<std::pair<std::string, Answered>> answers;
    // Commands whose fake got past every argument check; a refused call adds nothing here.
    std::vector<std::string> ran;

    void add(std::string command, Answered answer)
    {
        std::lock_guard lock(mutex);
        answers.emplace_back(std::move(command), std::move(answer));
    }
};

// Tags each answer with the command it was made for, so that a test can tell a command's answer
// from other entries such as released.
class LogChannel final : public platform::Responder::Channel {
public:
    LogChannel(Log& log, std::string command)
        : m_log(log)
        , m_command(std::move(command))
    {
    }
    void send_json(std::string json_text) override { m_log.add(m_command, { "json", std::move(json_text) }); }
    void send_bytes(platform::OutgoingBytes bytes) override
    {
        // Only the size is kept, so a bytes answer is checked by its length, for example "3" for
        // abc.
        m_log.add(m_command, { "bytes", std::to_string(bytes.size()) });
    }
    void send_error(std::string text) override { m_log.add(m_command, { "error", std::move(text) }); }

private:
    Log& m_log;
    std::string m_command;
};

// Points at the fixture's Log between SetUp and TearDown; the fakes and Held reach the Log through
// it because the table's entries are plain functions with no captured state.
Log* g_log = nullptr;

// Dereferences g_log without a check, so it must only be called while a fixture has set it.
void ran(const CommandContext& context)
{
    std::lock_guard lock(g_log->mutex);
    g_log->ran.push_back(context.command());
}

// No test manages this type on the app, so asking for it as state always yields the
// state-not-managed refusal.
struct Unmanaged {
    static constexpr std::string_view type_name = "quorvane_desktop::Unmanaged";
};

// Stand-ins with the argument shapes of real commands, so that matching and decoding are tested apart from what
// the commands do.
Result<Answer> fake_stat(CommandContext& context)
{
    auto path = context.arg<std::string>("path");
    // Returning before ran() is what lets a table row tell a refused call (runs false) from a
    // served one.
    if (!path)
        return failure(path.error());
    ran(context);
    return Answer(nlohmann::json { { "path", *path } });
}

Result<Answer> fake_fullscreen(CommandContext& context)
{
    auto on = context.arg<bool>("on");
    if (!on)
        return failure(on.error());
    ran(context);
    return Answer(nlohmann::json());
}

// Decodes id, then answer, then missing, and returns the first refusal, which is what
// first_refusal_wins relies on. An optional key that is absent or null comes back empty and is
// reported as none.
Result<Answer> fake_control_reply(CommandContext& context)
{
    auto id = context.arg<std::uint64_t>("id");
    if (!id)
        return failure(id.error());
    auto answer = context.optional_arg<nlohmann::json>("answer");
    if (!answer)
        return failure(answer.error());
    auto missing = context.optional_arg<bool>("missing");
    if (!missing)
        return failure(missing.error());
    ran(context);
    return Answer(nlohmann::json { { "id", *id }, { "answer", answer->value_or("none") },
        { "missing", missing->has_value() ? nlohmann::json(**missing) : "none" } });
}

// Reads no argument, so any body is served, raw bytes included.
Result<Answer> fake_list(CommandContext& context)
{
    ran(context);
    return Answer(nlohmann::json("listed"));
}

Result<Answer> fake_state(CommandContext& context)
{
    auto up = context.state<Unmanaged>("up");
    if (!up)
        return failure(up.error());
    ran(context);
    return Answer(nlohmann::json());
}

Result<Answer> fake_read(CommandContext& context)
{
    auto path = context.arg<std::string>("path");
    if (!path)
        return failure(path.error());
    ran(context);
    return Answer(platform::OutgoingBytes::from_string("abc"));
}

// Returns the window lookup's refusal; the invocations built here have no window, so only that
// refusal is seen, and ran() is never reached.
Result<Answer> fake_caller(CommandContext& context)
{
    auto window = context.window();
    if (!window)
        return failure(window.error());
    return Answer(nlohmann::json());
}

// Waits on the blocking pool for the path given: "/fail" fails there, "/throw" throws there, any other path is
// answered with itself. The job's captures note when they go, so that a test can see them outlive the answer.
Result<Answer> fake_wait(CommandContext& context)
{
    // When path is refused, that refusal is the answer and no job is queued, as
    // AWaitingCommandsRefusalComesWithoutAJob checks.
    QV_TRY_ASSIGN(auto path, context.arg<std::string>("path"));
    ran(context);
    // Its destructor logs released, so the Log shows whether the job's captures were destroyed
    // after the answer.
    struct Held {
        ~Held()
        {
            // Checked because the job might be destroyed after TearDown has cleared g_log.
            if (g_log)
                g_log->add("released", { "", "" });
        }
    };
    // The unique_ptr capture ties Held's lifetime to the job's function object.
    return Waiting([path = std::move(path), held = std::make_unique<Held>()]() -> Result<Answer> {
        if (path == "/fail")
            return failure("not_found: /fail");
        if (path == "/throw")
            throw std::runtime_error("thrown while waiting");
        // JsonText carries ready-made JSON, and the added quotes make the path a JSON string, so
        // /a is answered as "/a".
        return Answer(JsonText { "\"" + path + "\"" });
    });
}

// Names are those of real commands. A row's kind decides whether dispatch runs the handler in
// place (sync) or pushes it as a task (async). qv_list_dir and qv_write_file share fake_wait, so
// the waiting path is tested from both kinds.
constexpr CommandRow fake_table[] = {
    { "qv_list_dir", CommandKind::sync, fake_wait },
    { "qv_write_file", CommandKind::async, fake_wait },
    { "qv_stat", CommandKind::sync, fake_stat },
    { "qv_set_fullscreen", CommandKind::sync, fake_fullscreen },
    { "qv_control_reply", CommandKind::sync, fake_control_reply },
    { "qv_windows_list", CommandKind::sync, fake_list },
    { "qv_updates_status", CommandKind::sync, fake_state },
    { "qv_read_file", CommandKind::async, fake_read },
    { "qv_close_window", CommandKind::sync, fake_caller },
};

// The origin the dispatcher accepts; bare_origin shows that the path part is not needed.
constexpr const char* app_page = "quorvane://localhost/index.html";

// Empty json means the invocation carries the raw bytes 1, 2, 3 instead of a parsed JSON body.
struct Body {
    std::string json; // empty: raw bytes
};

class Dispatch : public ::testing::Test {
protected:
    void SetUp() override { g_log = &log; }
    void TearDown() override { g_log = nullptr; }

    // The view URI is set equal to the origin, so only the origin differs unless a test overrides
    // view_uri. Body text goes through nlohmann::json::parse and must be valid JSON, and the
    // responder logs under the command's name.
    Invocation invocation(std::string command, const Body& body, std::string origin = app_page)
    {
        Invocation result;
        result.command = command;
        result.origin = std::move(origin);
        result.view_uri = result.origin;
        if (body.json.empty())
            result.body = std::make_shared<platform::IncomingBytes>(std::vector<std::uint8_t> { 1, 2, 3 });
        else
            result.body = nlohmann::json::parse(body.json);
        result.responder = platform::Responder(std::make_shared<LogChannel>(log, std::move(command)));
        return result;
    }

    bool dispatch(std::string command, const Body& body, std::string origin = app_page)
    {
        return dispatch_command(fake_table, app, invocation(std::move(command), body, std::move(origin)), spawners());
    }

    // The first spawner collects tasks and the second collects blocking-pool jobs; the remote
    // spawner stays unset unless a test sets it.
    Spawners spawners()
    {
        return {
            [this](std::function<void()> task) { tasks.push_back(std::move(task)); },
            [this](std::function<void()> job) { jobs.push_back(std::move(job)); },
        };
    }

    // Pops each item before calling it, so that work a call pushes onto the same queue is also run
    // before this returns.
    static void run(std::deque<std::function<void()>>& queue)
    {
        while (!queue.empty()) {
            auto next = std::move(queue.front());
            queue.pop_front();
            next();
        }
    }
    // Tasks run before jobs because a task can queue a waiting job.
    void run_tasks()
    {
        run(tasks);
        run(jobs);
    }

    Log log;
    platform::App app { platform::AppOptions {} };
    std::deque<std::function<void()>> tasks;
    std::deque<std::function<void()>> jobs;
};

// runs says whether the fake should pass its checks and call ran().
struct Case {
    const char* label;
    const char* command;
    Body body;
    const char* origin;
    // Empty kind: the dispatcher does not know the name.
    Answered expected;
    bool runs;
};

class DispatchCases : public Dispatch, public ::testing::WithParamInterface<Case> { };

TEST_P(DispatchCases, AnswersAsThePageExpects)
{
    const Case& c = GetParam();
    bool known = dispatch(c.command, c.body, c.origin);
    run_tasks();
    // An unknown name makes dispatch return false and leaves the call unanswered.
    if (c.expected.kind.empty()) {
        EXPECT_FALSE(known);
        EXPECT_TRUE(log.answers.empty());
        return;
    }
    EXPECT_TRUE(known);
    // Every known call gets exactly one answer, whether served or refused.
    ASSERT_EQ(log.answers.size(), 1u);
    EXPECT_EQ(log.answers[0].second.kind, c.expected.kind);
    EXPECT_EQ(log.answers[0].second.text, c.expected.text);
    EXPECT_EQ(log.ran.size(), c.runs ? 1u : 0u);
}

// The rows show that names match only exactly: case, a trailing blank, a prefix or an overlong
// name make a name unknown, and an unknown name from outside is unknown rather than refused.
// Decoding refusals carry their full text, the largest u64 is accepted, and an origin differing in
// scheme, host, port, user part or percent-escaping is refused before the body is looked at.
const Case cases[] = {
    { "wrong_case", "QV_STAT", { R"({"path":"/a"})" }, app_page, {}, false },
    { "trailing_blank", "qv_stat ", { R"({"path":"/a"})" }, app_page, {}, false },
    { "one_letter_short", "qv_sta", { R"({"path":"/a"})" }, app_page, {}, false },
    { "unknown_of_a_matching_length", "qv_statx", { "{}" }, app_page, {}, false },
    { "too_long", "qv_control_drop_sessions", { "{}" }, app_page, {}, false },
    { "empty_name", "", { "{}" }, app_page, {}, false },
    { "unknown_name_from_outside", "qv_nothing", { "{}" }, "https://outside.test/", {}, false },
    { "served", "qv_stat", { R"({"path":"/a"})" }, app_page, { "json", R"({"path":"/a"})" }, true },
    { "extra_members_ignored", "qv_stat", { R"({"zzz":1,"path":"/a","aaa":[1]})" }, app_page,
        { "json", R"({"path":"/a"})" }, true },
    { "raw_bytes_to_a_keyed_command", "qv_stat", { "" }, app_page,
        { "error",
            "invalid args `path` for command `qv_stat`: command qv_stat expected a value for key path but the "
            "IPC call used a bytes payload" },
        false },
    { "missing_key", "qv_stat", { "{}" }, app_page,
        { "error", "invalid args `path` for command `qv_stat`: command qv_stat missing required key path" }, false },
    { "body_not_an_object", "qv_stat", { "[\"/a\"]" }, app_page,
        { "error", "invalid args `path` for command `qv_stat`: command qv_stat missing required key path" }, false },
    { "wrong_type", "qv_stat", { R"({"path":5})" }, app_page,
        { "error", "invalid args `path` for command `qv_stat`: invalid type: integer `5`, expected a string" }, false },
    { "null_for_a_required_key", "qv_set_fullscreen", { R"({"on":null})" }, app_page,
        { "error", "invalid args `on` for command `qv_set_fullscreen`: invalid type: null, expected a boolean" },
        false },
    { "null_for_an_optional_key", "qv_control_reply", { R"({"id":7,"missing":null})" }, app_page,
        { "json", R"({"answer":"none","id":7,"missing":"none"})" }, true },
    { "optional_keys_given", "qv_control_reply", { R"({"id":18446744073709551615,"answer":{"a":1},"missing":true})" },
        app_page, { "json", R"({"answer":{"a":1},"id":18446744073709551615,"missing":true})" }, true },
    { "negative_for_unsigned", "qv_control_reply", { R"({"id":-1})" }, app_page,
        { "error", "invalid args `id` for command `qv_control_reply`: invalid type: integer `-1`, expected u64" },
        false },
    { "fraction_for_unsigned", "qv_control_reply", { R"({"id":1.5})" }, app_page,
        { "error",
            "invalid args `id` for command `qv_control_reply`: invalid type: floating point `1.5`, expected u64" },
        false },
    { "first_refusal_wins", "qv_control_reply", { R"({"answer":1,"missing":"yes"})" }, app_page,
        { "error",
            "invalid args `id` for command `qv_control_reply`: command qv_control_reply missing required key id" },
        false },
    { "no_keyed_arguments_ignores_bytes", "qv_windows_list", { "" }, app_page, { "json", R"("listed")" }, true },
    { "outside_origin", "qv_stat", { R"({"path":"/a"})" }, "https://outside.test/index.html",
        { "error", "Command qv_stat not allowed by ACL" }, false },
    { "outside_origin_refused_before_decoding", "qv_stat", { "" }, "https://outside.test/",
        { "error", "Command qv_stat not allowed by ACL" }, false },
    { "other_port", "qv_stat", { R"({"path":"/a"})" }, "quorvane://localhost:8080/index.html",
        { "error", "Command qv_stat not allowed by ACL" }, false },
    { "other_host", "qv_stat", { R"({"path":"/a"})" }, "quorvane://localhost.evil/index.html",
        { "error", "Command qv_stat not allowed by ACL" }, false },
    { "escaped_host", "qv_stat", { R"({"path":"/a"})" }, "quorvane://local%68ost/index.html",
        { "error", "Command qv_stat not allowed by ACL" }, false },
    { "user_part", "qv_stat", { R"({"path":"/a"})" }, "quorvane://x@localhost/index.html",
        { "error", "Command qv_stat not allowed by ACL" }, false },
    { "other_scheme", "qv_stat", { R"({"path":"/a"})" }, "quorvanes://localhost/index.html",
        { "error", "Command qv_stat not allowed by ACL" }, false },
    { "bare_origin", "qv_stat", { R"({"path":"/a"})" }, "quorvane://localhost", { "json", R"({"path":"/a"})" }, true },
    { "blank_document", "qv_stat", { R"({"path":"/a"})" }, "about:blank",
        { "error", "Command qv_stat not allowed by ACL" }, false },
    { "no_origin", "qv_stat", { R"({"path":"/a"})" }, "", { "error", "Command qv_stat not allowed by ACL" }, false },
    { "state_not_managed", "qv_updates_status", { "{}" }, app_page,
        { "error",
            "state not managed for field `up` on command `qv_updates_status`. You must call `.manage()` before "
            "using this command" },
        false },
    { "async_bytes_answer", "qv_read_file", { R"({"path":"/a"})" }, app_page, { "bytes", "3" }, true },
    { "async_refusal", "qv_read_file", { "" }, app_page,
        { "error",
            "invalid args `path` for command `qv_read_file`: command qv_read_file expected a value for key path "
            "but the IPC call used a bytes payload" },
        false },
    { "caller_without_a_window", "qv_close_window", { "{}" }, app_page,
        { "error", "the caller is not a window with a web view" }, false },
};

// Each generated test is named by its label.
INSTANTIATE_TEST_SUITE_P(
    Table, DispatchCases, ::testing::ValuesIn(cases), [](const auto& info) { return std::string(info.param.label); });

// Sync commands answer inside dispatch itself, so twenty alternating calls log twenty answers in
// call order without running any task; qv_windows_list ignores the path it is sent.
TEST_F(Dispatch, SynchronousCommandsAnswerInTheOrderTheyCame)
{
    for (int i = 0; i < 20; ++i)
        dispatch(i % 2 ? "qv_windows_list" : "qv_stat", { R"({"path":")" + std::to_string(i) + R"("})" });
    ASSERT_EQ(log.answers.size(), 20u);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(log.answers[i].second.text, i % 2 ? R"("listed")" : R"({"path":")" + std::to_string(i) + R"("})");
}

// An async command only queues a task, and the body is not read until that task runs.
TEST_F(Dispatch, AsynchronousCommandsDecodeNothingBeforeTheirTaskRuns)
{
    EXPECT_TRUE(dispatch("qv_read_file", { R"({"path":"/a"})" }));
    EXPECT_TRUE(log.answers.empty());
    EXPECT_TRUE(log.ran.empty());
    ASSERT_EQ(tasks.size(), 1u);
    run_tasks();
    ASSERT_EQ(log.answers.size(), 1u);
    EXPECT_EQ(log.answers[0].second.kind, "bytes");
}

// A waiting answer runs where its budget says: the remote budget on the remote spawner when there is one, every
// other job (and a remote one without that spawner) on the blocking pool.
TEST_F(Dispatch, AWaitingAnswerRunsOnThePoolOfItsBudget)
{
    // on_remote is where the job is expected: on the remote queue or on the blocking-pool queue.
    struct BudgetCase {
        WaitBudget budget;
        bool remote_spawner;
        bool on_remote;
    };
    const BudgetCase cases[] = {
        { WaitBudget::shared, true, false },
        { WaitBudget::remote, true, true },
        { WaitBudget::remote, false, false },
    };
    for (const auto& c : cases) {
        // The trace names the budget by its integer value.
        SCOPED_TRACE(std::to_string(int(c.budget)) + (c.remote_spawner ? " with" : " without"));
        log.answers.clear();
        std::deque<std::function<void()>> remote;
        Spawners chosen = spawners();
        if (c.remote_spawner)
            chosen.remote = [&remote](std::function<void()> job) { remote.push_back(std::move(job)); };
        // send_answer is called directly, without dispatch, to test only where a Waiting answer is
        // routed.
        platform::Responder responder(std::make_shared<LogChannel>(log, "qv_cloud_request"));
        send_answer(
            responder, Answer(Waiting([]() -> Result<Answer> { return Answer(nlohmann::json(1)); }, c.budget)), chosen);
        EXPECT_EQ(remote.size(), c.on_remote ? 1u : 0u);
        EXPECT_EQ(jobs.size(), c.on_remote ? 0u : 1u);
        // Nothing is answered until the queue holding the job is run.
        EXPECT_TRUE(log.answers.empty());
        // Both queues are drained, so the answer arrives whichever queue got the job.
        run(remote);
        run(jobs);
        ASSERT_EQ(log.answers.size(), 1u);
        EXPECT_EQ(log.answers[0].second.text, "1");
    }
}

TEST_F(Dispatch, AWaitingAnswerIsSentFromTheBlockingPoolAfterTheChecksRanInPlace)
{
    struct WaitCase {
        const char* command;
        const char* path;
        Answered expected;
    };
    // /throw shows that an exception thrown in the job becomes an error answer carrying its
    // message.
    const WaitCase cases[] = {
        { "qv_list_dir", "/a", { "json", R"("/a")" } },
        { "qv_list_dir", "/fail", { "error", "not_found: /fail" } },
        { "qv_list_dir", "/throw", { "error", "thrown while waiting" } },
        { "qv_write_file", "/a", { "json", R"("/a")" } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.path);
        log.answers.clear();
        log.ran.clear();
        EXPECT_TRUE(dispatch(c.command, { std::string(R"({"path":")") + c.path + R"("})" }));
        // qv_list_dir is sync and its handler already ran during dispatch; qv_write_file is async
        // and its handler runs here.
        run(tasks);
        // The checks ran where the command runs; nothing is answered before the job.
        EXPECT_EQ(log.ran.size(), 1u);
        EXPECT_TRUE(log.answers.empty());
        ASSERT_EQ(jobs.size(), 1u);
        // Running the job sends the answer and then destroys the job, with Held going with it.
        run(jobs);
        // The job's captures go only once the page has its answer.
        ASSERT_EQ(log.answers.size(), 2u);
        EXPECT_EQ(log.answers[0].first, c.command);
        EXPECT_EQ(log.answers[0].second.kind, c.expected.kind);
        EXPECT_EQ(log.answers[0].second.text, c.expected.text);
        EXPECT_EQ(log.answers[1].first, "released");
    }
}

// A sync waiting command refused by its checks answers at once and queues nothing.
TEST_F(Dispatch, AWaitingCommandsRefusalComesWithoutAJob)
{
    EXPECT_TRUE(dispatch("qv_list_dir", { "{}" }));
    EXPECT_TRUE(jobs.empty());
    ASSERT_EQ(log.answers.size(), 1u);
    EXPECT_EQ(log.answers[0].second.text,
        "invalid args `path` for command `qv_list_dir`: command qv_list_dir missing required key path");
}

TEST_F(Dispatch, ServesOnlyWhenTheMessageAndTheViewAreBothOfTheApp)
{
    const std::string outside = "https://outside.test/index.html";
    const std::vector<std::tuple<std::string, std::string, bool>> cases = {
        { app_page, app_page, true },
        { app_page, "quorvane://localhost/other.html", true },
        // A renderer that claims the app's origin from another page.
        { app_page, outside, false },
        { app_page, "", false },
        { app_page, "quorvane://localhost.outside.test/", false },
        { outside, app_page, false },
    };
    for (const auto& [origin, view_uri, served] : cases) {
        SCOPED_TRACE(origin + " in " + view_uri);
        log.answers.clear();
        auto call = invocation("qv_stat", { R"({"path":"/a"})" }, origin);
        // Overriding view_uri separates the message's origin from the page the view shows, and the
        // command is served only when both belong to the app.
        call.view_uri = view_uri;
        EXPECT_TRUE(dispatch_command(fake_table, app, std::move(call), spawners()));
        ASSERT_EQ(log.answers.size(), 1u);
        // Every call here is answered, so only the ACL refusal text tells a served call from a
        // refused one.
        EXPECT_EQ(log.answers[0].second.text == "Command qv_stat not allowed by ACL", !served);
    }
}

TEST_F(Dispatch, TheShellsTableServesOnlyBuiltCommandsAndOnlyToItsOwnPages)
{
    // Runs the real command table with an empty object as the body.
    auto shell = [this](std::string command, std::string origin) {
        // Both spawners fail the test if called, which proves qv_info is handled in place.
        const Spawn refuse = [](std::function<void()>) { FAIL() << "nothing of this table runs as a task yet"; };
        return dispatch_command(
            command_table(), app, invocation(command, { "{}" }, std::move(origin)), Spawners { refuse, refuse });
    };
    for (const auto& row : command_table()) {
        // shortest_command_name and longest_command_name must bound every real name.
        EXPECT_GE(row.name.size(), shortest_command_name);
        EXPECT_LE(row.name.size(), longest_command_name);
    }
    EXPECT_NE(find_command(command_table(), "qv_info"), nullptr);
    // A case difference makes the name unknown, so nothing is answered.
    EXPECT_FALSE(shell("qv_Info", app_page));
    // A known name from outside is answered with the ACL refusal.
    EXPECT_TRUE(shell("qv_info", "https://outside.test/"));
    // From the app page, qv_info passes the ACL but finds no window behind the call.
    EXPECT_TRUE(shell("qv_info", app_page));
    ASSERT_EQ(log.answers.size(), 2u);
    EXPECT_EQ(log.answers[0].second.text, "Command qv_info not allowed by ACL");
    EXPECT_EQ(log.answers[1].second.text, "the caller is not a window with a web view");
}

// The page's argument as the bridge reads it from the text it was sent as; a page can send any text, so a member
// can come twice even though a script object never holds one twice.
TEST(RepeatedMembers, DecodersThatNameTheErrorSeeTheArgumentAsSent)
{
    platform::App app { platform::AppOptions {} };
    struct Case {
        const char* text;
        std::string expected; // the refusal, or "ok"
    };
    const auto decode = [&app](const char* text, auto decoded) -> std::string {
        // parse_json_body reports whether any object in the text repeats a member, and only then
        // is the text kept on the invocation, so that decoders can read the argument as it was
        // sent.
        auto body = platform::parse_json_body(text);
        if (!body)
            return body.error();
        Invocation invocation;
        invocation.command = "qv_test";
        invocation.body = std::move(body->value);
        // Without a repeat, json_text stays unset and decoders read the parsed body alone.
        if (body->has_duplicate_member)
            invocation.json_text = text;
        CommandContext context(app, invocation);
        auto result = decoded(context);
        return result ? "ok" : result.error();
    };
    // The first list covers OpenArgs: a repeat of a member the decoder reads is refused with its
    // name, while repeats of skipped members, repeats outside the argument and the array form are
    // accepted.
    const auto open_args = [](CommandContext& context) { return context.arg<windows::OpenArgs>("args"); };
    const auto dialog_opts = [](CommandContext& context) { return context.arg<files::DialogOpts>("opts"); };
    const std::string args_refusal = "invalid args `args` for command `qv_test`: ";
    const std::string opts_refusal = "invalid args `opts` for command `qv_test`: ";
    for (const Case& c : {
             Case { R"({"args":{"app":"zzz","app":"notes"}})", args_refusal + "duplicate field `app`" },
             Case { R"({"args":{"app":"notes","paths":[],"search":"","paths":[]}})",
                 args_refusal + "duplicate field `paths`" },
             // Members the decoder skips may repeat, and so may members outside the argument.
             Case { R"({"args":{"app":"notes","x":1,"x":2}})", "ok" },
             Case { R"({"args":{"app":"notes"},"other":{"a":1,"a":2}})", "ok" },
             Case { R"({"args":["notes",[],""]})", "ok" },
         })
        EXPECT_EQ(decode(c.text, open_args), c.expected) << c.text;
    // The second list covers DialogOpts: repeats are caught inside nested filters too, even in a
    // filter sent as an object within the array form.
    for (const Case& c : {
             Case { R"({"opts":{"title":"a","title":"b"}})", opts_refusal + "duplicate field `title`" },
             Case { R"({"opts":{"filters":[{"name":"n","extensions":[],"name":"m"}]}})",
                 opts_refusal + "duplicate field `name`" },
             Case { R"({"opts":[false,[["n",[]],{"extensions":["a"],"name":"n","extensions":["b"]}]]})",
                 opts_refusal + "duplicate field `extensions`" },
             Case { R"({"opts":{"title":"a","filters":[{"name":"n","extensions":[]}],"defaultPath":null}})", "ok" },
         })
        EXPECT_EQ(decode(c.text, dialog_opts), c.expected) << c.text;
}

TEST(CommandTable, JoinsTheModulesWithEveryNameOnce)
{
    std::set<std::string_view> names;
    for (const auto& row : command_table()) {
        // insert returns false for a name already seen, and the streamed name shows which one.
        EXPECT_TRUE(names.insert(row.name).second) << row.name;
        // find_command must return this very row, so a lookup by name finds the row that carries
        // it.
        EXPECT_EQ(find_command(command_table(), row.name), &row);
    }
    // Names from several modules must all be present in the joined table.
    for (const char* name : { "qv_info", "qv_stat", "qv_list_dir", "qv_read_file", "qv_write_file", "qv_launch_files" })
        EXPECT_TRUE(names.contains(name)) << name;
}

TEST(QvInfo, WritesTheSevenMembersInByteOrder)
{
    // A default config gives empty strings and false, while platform and shell come out as linux
    // and 0.4.0. dump() writes members in key order.
    EXPECT_EQ(qv_info("main", ShellConfig {}).dump(),
        R"({"app":"","name":"","platform":"linux","shell":"0.4.0","suite":false,"version":"","windowId":"main"})");

    ShellConfig config;
    // Spaces around the app and an empty name are written as given, untrimmed.
    config.app = " drawings ";
    config.name = "";
    config.version = "2.1.0-beta";
    config.suite = true;
    EXPECT_EQ(qv_info("app-drawings-3", config).dump(),
        R"({"app":" drawings ","name":"","platform":"linux","shell":"0.4.0","suite":true,)"
        R"("version":"2.1.0-beta","windowId":"app-drawings-3"})");
}

} // namespace
} // namespace quorvane_desktop
