/*
 * Builds an updater from a feed address, a key text and the running version, and then either reads
 * the feed or brings one release's package in. `download_and_install` parses the key, the running
 * tree and the signature first, streams the package into a file inside a `ScratchFolder`, checks
 * its size, signature and signed version, and only then hands the file to `install_package`. Every
 * transfer gets its own client from `make_client`, with its own timeout and, in a test build, the
 * seams' certificates. `installed_executable` is set only after an installation succeeded.
 */
#include "platform/updater/updater.h"

#include "config/app_config.h"
#include "platform/base/unique_fd.h"
#include "platform/net/http_client.h"
#include "platform/updater/install.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvane_desktop::platform::updater {

namespace fs = std::filesystem;

namespace {

HttpClient make_client(std::chrono::milliseconds timeout, const UpdaterSeams& seams)
{
    HttpClientOptions options;
    options.user_agent = std::string(config::user_agent);
    options.timeout = timeout;
    // Only a test build sets this; otherwise the client keeps whatever `ca_file`
    // `HttpClientOptions` starts with.
    if (seams.trusted_certificates)
        options.ca_file = seams.trusted_certificates->string();
    return HttpClient(std::move(options));
}

// A private folder of its own under the system's temporary folder, removed with its contents when dropped. Locked
// while it lives, so that a start meanwhile leaves it alone, and one after a kill removes it.
class ScratchFolder {
public:
    static Result<ScratchFolder> create()
    {
        std::error_code error;
        // `mkdtemp` fills in the pattern in place, so after success `pattern` names the folder it
        // created.
        std::string pattern = (fs::temp_directory_path(error) / scratch_folder_pattern()).string();
        if (error || !::mkdtemp(pattern.data()))
            return failure(std::string("cannot create a temporary folder: ") + std::strerror(errno));
        ScratchFolder folder;
        folder.m_path = pattern;
        folder.m_lock = lock_folder(folder.m_path);
        return folder;
    }
    // The source's path is emptied, so its destructor removes nothing; assignment is deleted, so a
    // folder never takes over another.
    ScratchFolder(ScratchFolder&& other) noexcept
        : m_path(std::exchange(other.m_path, {}))
        , m_lock(std::move(other.m_lock))
    {
    }
    ScratchFolder& operator=(ScratchFolder&&) = delete;
    // Removal errors are ignored; a moved-from folder has an empty path and skips removal.
    ~ScratchFolder()
    {
        std::error_code ignored;
        if (!m_path.empty())
            fs::remove_all(m_path, ignored);
    }
    const fs::path& path() const { return m_path; }

private:
    ScratchFolder() = default;
    fs::path m_path;
    UniqueFd m_lock;
};

} // namespace

Result<Updater> Updater::create(
    std::string endpoint, std::string pubkey, std::string_view current_version, UpdaterSeams seams)
{
    Updater updater;
    updater.m_seams = std::move(seams);
    updater.m_endpoint = std::move(endpoint);
    updater.m_pubkey = std::move(pubkey);
    // Parsed here, so a bad running version fails `create` rather than every later `check`.
    auto current = parse_version(current_version);
    if (!current)
        return failure("the running version `" + std::string(current_version) + "` is no semantic version");
    updater.m_current = std::move(*current);
    return updater;
}

Result<std::optional<Release>> Updater::check() const
{
    auto client = make_client(std::chrono::seconds(60), m_seams);
    HttpRequest request;
    request.url = m_endpoint;
    request.headers.push_back({ "Accept", "application/json" });
    // The status is checked before the size limit, so a refusing server is reported by its status
    // even with a large body.
    QV_TRY_ASSIGN(auto response, client.send(request, max_feed_bytes));
    if (response.status != 200)
        return failure("the update feed answered with status " + std::to_string(response.status));
    if (response.body_over_limit)
        return failure("the update feed is larger than " + std::to_string(max_feed_bytes) + " bytes");
    return read_feed(response.body, m_current, platform_key());
}

Result<void> Updater::download_and_install(const Release& release) const
{
    // A key that cannot verify anything, and a tree that cannot be replaced, are known before anything is
    // downloaded.
    QV_TRY_ASSIGN(const auto key, parse_public_key(m_pubkey));
    QV_TRY_ASSIGN(const auto tree, running_tree());
    QV_TRY_ASSIGN(const auto signature, parse_signature(release.signature));
    // A signature by another key id is refused before any byte is downloaded.
    if (signature.key_id != key.key_id)
        return failure("the package was signed with another key");

    // `scratch` lives until the method returns, so the folder and package go on every return.
    // `fd`, declared after it, is closed first.
    QV_TRY_ASSIGN(auto scratch, ScratchFolder::create());
    const fs::path package_path = scratch.path() / "package.tar.gz";
    // `O_EXCL` and `O_NOFOLLOW` demand a new file, never a link planted at that name.
    UniqueFd fd(::open(package_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd)
        return failure(std::string("cannot create the package file: ") + std::strerror(errno));

    // The download may take long; the limit is for a transfer that stalls, not for a slow line.
    auto client = make_client(std::chrono::minutes(30), m_seams);
    std::uint64_t received = 0;
    bool too_big = false;
    bool downloading = false;
    std::string write_error;
    // Returning false stops the transfer. The sum is checked before writing, so at most
    // `release.size` bytes reach the file: with a size of 1000, 900 received and a chunk of 200,
    // 1100 > 1000 sets `too_big` and the chunk is not written.
    const BodySink sink = [&](std::string_view bytes) {
        if (received + bytes.size() > release.size) {
            too_big = true;
            return false;
        }
        if (const int error = platform::write_all(fd.get(), bytes.data(), bytes.size()); error != 0) {
            // `wrote_nothing` is no errno value, so it is reported as `EIO` to get a text.
            write_error = std::strerror(error == platform::wrote_nothing ? EIO : error);
            return false;
        }
        received += bytes.size();
        // The step is announced once, with the first chunk written.
        if (!downloading) {
            downloading = true;
            m_seams.step("downloading");
        }
        return true;
    };
    HttpRequest request;
    request.url = release.url;
    auto response = client.send_to(request, sink);
    // The sink's own reasons come first, so a transfer it stopped is reported by why it stopped
    // rather than by what `send_to` returned.
    if (too_big)
        return failure("the package is bigger than the " + std::to_string(release.size) + " bytes the feed promised");
    if (!write_error.empty())
        return failure("cannot write the package file: " + write_error);
    if (!response)
        return failure(response.error());
    if (response->status != 200)
        return failure("the package download answered with status " + std::to_string(response->status));
    // A body shorter than promised is refused as well as a longer one.
    if (received != release.size)
        return failure("the package has " + std::to_string(received) + " bytes, not the " + std::to_string(release.size)
            + " the feed promised");

    // Writing left the offset at the end; verification reads from the start.
    if (::lseek(fd.get(), 0, SEEK_SET) != 0)
        return failure(std::string("cannot read the package file: ") + std::strerror(errno));
    QV_TRY(verify_fd(key, signature, fd.get()));
    // A validly signed package of another version cannot be offered under this release's version.
    if (!comment_names_version(signature.trusted_comment, release.version))
        return failure("the package was signed for another version than the " + release.version + " offered");
    // Verification read the file through, so it is rewound again for installation.
    if (::lseek(fd.get(), 0, SEEK_SET) != 0)
        return failure(std::string("cannot read the package file: ") + std::strerror(errno));
    QV_TRY(install_package(tree, fd.get(), m_seams));
    // The field is `mutable` so this `const` method can record it, and only on success.
    m_installed_executable = tree.executable;
    return {};
}

} // namespace quorvane_desktop::platform::updater
