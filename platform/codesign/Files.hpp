#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include <boost/system/result.hpp>

#include "base/Bytes.hpp"

namespace kestrova::codesign {

// The whole of a regular file of at most `limit` bytes; fails as files::readFile does when it
// cannot be read, is not a regular file or is larger.
boost::system::result<Bytes> readFile(const std::filesystem::path& path, std::size_t limit);

// Reads exactly `size` bytes at `offset`; false on a short read or an error.
bool readAt(int fd, std::uint64_t offset, std::uint8_t* into, std::size_t size);

}  // namespace kestrova::codesign
