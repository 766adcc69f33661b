#include "platform/web/bridge/invocation.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvane_desktop::platform {
namespace {

std::vector<std::uint8_t> contents(int fd, std::size_t size)
{
    std::vector<std::uint8_t> bytes(size);
    EXPECT_EQ(::pread(fd, bytes.data(), size, 0), static_cast<ssize_t>(size));
    return bytes;
}

// Whatever the producer wrote in place is what goes out, in a file that nobody can change any more, including the
// producer through a mapping made before it was sent.
TEST(OutgoingBytes, AllocatedBytesAreSentSealedAsWritten)
{
    for (std::size_t size : { std::size_t(0), std::size_t(1), std::size_t(4097), std::size_t(3 << 20) }) {
        auto bytes = OutgoingBytes::allocate(size);
        ASSERT_TRUE(bytes) << bytes.error();
        auto target = bytes->writable();
        ASSERT_EQ(target.size(), size);
        for (std::size_t i = 0; i < size; ++i)
            target[i] = static_cast<std::uint8_t>(i * 7 + 3);
        std::vector<std::uint8_t> expected(target.begin(), target.end());

        OutgoingBytes moved = std::move(*bytes);
        EXPECT_EQ(moved.size(), size);
        const int fd = moved.release_fd();
        ASSERT_GE(fd, 0) << size;
        EXPECT_TRUE(moved.writable().empty());
        const int seals = ::fcntl(fd, F_GET_SEALS);
        EXPECT_EQ(seals & (F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE), F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE);
        struct stat info { };
        ASSERT_EQ(::fstat(fd, &info), 0);
        EXPECT_EQ(static_cast<std::size_t>(info.st_size), size);
        EXPECT_EQ(contents(fd, size), expected) << size;
        EXPECT_LT(::pwrite(fd, "x", 1, 0), 0);
        ::close(fd);
    }
}

TEST(OutgoingBytes, OwnedBuffersAndDescriptorsGoOutAsTheyAre)
{
    auto owned = OutgoingBytes::from_string("abc");
    EXPECT_TRUE(owned.writable().empty());
    const int copy = owned.release_fd();
    ASSERT_GE(copy, 0);
    EXPECT_EQ(contents(copy, 3), (std::vector<std::uint8_t> { 'a', 'b', 'c' }));
    EXPECT_EQ(::fcntl(copy, F_GET_SEALS) & F_SEAL_WRITE, F_SEAL_WRITE);

    // A descriptor handed over is passed on untouched: it is the very same open file.
    auto given = OutgoingBytes::from_fd(::dup(copy), 3);
    const int passed = given.release_fd();
    struct stat a {
    }, b {};
    ASSERT_EQ(::fstat(copy, &a), 0);
    ASSERT_EQ(::fstat(passed, &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
    ::close(passed);
    ::close(copy);
}

} // namespace
} // namespace quorvane_desktop::platform
