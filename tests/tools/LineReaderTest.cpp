#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/UniqueFd.hpp"
#include "tools/desktop/Process.hpp"

namespace kestrova::desktop {
namespace {

using Source = LineReader::Source;

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

Pipe makePipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

void put(const UniqueFd& fd, const std::string& text) {
    ASSERT_EQ(::write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// The child's output and error streams, written to by the test, which keeps both open: nothing
// ends them while the reader waits.
class LineReaderTest : public ::testing::Test {
  protected:
    LineReaderTest()
        : out_(makePipe()), err_(makePipe()), reader_(std::move(out_.read), std::move(err_.read)) {}

    Pipe out_;
    Pipe err_;
    LineReader reader_;
    std::vector<std::string> lines_;

    LineReader::Handler stopAt(std::string last) {
        return [this, last = std::move(last)](Source source, const std::string& line) {
            lines_.push_back((source == Source::out ? "out:" : "err:") + line);
            return line == last;
        };
    }
};

TEST_F(LineReaderTest, LinesThatCameWithTheOneAHandlerStoppedAtAreDrainedWithoutNewInput) {
    put(out_.write, "one\ntwo\nthree\n");
    put(err_.write, "warning\n");
    ASSERT_TRUE(reader_.read(stopAt("one")));
    reader_.drain(stopAt(""));
    EXPECT_EQ(lines_, (std::vector<std::string>{"out:one", "out:two", "out:three", "err:warning"}));
}

TEST_F(LineReaderTest, AReadAfterAStopDeliversTheLinesAlreadyReadBeforeWaitingForMore) {
    put(out_.write, "one\ntwo\n");
    ASSERT_TRUE(reader_.read(stopAt("one")));
    // Readable before the reader waits: were the buffered line not delivered first, the other
    // descriptor would end the read without it.
    const UniqueFd other(::eventfd(1, EFD_CLOEXEC));
    ASSERT_TRUE(other);
    bool otherSeen = false;
    EXPECT_TRUE(reader_.readAlongside([&] { return std::vector<int>{other.get()}; }, stopAt("two"),
                                      [&](std::size_t) { return otherSeen = true; }));
    EXPECT_FALSE(otherSeen);
    EXPECT_EQ(lines_, (std::vector<std::string>{"out:one", "out:two"}));
}

}  // namespace
}  // namespace kestrova::desktop
