#include "platform/extension/Privileges.hpp"

#include <linux/securebits.h>
#include <sys/capability.h>
#include <sys/prctl.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

namespace kestrova {
namespace {

struct CapFree {
    void operator()(cap_t caps) const { cap_free(caps); }
};
using Caps = std::unique_ptr<std::remove_pointer_t<cap_t>, CapFree>;

[[noreturn]] void fail(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

bool holds(cap_t caps, cap_value_t capability, cap_flag_t flag) {
    cap_flag_value_t value = CAP_CLEAR;
    return cap_get_flag(caps, capability, flag, &value) == 0 && value == CAP_SET;
}

bool isKept(const std::vector<cap_value_t>& kept, cap_value_t capability) {
    for (const auto value : kept) {
        if (value == capability)
            return true;
    }
    return false;
}

}  // namespace

void keepOnlyCaptureCapabilities() {
    const Caps current(cap_get_proc());
    if (!current)
        fail("cap_get_proc");
    // Only what is held can be kept: asking for more would fail, and an extension run without
    // capture rights is to fail at capture, not here.
    std::vector<cap_value_t> kept;
    for (const auto capability : captureCapabilities) {
        if (holds(current.get(), capability, CAP_PERMITTED))
            kept.push_back(capability);
    }
    for (const auto capability : attributionCapabilities) {
        if (holds(current.get(), capability, CAP_PERMITTED))
            kept.push_back(capability);
    }

    // Both need CAP_SETPCAP, which only a root-run extension has, and which goes below.
    if (holds(current.get(), CAP_SETPCAP, CAP_EFFECTIVE)) {
        for (cap_value_t capability = 0; capability < static_cast<cap_value_t>(cap_max_bits());
             ++capability) {
            if (!isKept(kept, capability) && cap_get_bound(capability) == 1 &&
                cap_drop_bound(capability) != 0) {
                fail("cap_drop_bound");
            }
        }
        const int bits = ::prctl(PR_GET_SECUREBITS);
        if (bits < 0)
            fail("PR_GET_SECUREBITS");
        const unsigned wanted = static_cast<unsigned>(bits) | SECBIT_NOROOT | SECBIT_NOROOT_LOCKED |
                                SECBIT_NO_CAP_AMBIENT_RAISE | SECBIT_NO_CAP_AMBIENT_RAISE_LOCKED;
        if (cap_set_secbits(wanted) != 0)
            fail("cap_set_secbits");
    }

    // A kernel without ambient capabilities has none to clear.
    if (cap_reset_ambient() != 0 && errno != EINVAL)
        fail("cap_reset_ambient");

    const Caps wanted(cap_init());
    if (!wanted)
        fail("cap_init");
    if (!kept.empty() && (cap_set_flag(wanted.get(), CAP_PERMITTED, static_cast<int>(kept.size()),
                                       kept.data(), CAP_SET) != 0 ||
                          cap_set_flag(wanted.get(), CAP_EFFECTIVE, static_cast<int>(kept.size()),
                                       kept.data(), CAP_SET) != 0)) {
        fail("cap_set_flag");
    }
    if (cap_set_proc(wanted.get()) != 0)
        fail("cap_set_proc");
}

}  // namespace kestrova
