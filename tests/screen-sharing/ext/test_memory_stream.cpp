// MemoryStream's size limit, reads up to the end, emptying; and the architecture names of the
// kernel's machine texts.

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "integrations/screen-sharing/ext/MemoryStream.h"
#include "integrations/screen-sharing/ext/SystemArchitecture.h"

namespace {

struct StreamDeleter {
    void operator()(ss::MemoryStream* s) const { s->free(s); }
};
using Stream = std::unique_ptr<ss::MemoryStream, StreamDeleter>;

TEST(MemoryStream, WritesUpToTheMaximumAndRefusesTheByteBeyondWhole) {
    Stream s(ss::memoryStreamCreate(16, 256));
    const std::string bytes(256, 'a');
    std::size_t n = 99;
    EXPECT_EQ(s->write(s.get(), bytes.data(), 200, &n), 1);
    EXPECT_EQ(n, 200u);
    EXPECT_EQ(s->write(s.get(), bytes.data(), 56, &n), 1);
    EXPECT_EQ(s->data.size(), 256u);
    EXPECT_EQ(s->write(s.get(), "b", 1, &n), 0);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(s->data.size(), 256u);
    EXPECT_EQ(s->position, 256u);
    EXPECT_EQ(s->data.back(), 'a');
    // A write that would cross the limit writes nothing, not the part that fits.
    s->position = 250;
    EXPECT_EQ(s->write(s.get(), "0123456789", 10, &n), 0);
    EXPECT_EQ(std::string(s->data.begin() + 250, s->data.end()), "aaaaaa");
    // A count that would overflow the position's arithmetic is refused too.
    EXPECT_EQ(s->write(s.get(), "x", SIZE_MAX, nullptr), 0);
    EXPECT_EQ(s->flush(s.get()), 1);
}

TEST(MemoryStream, ReadsToTheEndThenNothingAndEmptyingStartsAgainAtZero) {
    Stream s(ss::memoryStreamCreate(4, 64));
    ASSERT_EQ(s->write(s.get(), "hello", 5, nullptr), 1);
    EXPECT_TRUE(s->eof(s.get()));
    s->position = 1;
    EXPECT_FALSE(s->eof(s.get()));
    char out[8] = {};
    std::size_t n = 0;
    EXPECT_EQ(s->read(s.get(), out, 8, &n), 1);
    EXPECT_EQ(n, 4u);
    EXPECT_STREQ(out, "ello");
    EXPECT_TRUE(s->eof(s.get()));
    EXPECT_EQ(s->read(s.get(), out, 8, &n), 1);
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(s->eof(s.get()));

    const std::size_t capacity = s->data.capacity();
    ss::memoryStreamEmpty(s.get());
    EXPECT_EQ(s->position, 0u);
    EXPECT_TRUE(s->eof(s.get()));
    EXPECT_EQ(s->data.capacity(), capacity);
    ASSERT_EQ(s->write(s.get(), "xy", 2, &n), 1);
    EXPECT_EQ(std::string(s->data.begin(), s->data.end()), "xy");
    // Writing inside the data overwrites without growing.
    s->position = 0;
    ASSERT_EQ(s->write(s.get(), "z", 1, &n), 1);
    EXPECT_EQ(std::string(s->data.begin(), s->data.end()), "zy");
}

TEST(SystemArchitecture, NamesTheKernelsMachineTexts) {
    const struct {
        const char* machine;
        const char* name;
    } cases[] = {{"x86_64", "x86-64"},   {"i686", "x86-32"}, {"i386", "x86-32"},
                 {"armv7l", "ARM"},      {"ia64", "IA64"},   {"aarch64", "unknown"},
                 {"riscv64", "unknown"}, {"", "unknown"}};
    for (const auto& c : cases)
        EXPECT_STREQ(ss::architectureName(c.machine), c.name) << c.machine;

    char buffer[ss::kSystemArchitectureBufferSize];
    std::memset(buffer, 'z', sizeof buffer);
    EXPECT_EQ(ss::systemArchitecture(buffer), 1);
    EXPECT_NE(std::memchr(buffer, '\0', sizeof buffer), nullptr);
#if defined(__x86_64__)
    EXPECT_STREQ(buffer, "x86-64");
#endif
}

}  // namespace
