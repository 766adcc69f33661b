/*
 * Tests the updater: ordering of semantic versions, reading the release feed, checking minisign
 * signatures, vetting tar entries, installing a package by swapping whole trees with a trial
 * start, clearing leftovers, and reaching the feed through a proxy. The fixtures build real
 * artefacts with outside tools through shell(): minisign makes keys and signatures, and tar or
 * Python's tarfile makes packages. UpdateInstall keeps a fake installed tree at root. Its
 * install() opens a package, takes tree_at(root) and passes both to install_package. begin_trial
 * and confirm_trial then act on the .update-trial file inside that tree. Several tests fork
 * children and read their outcome from exit statuses or files.
 */
#include "platform/base/unique_fd.h"
#include "platform/updater/feed.h"
#include "platform/updater/install.h"
#include "platform/updater/minisign.h"
#include "platform/updater/package.h"
#include "platform/updater/updater.h"
#include "platform/updater/version.h"
#include "support/stand_in_server.h"
#include "support/temp_dir.h"
#include "support/update_seams.h"

#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sodium.h>
#include <string>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace quorvane_desktop::platform::updater {
namespace {

namespace fs = std::filesystem;
using testkit::read_file;
using testkit::ScopedEnv;
using testkit::StandInReply;
using testkit::StandInServer;
using testkit::TempDir;
using testkit::write_file;

// Runs a command through the shell with stderr merged into the pipe, so the text of any failure
// ends up in the returned output. A nonzero exit fails the test, but the output is still returned.
// If popen itself fails, the result is empty and no expectation is recorded.
std::string shell(const std::string& command)
{
    std::string output;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return output;
    char buffer[4096];
    // fread returns 0 at end of file or on error, which ends the loop.
    while (size_t got = std::fread(buffer, 1, sizeof buffer, pipe))
        output.append(buffer, got);
    EXPECT_EQ(::pclose(pipe), 0) << command << "\n" << output;
    return output;
}

std::string quoted(const fs::path& path)
{
    // Single quotes keep blanks and other shell characters in the test's temporary paths from
    // being split or expanded.
    return "'" + path.string() + "'";
}

// Numeric identifiers compare as numbers, so beta.2 < beta.11. A longer pre-release with an equal
// start is newer (alpha < alpha.1). A numeric identifier is older than an alphanumeric one
// (alpha.1 < alpha.beta). Any pre-release is older than its release. The last entry has the
// largest 64-bit unsigned value as its major number.
TEST(UpdateVersion, OrdersAsSemanticVersioningDoes)
{
    // Each is older than the next.
    const std::vector<std::string> ascending
        = { "0.4.0-alpha", "0.4.0-alpha.1", "0.4.0-alpha.beta", "0.4.0-beta", "0.4.0-beta.2", "0.4.0-beta.11",
              "0.4.0-rc.1", "0.4.0", "0.4.1", "0.10.0", "1.0.0-0", "1.0.0", "2.0.0", "18446744073709551615.0.0" };
    // Only neighbouring pairs are compared, checking each in both directions.
    for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
        const auto older = parse_version(ascending[i]);
        const auto newer = parse_version(ascending[i + 1]);
        ASSERT_TRUE(older && newer) << ascending[i] << " " << ascending[i + 1];
        EXPECT_LT(*older, *newer) << ascending[i] << " < " << ascending[i + 1];
        EXPECT_GT(*newer, *older);
    }
    // Build data takes no part in the order.
    EXPECT_EQ(*parse_version("0.4.0+build.7"), *parse_version("0.4.0"));
    // Two different build suffixes on the same pre-release also compare equal.
    EXPECT_EQ(*parse_version("1.0.0-rc.1+x"), *parse_version("1.0.0-rc.1+y"));
}

TEST(UpdateVersion, RefusesWhatIsNoSemanticVersion)
{
    // Refused for a missing or extra part, a prefix, leading zeros in numbers, empty or trailing
    // identifiers, a character outside letters, digits and hyphen, blanks at either end, a sign,
    // or a major number larger than the 64-bit limit that the ordering test accepts.
    for (const char* text : { "", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.02.3", "1.2.03", "1.2.3-", "1.2.3-01",
             "1.2.3-a..b", "1.2.3+", "1.2.3+a_b", " 1.2.3", "1.2.3 ", "1.-2.3", "1.2.x", "99999999999999999999.0.0" })
        EXPECT_FALSE(parse_version(text)) << '"' << text << '"';
    // Leading zeros are allowed in an alphanumeric pre-release identifier ("0a") and in build data
    // ("001"), and an identifier may start with a hyphen.
    EXPECT_TRUE(parse_version("1.2.3-0a.-x+001"));
}

std::string feed_with(const std::string& version, const std::string& package)
{
    // Builds a feed with a fixed note and date and exactly one platform entry, linux-x86_64, whose
    // object is the given package text.
    return R"({"version":")" + version
        + R"(","notes":"n","pub_date":"2026-12-01T00:00:00Z","platforms":{"linux-x86_64":)" + package + "}}";
}

// Uses an https URL and a size of 10, which the offer test checks to tell this package apart from
// the one in the unknown-members case.
constexpr const char* good_package = R"({"url":"https://127.0.0.1/p.tar.gz","signature":"sig","size":10})";

