// The floor for the page's file commands: the same bytes written from a buffer that already exists to a new file in
// the same folder (exclusive create, write, fsync, rename over the target, folder fsync) and read back into a newly
// allocated buffer, in one plain process. Prints the times of each repetition in milliseconds as a JSON line.

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

[[noreturn]] void die(const std::string& what)
{
    std::fprintf(stderr, "bench_files_plain: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

double millis_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void write_file(const std::string& folder, const std::string& name, const std::uint8_t* data, std::size_t size)
{
    const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd < 0)
        die("open folder");
    const std::string temporary = folder + "/." + name + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        die("create " + temporary);
    for (std::size_t done = 0; done < size;) {
        const ssize_t count = ::write(fd, data + done, size - done);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            die("write");
        done += static_cast<std::size_t>(count);
    }
    if (::fsync(fd) != 0)
        die("fsync");
    ::close(fd);
    if (::rename(temporary.c_str(), (folder + "/" + name).c_str()) != 0)
        die("rename");
    if (::fsync(folder_fd) != 0)
        die("fsync folder");
    ::close(folder_fd);
}

std::unique_ptr<std::uint8_t[]> read_file(const std::string& path, std::size_t& size)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        die("open " + path);
    struct stat info { };
    if (::fstat(fd, &info) != 0)
        die("fstat");
    size = static_cast<std::size_t>(info.st_size);
    auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    for (std::size_t done = 0; done < size;) {
        const ssize_t count = ::read(fd, buffer.get() + done, size - done);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            die("read");
        done += static_cast<std::size_t>(count);
    }
    ::close(fd);
    return buffer;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_files_plain FOLDER BYTES\n");
        return 2;
    }
    const std::string folder = argv[1];
    const std::size_t size = std::strtoull(argv[2], nullptr, 10);

    // The page's pattern, so both write the same bytes.
    std::vector<std::uint8_t> data(size);
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<std::uint8_t>(i * 131 + 7);

    // One repetition per line of input, naming the file; the harness alternates them with the page's.
    std::printf("ready\n");
    std::fflush(stdout);
    char line[4096];
    while (std::fgets(line, sizeof line, stdin)) {
        const std::string name = std::string(line).substr(0, std::strcspn(line, "\n"));
        auto start = std::chrono::steady_clock::now();
        write_file(folder, name, data.data(), size);
        const double write_ms = millis_since(start);

        std::size_t got = 0;
        start = std::chrono::steady_clock::now();
        auto back = read_file(folder + "/" + name, got);
        const double read_ms = millis_since(start);
        if (got != size || std::memcmp(back.get(), data.data(), size) != 0) {
            std::fprintf(stderr, "bench_files_plain: %s came back different\n", name.c_str());
            return 1;
        }
        std::printf("{\"write_ms\":%.3f,\"read_ms\":%.3f}\n", write_ms, read_ms);
        std::fflush(stdout);
    }
    return 0;
}
