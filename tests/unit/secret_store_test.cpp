#include "platform/secret/secret_store.h"
#include "support/manual_clock.h"
#include "support/silent_secret_service.h"
#include "support/stand_in_server.h"
#include "support/temp_dir.h"
#include "support/wait.h"

#include <chrono>
#include <cstdlib>
#include <future>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <string>
#include <unistd.h>

namespace quorvane_desktop::platform {
namespace {

using namespace std::chrono_literals;

constexpr const char* timed_out_text = "the credential store did not answer in time";

// Items of one test alone: the tests share the session's keyring and run side by side.
SecretEntry test_entry(const std::string& name)
{
    return *SecretStore::entry("com.quorvane.test." + name + "." + std::to_string(::getpid()), "example.test");
}

std::string found_text(const Result<std::optional<SecretText>>& found)
{
    if (!found)
        return "failure: " + found.error();
    if (!*found)
        return "none";
    return std::string((*found)->view());
}

TEST(SecretStore, EntryNeedsServiceAndUser)
{
    EXPECT_FALSE(SecretStore::entry("", "example.test"));
    EXPECT_FALSE(SecretStore::entry("service", ""));
    ASSERT_TRUE(SecretStore::entry("service", "example.test"));
}

TEST(SecretStore, StoresFindsReplacesAndRemoves)
{
    auto& store = SecretStore::shared();
    const auto entry = test_entry("cycle");
    const auto other = test_entry("cycle-other");
    EXPECT_EQ(found_text(store.find(entry)), "none");

    ASSERT_TRUE(store.store(entry, "Test sign-in", "qvt_first"));
    ASSERT_TRUE(store.store(other, "Test sign-in", "qvt_other"));
    EXPECT_EQ(found_text(store.find(entry)), "qvt_first");
    ASSERT_TRUE(store.store(entry, "Test sign-in", "qvt_second"));
    EXPECT_EQ(found_text(store.find(entry)), "qvt_second");

    ASSERT_TRUE(store.remove(entry));
    EXPECT_EQ(found_text(store.find(entry)), "none");
    EXPECT_EQ(found_text(store.find(other)), "qvt_other");
    // Removing what is not there is no failure.
    EXPECT_TRUE(store.remove(entry));
    ASSERT_TRUE(store.remove(other));
}

TEST(SecretStore, SecretThatIsNotTextIsAFailure)
{
    auto& store = SecretStore::shared();
    const auto entry = test_entry("bytes");
    ASSERT_TRUE(store.store(entry, "Test sign-in", "qvt_\xff\xfe"));
    EXPECT_EQ(found_text(store.find(entry)), "failure: the stored secret is not text");
    ASSERT_TRUE(store.remove(entry));
}

// The cases below need a session of their own: the test binary runs itself again, in a child whose environment
// holds QV_SECRET_CHILD, and the child checks what the store does there.
bool in_child(const char* kind)
{
    const char* value = std::getenv("QV_SECRET_CHILD");
    return value && std::string(value) == kind;
}

// Runs the child; success means it ran its one test and that test passed (a skip does not count).
int run_child(const std::string& shell_command)
{
    const int status = std::system(shell_command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string self_path()
{
    return std::filesystem::read_symlink("/proc/self/exe").string();
}

TEST(SecretStoreChild, NoBus)
{
    if (!in_child("no-bus"))
        GTEST_SKIP() << "runs inside SecretStore.WithoutBusEverythingFailsQuickly";
    auto& store = SecretStore::shared();
    const auto entry = test_entry("no-bus");
    // Each call fails for want of a bus, not by running into the store's time limit.
    const auto found = store.find(entry);
    ASSERT_FALSE(found);
    EXPECT_NE(found.error(), timed_out_text);
    const auto stored = store.store(entry, "Test sign-in", "qvt_token");
    ASSERT_FALSE(stored);
    EXPECT_NE(stored.error(), timed_out_text);
    const auto removed = store.remove(entry);
    ASSERT_FALSE(removed);
    EXPECT_NE(removed.error(), timed_out_text);
}

TEST(SecretStoreChild, Locked)
{
    if (!in_child("locked"))
        GTEST_SKIP() << "runs inside SecretStore.LockedKeyringFailsQuickly";
    // Locking asks the person nothing; only unlocking would.
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    ASSERT_TRUE(service) << error->message;
    SecretCollection* collection
        = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    ASSERT_TRUE(collection) << (error ? error->message : "no default keyring");
    GList* objects = g_list_append(nullptr, collection);
    ASSERT_TRUE(secret_service_lock_sync(service, objects, nullptr, nullptr, &error)) << error->message;
    g_list_free(objects);
    g_object_unref(collection);
    g_object_unref(service);

    auto& store = SecretStore::shared();
    const auto entry = test_entry("locked");
    // The answers come from the store itself: the time limit never passes on a clock that stands still, so a call
    // that waited for a prompt would never end (and the suite's timeout would tell).
    testkit::ManualClock still;
    store.set_time_limit(10s, still);
    const auto stored = store.store(entry, "Test sign-in", "qvt_token");
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error(), "the keyring is locked");
    const auto found = store.find(entry);
    EXPECT_TRUE(!found || !*found) << found_text(found);
    // An item that exists but is locked is not handed out either.
    const auto seed = store.find(*SecretStore::entry("com.quorvane.test.seed", "example.test"));
    EXPECT_TRUE(!seed || !*seed) << found_text(seed);
    store.set_time_limit(10s);
}

TEST(SecretStoreChild, Silent)
{
    if (!in_child("silent"))
        GTEST_SKIP() << "runs inside SecretStore.AStoreThatNeverAnswersFailsExactlyAtTheTimeLimit";
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_TRUE(address);
    testkit::SilentSecretService silent(address);
    testkit::ManualClock clock;
    auto& store = SecretStore::shared();
    store.set_time_limit(10s, clock);
    auto found = std::async(std::launch::async, [&] { return store.find(test_entry("silent")); });
    const auto due = clock.next_timer();
    ASSERT_TRUE(due);
    EXPECT_EQ(*due, clock.now() + 10s);
    clock.advance(10s - 1ms);
    EXPECT_TRUE(testkit::wait_until([&] { return silent.calls() > 0; }));
    EXPECT_EQ(found.wait_for(0s), std::future_status::timeout);
    clock.advance(1ms);
    const auto result = found.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), timed_out_text);
    store.set_time_limit(10s);
}

// A store that takes every call and answers none: each call fails at the limit, on the clock the store was given.
TEST(SecretStore, AStoreThatNeverAnswersFailsExactlyAtTheTimeLimit)
{
    if (std::system("command -v dbus-run-session >/dev/null") != 0)
        GTEST_SKIP() << "needs dbus-run-session";
    const std::string command = "dbus-run-session -- env QV_SECRET_CHILD=silent '" + self_path()
        + "' --gtest_filter=SecretStoreChild.Silent 2>/dev/null | grep -qF '[  PASSED  ] 1 test.'";
    EXPECT_EQ(run_child(command), 0);
}

TEST(SecretStore, WithoutBusEverythingFailsQuickly)
{
    const std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY QV_SECRET_CHILD=no-bus "
                                "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus '"
        + self_path() + "' --gtest_filter=SecretStoreChild.NoBus | grep -qF '[  PASSED  ] 1 test.'";
    EXPECT_EQ(run_child(command), 0);
}

TEST(SecretStore, LockedKeyringFailsQuickly)
{
    if (std::system("command -v gnome-keyring-daemon secret-tool dbus-run-session >/dev/null") != 0)
        GTEST_SKIP() << "needs gnome-keyring, secret-tool and dbus-run-session";
    // A keyring of its own, on a bus of its own, so locking it cannot disturb the tests beside this one.
    testkit::TempDir home("qv-keyring");
    std::string script = "export HOME='" + home.str() + "' XDG_DATA_HOME='" + home.str() + "/data' XDG_RUNTIME_DIR='"
        + home.str() + "/run'; mkdir -p \"$XDG_DATA_HOME\" \"$XDG_RUNTIME_DIR\"; chmod 700 \"$XDG_RUNTIME_DIR\"; "
        + "eval \"$(printf pw | gnome-keyring-daemon --unlock --components=secrets)\" >/dev/null; "
        + "secret-tool store --label=seed service com.quorvane.test.seed user example.test <<< seed && "
        + "QV_SECRET_CHILD=locked '" + self_path()
        + "' --gtest_filter=SecretStoreChild.Locked | grep -qF '[  PASSED  ] 1 test.'";
    const std::string command = "dbus-run-session -- bash -c \"$QV_SCRIPT\"";
    testkit::ScopedEnv env("QV_SCRIPT", script);
    EXPECT_EQ(run_child(command), 0);
}

} // namespace
} // namespace quorvane_desktop::platform
