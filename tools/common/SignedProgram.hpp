#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/Spawn.hpp"
#include "platform/UniqueFd.hpp"

// A program the tools run under their own signed identity, such as the capture helper. A path
// names whatever a file there is when it is looked up, so the file is opened once, its signature
// checked on that descriptor, and that very descriptor executed: a file put in its place after
// the check is never run.
namespace kestrova::tools {

class SignedProgram {
  public:
    // The file at `path`, opened for reading, when it is validly signed by this program's own team
    // (read from its own signature) under `identifier`, anchored in the build's signing anchor.
    // None otherwise: unsigned, signed by another team or under another identifier, ad-hoc, a
    // changed byte, not a regular file, or missing.
    static std::optional<SignedProgram> open(const std::filesystem::path& path,
                                             std::string_view identifier);

    const std::filesystem::path& path() const { return path_; }
    int fd() const { return fd_.get(); }

  private:
    SignedProgram(std::filesystem::path path, UniqueFd fd)
        : path_(std::move(path)), fd_(std::move(fd)) {}

    std::filesystem::path path_;
    UniqueFd fd_;
};

// Starts `program` as spawnProcess starts `request.program` (signals at their defaults, none
// blocked, only the standard streams inherited), but executes the checked descriptor itself
// (SpawnRequest::executable); `request.program` is only the child's argv[0]. Throws
// std::system_error ("cannot run PROGRAM") when it cannot be started.
pid_t spawnSigned(const SignedProgram& program, const SpawnRequest& request);

}  // namespace kestrova::tools
