#include "platform/codesign/Files.hpp"

#include <unistd.h>

#include "platform/Files.hpp"
#include "platform/SystemCall.hpp"

namespace kestrova::codesign {

boost::system::result<Bytes> readFile(const std::filesystem::path& path, std::size_t limit) {
    return files::readFile(path, limit);
}

bool readAt(int fd, std::uint64_t offset, std::uint8_t* into, std::size_t size) {
    std::size_t used = 0;
    while (used < size) {
        const ssize_t n = retryOnInterrupt([&] {
            return ::pread(fd, into + used, size - used, static_cast<off_t>(offset + used));
        });
        if (n <= 0)
            return false;
        used += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace kestrova::codesign