TEST(UpdateFeed, OffersOnlyANewerVersion)
{
    const auto current = *parse_version("0.4.0");
    struct Case {
        const char* name;
        std::string feed;
        // None: no update; else the offered version.
        std::optional<std::string> offered;
    };
    // read_feed returns a Result holding an optional release. An error means a malformed feed, and
    // an empty optional means nothing newer. An equal or older version is never offered, and an
    // older one needs no platform entry at all.
    const std::vector<Case> cases = {
        { "newer", feed_with("0.5.0", good_package), "0.5.0" },
        { "newer_patch", feed_with("0.4.1", good_package), "0.4.1" },
        { "equal_is_current", feed_with("0.4.0", good_package), std::nullopt },
        { "equal_with_build_data", feed_with("0.4.0+7", good_package), std::nullopt },
        { "older_is_never_offered", feed_with("0.3.9", good_package), std::nullopt },
        { "prerelease_of_current_is_older", feed_with("0.4.0-rc.1", good_package), std::nullopt },
        // An older version needs no package of ours.
        { "older_without_platforms", R"({"version":"0.1.0"})", std::nullopt },
        { "unknown_members_skipped",
            R"({"version":"1.0.0","x":[],"platforms":{"linux-x86_64":{"url":"https://h/p",)"
            R"("signature":"s","size":1,"extra":0},"other":5}})",
            "1.0.0" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto release = read_feed(c.feed, current, "linux-x86_64");
        // The outer Result must succeed for every case here. Only whether a release is offered
        // differs.
        ASSERT_TRUE(release) << release.error();
        EXPECT_EQ(release->has_value(), c.offered.has_value());
        if (*release && c.offered) {
            EXPECT_EQ((*release)->version, *c.offered);
            EXPECT_EQ((*release)->size, (*release)->url == "https://h/p" ? 1u : 10u);
        }
    }
}

TEST(UpdateFeed, MalformedFeedsAreErrors)
{
    const auto current = *parse_version("0.4.0");
    // A newer version makes a missing platforms object or a missing platform entry an error, while
    // an older one does not. Duplicate keys, plain http, a size of 0, a negative or fractional
    // size, and 1099511627776 (1024^4) are all refused. The notes field must be text.
    const std::vector<std::pair<const char*, std::string>> cases = {
        { "not_json", "<html>" },
        { "trailing_text", feed_with("0.5.0", good_package) + "x" },
        { "array", "[]" },
        { "version_missing", R"({"platforms":{}})" },
        { "version_number", R"({"version":5})" },
        { "version_twice", R"({"version":"0.5.0","version":"0.1.0"})" },
        { "version_not_semantic", feed_with("v0.5.0", good_package) },
        { "no_platforms", R"({"version":"0.5.0"})" },
        { "not_our_platform", R"({"version":"0.5.0","platforms":{"windows-x86_64":{}}})" },
        { "url_missing", feed_with("0.5.0", R"({"signature":"s","size":1})") },
        { "url_unencrypted", feed_with("0.5.0", R"({"url":"http://h/p","signature":"s","size":1})") },
        { "signature_missing", feed_with("0.5.0", R"({"url":"https://h/p","size":1})") },
        { "size_missing", feed_with("0.5.0", R"({"url":"https://h/p","signature":"s"})") },
        { "size_zero", feed_with("0.5.0", R"({"url":"https://h/p","signature":"s","size":0})") },
        { "size_negative", feed_with("0.5.0", R"({"url":"https://h/p","signature":"s","size":-1})") },
        { "size_fraction", feed_with("0.5.0", R"({"url":"https://h/p","signature":"s","size":1.5})") },
        { "size_huge", feed_with("0.5.0", R"({"url":"https://h/p","signature":"s","size":1099511627776})") },
        { "notes_object", R"({"version":"0.5.0","notes":{}})" },
    };
    for (const auto& [name, feed] : cases)
        EXPECT_FALSE(read_feed(feed, current, "linux-x86_64")) << name;
}

// A key pair and signatures made by Debian's minisign, the tool that signs our packages.
class Minisign : public ::testing::Test {
protected:
    TempDir dir { "qv-minisign" };
    // The file that every signature in this fixture covers.
    fs::path package = dir.path() / "package.tar.gz";

    // Two key pairs let a signature made by the wrong key be tried. The package ends in a short
    // text so that changing one letter later counts as tampering.
    void SetUp() override
    {
        make_key("key");
        make_key("other");
        write_file(package, std::string(100000, 'p') + "the end");
    }

    void make_key(const std::string& name)
    {
        // -W makes a key without a password, so no prompt blocks the run.
        shell("minisign -G -W -p " + quoted(dir.path() / (name + ".pub")) + " -s "
            + quoted(dir.path() / (name + ".sec")));
    }
    // Returns the whole public key file: a comment line, then the key line.
    std::string pub(const std::string& name = "key") { return read_file(dir.path() / (name + ".pub")); }
    // Each call rewrites the same package.minisig, and its trusted comment names version 0.5.0.
    std::string sign(const std::string& key, const std::string& flags = "")
    {
        const fs::path signature = dir.path() / "package.minisig";
        shell("minisign -S " + flags + " -s " + quoted(dir.path() / (key + ".sec")) + " -m " + quoted(package) + " -x "
            + quoted(signature) + " -t 'velbrook 0.5.0'");
        return read_file(signature);
    }
    // Parsing errors for the key or the signature return first. Only then is the package opened
    // and checked through its descriptor.
    Result<void> verify(const std::string& key_text, const std::string& signature_text)
    {
        QV_TRY_ASSIGN(auto key, parse_public_key(key_text));
        QV_TRY_ASSIGN(auto signature, parse_signature(signature_text));
        UniqueFd fd(::open(package.c_str(), O_RDONLY | O_CLOEXEC));
        return verify_fd(key, signature, fd.get());
    }
};

TEST_F(Minisign, TheKeyAsWrittenInEitherForm)
{
    const std::string signature = sign("key");
    const std::string whole = pub();
    // The key line alone, with its trailing newline, comes after the first line break.
    const std::string line = whole.substr(whole.find('\n') + 1);
    // Accepted forms are the whole file, the key line alone, the line with leading blanks, and the
    // file followed by blank lines.
    for (const std::string& key : { whole, line, "  " + line, whole + "\n\n" }) {
        auto checked = verify(key, signature);
        EXPECT_TRUE(checked) << checked.error();
    }
    // Refused: empty text, a prefix only, a truncated key, two key lines under a comment, and a
    // trusted-comment header instead of an untrusted one.
    for (const std::string& key : { std::string(), std::string("RWQ"), line.substr(0, line.size() - 3),
             "untrusted comment: x\n" + line + line, "trusted comment: x\n" + line })
        EXPECT_FALSE(parse_public_key(key)) << key;
}

TEST_F(Minisign, RefusesEveryBrokenSignature)
{
    const std::string good = sign("key");
    const std::string by_other = sign("other");
    // -l makes a legacy-form signature, which the cases below expect to be refused.
    const std::string legacy = sign("key", "-l");
    ASSERT_TRUE(verify(pub(), good));

    // Splits the text on newlines without keeping them. A final newline adds no empty last line.
    auto lines_of = [](const std::string& text) {
        std::vector<std::string> lines;
        std::size_t at = 0;
        while (at < text.size()) {
            auto end = text.find('\n', at);
            lines.push_back(text.substr(at, end - at));
            at = end == std::string::npos ? text.size() : end + 1;
        }
        return lines;
    };
    const auto parts = lines_of(good);
    // A signature file has four lines: untrusted comment, signature, trusted comment, and the
    // signature that covers the trusted comment.
    ASSERT_EQ(parts.size(), 4u);
    auto joined = [](std::vector<std::string> lines) {
        std::string text;
        for (const auto& line : lines)
            text += line + "\n";
        return text;
    };
    // Changes only the trusted comment and keeps its signature, so the mismatch must be found
    // through that signature.
    auto with_comment = parts;
    with_comment[2] = "trusted comment: velbrook 9.9.9";
    // The other key's signature lines under our key's id: only the signature itself can tell.
    auto foreign = lines_of(by_other);
    auto forged = parts;
    {
        // Our algorithm and key id (the first ten bytes), the other key's signature bytes.
        auto decode = [](const std::string& line) {
            // 74 bytes are the two fields the comment below names, 10 bytes together, plus 64
            // bytes of signature.
            std::vector<unsigned char> bytes(74);
            std::size_t length = 0;
            EXPECT_EQ(sodium_base642bin(bytes.data(), bytes.size(), line.data(), line.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL),
                0);
            return bytes;
        };
        auto ours = decode(parts[1]);
        const auto theirs = decode(foreign[1]);
        // Bytes 10 to 73 come from the other key, so the key id still names our key.
        std::copy(theirs.begin() + 10, theirs.end(), ours.begin() + 10);
        // The encoded length includes the terminating NUL, which the resize below trims away.
        std::string encoded(sodium_base64_ENCODED_LEN(74, sodium_base64_VARIANT_ORIGINAL), '\0');
        sodium_bin2base64(encoded.data(), encoded.size(), ours.data(), ours.size(), sodium_base64_VARIANT_ORIGINAL);
        encoded.resize(std::strlen(encoded.c_str()));
        forged[1] = encoded;
    }

    struct Case {
        const char* name;
        std::string key;
        std::string signature;
        std::string error;
    };
    // The error texts are matched exactly. A foreign key id is reported as another key. A matching
    // id with the wrong bytes is reported as a package that does not match. Missing or short line
    // sets are not minisign signatures at all.
    const std::vector<Case> cases = {
        { "another_key", pub(), by_other, "the package was signed with another key" },
        { "another_key_under_our_id", pub(), joined(forged), "the package does not match its signature" },
        { "tampered_trusted_comment", pub(), joined(with_comment),
            "the trusted comment of the package signature does not match it" },
        { "legacy_form", pub(), legacy, "the package signature has the legacy minisign form, which is not accepted" },
        { "missing", pub(), "", "the package signature is not a minisign signature" },
        { "three_lines", pub(), joined({ parts[0], parts[1], parts[2] }),
            "the package signature is not a minisign signature" },
        { "no_trusted_comment_line", pub(), joined({ parts[0], parts[1], "comment: x", parts[3] }),
            "the package signature is not a minisign signature" },
    };
    for (const auto& c : cases) {
        auto checked = verify(c.key, c.signature);
        ASSERT_FALSE(checked) << c.name;
        EXPECT_EQ(checked.error(), c.error) << c.name;
    }

    // One letter changed at the end of a 100007-byte package must make the earlier good signature
    // fail.
    write_file(package, std::string(100000, 'p') + "the End");
    auto tampered = verify(pub(), good);
    ASSERT_FALSE(tampered);
    EXPECT_EQ(tampered.error(), "the package does not match its signature");
}

TEST(UpdateComment, NamesTheVersionAsAWholeWord)
{
    // The version must stand as its own word, at the start or after a space and at the end or
    // before a space. A doubled space still separates, but a tab does not. A suffix such as -rc.1
    // or +7, or an extra leading digit, means another version. An empty version names nothing.
    struct Case {
        const char* comment;
        const char* version;
        bool named;
    } cases[] = {
        { "velbrook 0.5.0 for linux-x86_64", "0.5.0", true },
        { "0.5.0", "0.5.0", true },
        { "velbrook 0.5.0", "0.5.0", true },
        { "velbrook 0.3.0 for linux-x86_64", "0.5.0", false },
        { "velbrook 0.5.0-rc.1 for linux-x86_64", "0.5.0", false },
        { "velbrook 10.5.0", "0.5.0", false },
        { "velbrook 0.5.0+7", "0.5.0", false },
        { "velbrook  0.5.0", "0.5.0", true },
        { "velbrook\t0.5.0", "0.5.0", false },
        { "", "0.5.0", false },
        { "velbrook  x", "", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(comment_names_version(c.comment, c.version), c.named) << c.comment << " / " << c.version;
}

TEST(UpdatePackageEntry, OnlyPlainEntriesInsideTheTree)
{
    struct Case {
        PackageEntry entry;
        bool allowed;
    };
    // Files and folders must stay under the tree, and a leading "./" is allowed. Symlinks are
    // allowed only when their relative target, resolved from the link's own folder, stays inside.
    // Absolute paths, ".." escapes, empty targets, hard links, special files, and empty or "."
    // names are refused.
    const std::vector<Case> cases = {
        { { "bin/velbrook", EntryKind::file }, true },
        { { "./lib/Velbrook/app/index.html", EntryKind::file }, true },
        { { "./", EntryKind::folder }, true },
        { { "lib/Velbrook/", EntryKind::folder }, true },
        { { "lib/Velbrook/current", EntryKind::symlink, "app" }, true },
        { { "lib/Velbrook/app/up", EntryKind::symlink, "../../../bin/velbrook" }, true },
        { { "lib/x", EntryKind::symlink, "./a/../b" }, true },
        { { "/etc/passwd", EntryKind::file }, false },
        { { "//etc/passwd", EntryKind::file }, false },
        { { "../outside", EntryKind::file }, false },
        { { "lib/../../outside", EntryKind::file }, false },
        { { "lib/..", EntryKind::folder }, false },
        { { "lib/out", EntryKind::symlink, "/etc" }, false },
        { { "lib/out", EntryKind::symlink, "../.." }, false },
        { { "lib/out", EntryKind::symlink, "../a/../../b" }, false },
        { { "top", EntryKind::symlink, ".." }, false },
        { { "lib/empty", EntryKind::symlink, "" }, false },
        { { "lib/hard", EntryKind::hardlink, "bin/velbrook" }, false },
        { { "dev/null", EntryKind::special }, false },
        { { "", EntryKind::file }, false },
        { { ".", EntryKind::file }, false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(bool(check_entry(c.entry)), c.allowed) << c.entry.path << " -> " << c.entry.link_target;
}

// A fake installed tree: an executable that prints its version, and the app folder.
void make_tree(const fs::path& root, const std::string& version)
{
    fs::create_directories(root / "bin");
    fs::create_directories(root / "lib" / "Velbrook" / "app");
    fs::create_directories(root / "share" / "applications");
    // The executable prints its version, and whole_version compares that output with the two
    // version files below.
    write_file(root / "bin" / "velbrook", "#!/bin/sh\necho " + version + "\n");
    fs::permissions(root / "bin" / "velbrook", fs::perms(0755));
    write_file(root / "lib" / "Velbrook" / "app" / "index.html", "<p>" + version + "</p>");
    write_file(root / "lib" / "Velbrook" / "shell.json", R"({"version":")" + version + R"("})");
}

std::string version_of(const fs::path& root)
{
    // Returns the raw JSON text, so tests compare it with a full {"version":...} string.
    return read_file(root / "lib" / "Velbrook" / "shell.json");
}

// Tars made by Python's tarfile, which writes any entry it is told to, hostile ones included.
fs::path make_tar(const fs::path& dir, const std::string& name, const std::string& python_entries)
{
    // Every tar starts with the folders, an executable and a shell.json holding the version text
    // "hostile". The case's add() lines are then appended before close.
    const fs::path tar = dir / name;
    const fs::path script = dir / (name + ".py");
    write_file(script,
        "import io, sys, tarfile\n"
        "t = tarfile.open(sys.argv[1], 'w:gz')\n"
        "def add(name, kind=tarfile.REGTYPE, data=b'x', link=''):\n"
        "    info = tarfile.TarInfo(name); info.type = kind; info.linkname = link; info.mode = 0o755\n"
        "    info.size = len(data) if kind == tarfile.REGTYPE else 0\n"
        "    t.addfile(info, io.BytesIO(data) if kind == tarfile.REGTYPE else None)\n"
        "for kind in ('bin', 'lib', 'lib/Velbrook'):\n"
        "    add(kind, tarfile.DIRTYPE)\n"
        "add('bin/velbrook', data=b'#!/bin/sh\\n')\n"
        "add('lib/Velbrook/shell.json', data=b'{\"version\":\"hostile\"}')\n"
            + python_entries + "t.close()\n");
    // The interpreter is named by its absolute path.
    shell("/usr/bin/python3 " + quoted(script) + " " + quoted(tar));
    return tar;
}

class UpdateInstall : public ::testing::Test {
protected:
    TempDir dir { "qv-install" };
    // Canonical, so root holds no links and its path compares exactly with the one in the "another
    // start" error text.
    fs::path root = fs::canonical(dir.path()) / "velbrook";
    fs::path outside = dir.path() / "outside";

    void SetUp() override
    {
        make_tree(root, "0.4.0");
        fs::create_directories(outside);
    }

    fs::path package_of(const std::string& version)
    {
        // Each version gets its own tree and tar beside root, so packaging never touches the
        // installed tree.
        const fs::path tree = dir.path() / ("tree-" + version);
        make_tree(tree, version);
        const fs::path tar = dir.path() / ("velbrook-" + version + ".tar.gz");
        // Packs only bin, lib and share, relative to the tree, as an installed tree holds them.
        shell("tar -C " + quoted(tree) + " -czf " + quoted(tar) + " bin lib share");
        return tar;
    }

    Result<void> install(const fs::path& package, const UpdaterSeams& seams = {})
    {
        UniqueFd fd(::open(package.c_str(), O_RDONLY | O_CLOEXEC));
        // A root that tree_at refuses fails the installation with tree_at's error before the
        // package is read.
        QV_TRY_ASSIGN(auto tree, tree_at(root));
        return install_package(tree, fd.get(), seams);
    }

    // The tree at root is whole: its executable runs and its files agree on one version.
    std::string whole_version()
    {
        // tree_at must still accept root, so a failed install cannot leave a tree it would later
        // refuse.
        EXPECT_TRUE(tree_at(root)) << tree_at(root).error();
        const std::string printed = shell(quoted(root / "bin" / "velbrook"));
        const std::string version = printed.substr(0, printed.find('\n'));
        EXPECT_EQ(version_of(root), R"({"version":")" + version + R"("})");
        EXPECT_EQ(read_file(root / "lib" / "Velbrook" / "app" / "index.html"), "<p>" + version + "</p>");
        return version;
    }
};

TEST_F(UpdateInstall, SwapsTheTreeAndKeepsTheOldOneUntilTheNewOneStarted)
{
    ASSERT_TRUE(install(package_of("0.5.0")));
    EXPECT_EQ(whole_version(), "0.5.0");
    // After installing, the trial file reads "installed" and the old tree waits at
    // other_tree_path(root).
    EXPECT_EQ(read_file(root / ".update-trial"), "installed");
    EXPECT_EQ(version_of(other_tree_path(root)), R"({"version":"0.4.0"})");
    // Nothing is installed over a tree that has not started yet.
    EXPECT_FALSE(install(package_of("0.6.0")));

    UniqueFd starting;
    // The start holds the descriptor in starting while it runs, and the trial file records this
    // process's id.
    ASSERT_EQ(begin_trial(root, {}, &starting), TrialState::on_trial);
    EXPECT_EQ(read_file(root / ".update-trial"), "starting " + std::to_string(::getpid()));
    // Another start while this one still runs leaves the trial alone.
    const pid_t other = ::fork();
    // _exit skips the exit handlers and destructors copied from the parent, so the child cannot
    // tear down the shared fixture.
    if (other == 0)
        ::_exit(begin_trial(root) == TrialState::none ? 0 : 1);
    int status = 0;
    ASSERT_EQ(::waitpid(other, &status, 0), other);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(whole_version(), "0.5.0");
    ASSERT_TRUE(confirm_trial(root));
    // Once the start is confirmed and its descriptor released, the trial file and the old tree
    // must both be gone.
    starting.reset();
    EXPECT_FALSE(fs::exists(root / ".update-trial"));
    EXPECT_FALSE(fs::exists(other_tree_path(root)));
    EXPECT_EQ(begin_trial(root), TrialState::none);
    EXPECT_EQ(whole_version(), "0.5.0");
}

TEST_F(UpdateInstall, ANewTreeThatNeverCameUpGivesWayToTheOldOne)
{
    // The new tree is installed first, so the child's begin_trial marks a start and then ends
    // without confirming it.
    ASSERT_TRUE(install(package_of("0.5.0")));
    // The start of the new tree ended before it came up: its process is gone.
    const pid_t child = ::fork();
    if (child == 0) {
        (void)begin_trial(root);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The trial file now names a process that has exited.
    ASSERT_EQ(read_file(root / ".update-trial"), "starting " + std::to_string(child));

    // The next start sees that the earlier start is over and puts the old tree back.
    EXPECT_EQ(begin_trial(root), TrialState::rolled_back);
    EXPECT_EQ(whole_version(), "0.4.0");
    EXPECT_FALSE(fs::exists(root / ".update-trial"));
    EXPECT_FALSE(fs::exists(other_tree_path(root)));

    // The id of a starter that is gone soon names another process (here the first of all): that is no start
    // still under way.
    ASSERT_TRUE(install(package_of("0.5.0")));
    write_file(root / ".update-trial", "starting 1");
    EXPECT_EQ(begin_trial(root), TrialState::rolled_back);
    EXPECT_EQ(whole_version(), "0.4.0");
    EXPECT_FALSE(fs::exists(root / ".update-trial"));
}

TEST_F(UpdateInstall, HostilePackagesWriteNothingOutsideAndKeepTheRunningTree)
{
    // Each case adds entries that write outside the tree through an absolute path, a "..", a
    // symlink, a hard link or a device node. Some cases combine links that each stay inside alone
    // but lead out together, in either order, or loop.
    const std::vector<std::pair<const char*, std::string>> cases = {
        { "absolute_path", "add('" + (outside / "abs").string() + "')\n" },
        { "dot_dot", "add('lib/../../outside/dotdot')\n" },
        { "link_out_then_write_through",
            "add('lib/Velbrook/out', tarfile.SYMTYPE, link='" + outside.string()
                + "')\nadd('lib/Velbrook/out/through')\n" },
        { "relative_link_out", "add('lib/Velbrook/up', tarfile.SYMTYPE, link='../../../outside')\n" },
        { "hard_link_out",
            "add('lib/Velbrook/hard', tarfile.LNKTYPE, link='" + (outside / "target").string() + "')\n" },
        { "device", "add('lib/Velbrook/null', tarfile.CHRTYPE)\n" },
        { "fifo", "add('lib/Velbrook/pipe', tarfile.FIFOTYPE)\n" },
        // Each link alone stays inside; the second leads out through the first.
        { "link_through_a_link",
            "add('lib/Velbrook/top', tarfile.SYMTYPE, link='../..')\n"
            "add('lib/Velbrook/out', tarfile.SYMTYPE, link='top/..')\n" },
        { "link_through_a_later_link",
            "add('lib/Velbrook/out', tarfile.SYMTYPE, link='top/../outside')\n"
            "add('lib/Velbrook/top', tarfile.SYMTYPE, link='../..')\n" },
        { "link_loop",
            "add('lib/Velbrook/a', tarfile.SYMTYPE, link='b')\nadd('lib/Velbrook/b', tarfile.SYMTYPE, link='a')\n" },
        { "name_of_a_folder_through_a_link",
            "add('lib/Velbrook/top', tarfile.SYMTYPE, link='../..')\nadd('lib/Velbrook/top/lib/x')\n" },
    };
    // A file outside that a hard-link entry would rewrite. It must still read "keep".
    write_file(outside / "target", "keep");
    for (const auto& [name, entries] : cases) {
        SCOPED_TRACE(name);
        auto installed = install(make_tar(dir.path(), std::string(name) + ".tar.gz", entries));
        EXPECT_FALSE(installed);
        // After every case the outside folder still holds only target, no staged tree or trial
        // file is left, and the installed tree still starts as 0.4.0.
        EXPECT_EQ(testkit::entries_of(outside), std::set<std::string> { "target" });
        EXPECT_EQ(read_file(outside / "target"), "keep");
        EXPECT_FALSE(fs::exists(other_tree_path(root)));
        EXPECT_FALSE(fs::exists(root / ".update-trial"));
        EXPECT_EQ(whole_version(), "0.4.0");
    }
    // The same tar without a hostile entry installs: the refusals above are the entries'.
    EXPECT_TRUE(install(make_tar(dir.path(), "plain.tar.gz", "")));
}

TEST_F(UpdateInstall, RefusesTreesThatAreNotOurOwn)
{
    // A foreign file under lib makes the tree one the installer will not replace.
    write_file(root / "lib" / "libother.so", "");
    auto shared = install(package_of("0.5.0"));
    ASSERT_FALSE(shared);
    EXPECT_NE(shared.error().find("holds more than Velbrook"), std::string::npos) << shared.error();
    // The foreign file is removed so the next part tests only the package.
    fs::remove(root / "lib" / "libother.so");

    // A package that is no tree of ours is not swapped in.
    fs::create_directories(dir.path() / "stray");
    write_file(dir.path() / "stray" / "readme", "x");
    // A package whose only entry is a readme, with no executable or app files.
    shell("tar -C " + quoted(dir.path() / "stray") + " -czf " + quoted(dir.path() / "stray.tar.gz") + " readme");
    EXPECT_FALSE(install(dir.path() / "stray.tar.gz"));
    EXPECT_EQ(whole_version(), "0.4.0");
}

// A power cut at each step of an installation, and of the first start after it: whatever the step, the tree at
// root starts, and it is the old or the new version whole.
TEST_F(UpdateInstall, ACutAtAnyStepLeavesATreeThatStarts)
{
    const fs::path package = package_of("0.5.0");
    // killed_at(step) makes the child die by SIGKILL at that named step of installing, starting,
    // confirming or rolling back.
    for (const char* step : { "staging", "extracted", "marked", "exchanged", "trial", "confirmed", "rolled-back" }) {
        SCOPED_TRACE(step);
        const pid_t child = ::fork();
        if (child == 0) {
            const auto seams = testkit::killed_at(step);
            // Exit code 3 means the installation failed before the step was reached, so the signal
            // check below fails.
            if (!install(package, seams))
                ::_exit(3);
            // The rolled-back step needs a start that never came up, so that step skips
            // confirmation.
            const bool fail_start = std::string_view(step) == "rolled-back";
            if (begin_trial(root, seams) == TrialState::on_trial && !fail_start)
                (void)confirm_trial(root, seams);
            if (fail_start) {
                // The first start of the new tree never came up; the next one puts the old tree back.
                const pid_t starter = ::fork();
                if (starter == 0)
                    ::_exit(0);
                ::waitpid(starter, nullptr, 0);
                write_file(root / ".update-trial", "starting " + std::to_string(starter));
                (void)begin_trial(root, seams);
            }
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // The child must have died by the kill at the step, not exited.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the step was not reached";

        // The next start settles what the cut left.
        (void)begin_trial(root);
        // Whatever the cut left must start whole as either the old or the new version.
        const std::string version = whole_version();
        EXPECT_TRUE(version == "0.4.0" || version == "0.5.0") << version;
        (void)confirm_trial(root);
        // Confirming must not change which version is installed.
        EXPECT_EQ(whole_version(), version);

        // Back to the old tree for the next step.
        fs::remove_all(root);
        fs::remove_all(other_tree_path(root));
        make_tree(root, "0.4.0");
    }
}

// The check and the download reach the feed as every other client of the shell reaches its peers: through the proxy
// that the environment names, unless the feed's host is one to reach direct.
struct UpdaterProxyCase {
    const char* label;
    std::vector<std::pair<const char*, const char*>> environment;
    bool via_proxy;
};

class UpdaterProxy : public testing::TestWithParam<UpdaterProxyCase> { };

TEST_P(UpdaterProxy, ReadsTheFeedThroughTheProxyTheEnvironmentNames)
{
    testkit::NoProxyEnvironment clean;
    StandInServer site;
    StandInServer proxy;
    const std::string current = R"({"version":"0.0.1"})";
    // Both servers answer the same feed, so the request counts alone show which one the updater
    // reached.
    site.on("GET /feed.json", [&](const auto&) { return StandInReply { 200, current }; });
    proxy.on("GET /feed.json", [&](const auto&) { return StandInReply { 200, current }; });
    std::vector<std::unique_ptr<ScopedEnv>> set;
    for (const auto& [name, value] : GetParam().environment)
        set.push_back(std::make_unique<ScopedEnv>(name, value == std::string("PROXY") ? proxy.base() : value));
    // Version 1.0.0 is newer than the feed's 0.0.1, so the check succeeds with no offer.
    auto updater = Updater::create(site.base() + "/feed.json", "RWQkey", "1.0.0");
    ASSERT_TRUE(updater) << updater.error();
    auto offered = updater->check();
    ASSERT_TRUE(offered) << offered.error();
    EXPECT_FALSE(*offered);
    EXPECT_EQ(proxy.count("GET /feed.json"), GetParam().via_proxy ? 1u : 0u);
    EXPECT_EQ(site.count("GET /feed.json"), GetParam().via_proxy ? 0u : 1u);
}

// Proxy variables are read in upper case and lower case. In the two NO_PROXY cases the proxy
// points at port 1, where nothing answers, so reaching the feed at all shows the request went
// direct.
INSTANTIATE_TEST_SUITE_P(Updater, UpdaterProxy,
    testing::Values(UpdaterProxyCase { "none", {}, false },
        UpdaterProxyCase { "all_proxy", { { "ALL_PROXY", "PROXY" } }, true },
        UpdaterProxyCase { "https_proxy", { { "https_proxy", "PROXY" } }, true },
        UpdaterProxyCase { "http_proxy", { { "HTTP_PROXY", "PROXY" } }, true },
        UpdaterProxyCase {
            "no_proxy_goes_direct", { { "HTTPS_PROXY", "http://127.0.0.1:1" }, { "NO_PROXY", "127.0.0.1" } }, false },
        UpdaterProxyCase { "lower_no_proxy_goes_direct",
            { { "ALL_PROXY", "http://127.0.0.1:1" }, { "no_proxy", "127.0.0.1" } }, false }),
    [](const auto& info) { return std::string(info.param.label); });

// The key is needed only to verify a package: a malformed one leaves the check of the feed as it is, and the
// installation fails with the key's fault before anything is fetched.
TEST(Updater, AMalformedKeyFailsOnlyTheInstallation)
{
    testkit::NoProxyEnvironment clean;
    StandInServer site;
    std::string feed = R"({"version":"0.0.1"})";
    site.on("GET /feed.json", [&](const auto&) { return StandInReply { 200, feed }; });
    // The key starts like a key but cannot be parsed, yet create still succeeds.
    const std::string key = "RWQ not a key";
    auto updater = Updater::create(site.base() + "/feed.json", key, "1.0.0");
    ASSERT_TRUE(updater) << updater.error();
    auto current = updater->check();
    ASSERT_TRUE(current) << current.error();
    EXPECT_FALSE(*current);

    // The package lies where nothing answers: reaching for it would fail with another text.
    feed = feed_with("1.1.0", good_package);
    auto offered = updater->check();
    ASSERT_TRUE(offered) << offered.error();
    ASSERT_TRUE(*offered);
    EXPECT_EQ((*offered)->version, "1.1.0");
    auto installed = updater->download_and_install(**offered);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), parse_public_key(key).error());
}

// A full disk while the new tree is written: the installer says so in the system's words, and the running tree and
// its neighbours stay as they were. The tree lives on a small file system of its own, in a mount namespace of a child.
TEST_F(UpdateInstall, AFullDiskSaysSoAndKeepsTheRunningTree)
{
    // The mount point for the small file system, created before the fork so it exists in the
    // child.
    const fs::path small = dir.path() / "small";
    fs::create_directories(small);
    // Content that gzip cannot squeeze, larger than the file system.
    const fs::path tree = dir.path() / "tree-big";
    make_tree(tree, "0.5.0");
    // 3000000 random bytes do not compress and are larger than the 1 MiB file system mounted
    // below.
    shell("head -c 3000000 /dev/urandom > " + quoted(tree / "lib" / "Velbrook" / "big"));
    const fs::path package = dir.path() / "big.tar.gz";
    shell("tar -C " + quoted(tree) + " -czf " + quoted(package) + " bin lib share");
    const fs::path report = dir.path() / "report";

    const pid_t child = ::fork();
    if (child == 0) {
        // A plain mount namespace needs privilege. Without it, a user namespace is tried as well.
        // Exit 2 means neither works and the test is skipped.
        if (::unshare(CLONE_NEWNS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            ::_exit(2);
        // Making every mount private first keeps the tmpfs from appearing in the parent's
        // namespace.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
            || ::mount("qv-small", small.c_str(), "tmpfs", 0, "size=1m") != 0)
            ::_exit(2);
        const fs::path root_here = small / "velbrook";
        make_tree(root_here, "0.4.0");
        UniqueFd fd(::open(package.c_str(), O_RDONLY | O_CLOEXEC));
        auto tree_here = tree_at(root_here);
        // A failure from tree_at is passed on as the installation's failure, so both end up in the
        // report.
        auto installed = tree_here ? install_package(*tree_here, fd.get()) : Result<void>(failure(tree_here.error()));
        std::string text = installed ? "installed" : installed.error();
        // The report holds the outcome, the version text of the tree, and whether a staged tree
        // was left.
        text += "\n" + version_of(root_here) + "\n" + (fs::exists(other_tree_path(root_here)) ? "staged" : "clean");
        write_file(report, text);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 2)
        GTEST_SKIP() << "no mount namespace for a small file system here";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string text = read_file(report);
    // The error names the entry being written, followed by the system's text for a full device.
    EXPECT_NE(text.find("lib/Velbrook/big: No space left on device\n"), std::string::npos) << text;
    // The old version is still installed and nothing staged is left.
    EXPECT_NE(text.find(R"({"version":"0.4.0"})"
                        "\nclean"),
        std::string::npos)
        << text;
}

// What an update cut short leaves goes at the next start: download folders of exactly the updater's name form in the
// temporary folder, and a staged tree beside the running one. Nothing else goes: not a name that only looks alike,
// not a folder still worked in, and not the old tree of an update on trial.
TEST_F(UpdateInstall, LeftoversOfAnUpdateCutShortGoAndNothingElse)
{
    const fs::path temp = dir.path() / "tmp";
    fs::create_directories(temp);
    // TMPDIR points the leftover search at this test's own temporary folder.
    const ScopedEnv tmpdir("TMPDIR", temp.string());
    struct Case {
        const char* name;
        bool folder;
        bool goes;
    };
    // Only folders named by the exact prefix followed by exactly six letters or digits go. Five or
    // seven characters, a dot or a blank, another prefix, or a plain file all stay.
    const std::vector<Case> cases = {
        { "velbrook-update-Ab3xY9", true, true },
        { "velbrook-update-000000", true, true },
        { "velbrook-update-Ab3xY", true, false },
        { "velbrook-update-Ab3xY90", true, false },
        { "velbrook-update-Ab3x.9", true, false },
        { "velbrook-update-Ab3x Y", true, false },
        { "xvelbrook-update-Ab3xY9", true, false },
        { "other-update-Ab3xY9", true, false },
        { "velbrook-update-Fi1e00", false, false },
    };
    for (const auto& c : cases) {
        if (c.folder) {
            fs::create_directories(temp / c.name / "part");
            write_file(temp / c.name / "part" / "package.tar.gz", "partial");
        } else {
            write_file(temp / c.name, "a file");
        }
    }
    // A download still running in another process holds its folder's lock.
    fs::create_directories(temp / "velbrook-update-Live01");
    // The lock in live is held until the test ends, so this download folder must survive.
    const auto live = lock_folder(temp / "velbrook-update-Live01");
    ASSERT_TRUE(live);
    // A link of the right name leads to a folder of the person's that must stay whole.
    fs::create_directories(outside / "kept");
    // A link with a matching name is kept, and the folder it points to is not entered.
    fs::create_directory_symlink(outside / "kept", temp / "velbrook-update-Link01");
    // A staging that a kill cut short, and neighbours of other names.
    const fs::path staged = other_tree_path(root);
    fs::create_directories(staged / "lib" / "Velbrook");
    write_file(staged / "lib" / "Velbrook" / "half", "x");
    // Names close to the staged tree's name must be left alone.
    for (const char* neighbour : { ".other.swap", "velbrook.swap", ".velbrook.swap.keep" })
        fs::create_directories(root.parent_path() / neighbour);

    remove_update_leftovers(root);
    for (const auto& c : cases)
        EXPECT_EQ(fs::exists(fs::symlink_status(temp / c.name)), !c.goes) << c.name;
    EXPECT_TRUE(fs::exists(temp / "velbrook-update-Live01"));
    EXPECT_TRUE(fs::is_symlink(temp / "velbrook-update-Link01"));
    EXPECT_TRUE(fs::exists(outside / "kept"));
    EXPECT_FALSE(fs::exists(staged));
    for (const char* neighbour : { ".other.swap", "velbrook.swap", ".velbrook.swap.keep" })
        EXPECT_TRUE(fs::exists(root.parent_path() / neighbour)) << neighbour;
    EXPECT_EQ(whole_version(), "0.4.0");

    // An update on trial keeps the old tree beside it, and an installation under way keeps what it stages.
    ASSERT_TRUE(install(package_of("0.5.0")));
    // While the update is on trial, the old tree at the staged path is kept.
    remove_update_leftovers(root);
    EXPECT_EQ(version_of(staged), R"({"version":"0.4.0"})");
    ASSERT_TRUE(confirm_trial(root));
    // A fresh staged folder stands in for one that an installation under way is writing.
    fs::create_directories(staged / "lib");
    {
        // Holding the tree's lock marks an installation under way. Leftovers are kept, and another
        // installation is refused at once with the message below.
        const auto installing = lock_folder(root);
        ASSERT_TRUE(installing);
        remove_update_leftovers(root);
        EXPECT_TRUE(fs::exists(staged / "lib"));
        // Nor does an installation wait for the one that holds the tree.
        auto refused = install(package_of("0.6.0"));
        ASSERT_FALSE(refused);
        EXPECT_EQ(
            refused.error(), "another start of Velbrook is clearing " + root.string() + "; try again in a moment");
        EXPECT_TRUE(fs::exists(staged / "lib"));
    }
    // With the lock released, the staged folder goes and the installed 0.5.0 tree stays whole.
    remove_update_leftovers(root);
    EXPECT_FALSE(fs::exists(staged));
    EXPECT_EQ(whole_version(), "0.5.0");
}

} // namespace
} // namespace quorvane_desktop::platform::updater
