#include "platform/codesign/Guest.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/ProcessInfo.hpp"
#include "platform/codesign/Anchor.hpp"
#include "platform/codesign/Signature.hpp"

namespace kestrova::codesign {
namespace {

std::optional<SigningInformation> informationOf(int fd) {
    auto signedFile = readSignature(fd);
    if (!signedFile)
        return std::nullopt;
    return SigningInformation{signedFile->signature.certificate.team,
                              signedFile->signature.identifier};
}

std::string procPath(std::int32_t pid, const char* entry) {
    return "/proc/" + std::to_string(pid) + "/" + entry;
}

}  // namespace

std::optional<SigningInformation> ownSigningInformation() {
    UniqueFd fd(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
    if (!fd)
        return std::nullopt;
    return informationOf(fd.get());
}

bool checkValidity(int fd, const Requirement& requirement) {
    auto signedFile = readSignature(fd);
    if (!signedFile)
        return false;
    if (signedFile->signature.certificate.team != requirement.team() ||
        signedFile->signature.identifier != requirement.identifier()) {
        return false;
    }
    auto anchor = signingAnchor();
    return anchor && isValid(fd, *signedFile, *anchor);
}

std::optional<SigningInformation> validSigningInformation(int fd) {
    auto signedFile = readSignature(fd);
    auto anchor = signingAnchor();
    if (!signedFile || !anchor || !isValid(fd, *signedFile, *anchor))
        return std::nullopt;
    return SigningInformation{signedFile->signature.certificate.team,
                              signedFile->signature.identifier};
}

std::optional<GuestCode> GuestCode::forProcess(std::int32_t pid) {
    if (pid <= 0)
        return std::nullopt;
    // The pidfd comes first: it names this process, whatever later happens to the number.
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd)
        return std::nullopt;
    UniqueFd executable(::open(procPath(pid, "exe").c_str(), O_RDONLY | O_CLOEXEC));
    if (!executable)
        return std::nullopt;
    GuestCode code(pid, std::move(pidfd), std::move(executable));
    if (!code.alive())
        return std::nullopt;
    return code;
}

std::optional<SigningInformation> GuestCode::signingInformation() const {
    auto information = informationOf(executable_.get());
    if (!information || !alive())
        return std::nullopt;
    return information;
}

bool GuestCode::checkValidity(const Requirement& requirement) const {
    return codesign::checkValidity(executable_.get(), requirement) && alive();
}

bool GuestCode::alive() const {
    // The state is read before the pidfd is asked: while the pidfd shows no exit, the id cannot
    // have been reused, so the state read was this process's. A zombie has ended already.
    auto state = ProcessInfo::state(pid_);
    if (!state || ProcessInfo::hasEnded(*state))
        return false;
    pollfd p{pidfd_.get(), POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&p, 1, 0);
    } while (ready < 0 && errno == EINTR);
    return ready == 0;
}

}  // namespace kestrova::codesign
