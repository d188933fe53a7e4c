#pragma once

#include <cstdint>
#include <optional>

namespace kestrova {

// The role byte of the IPC handshake.
enum class IPCRole : std::uint8_t { control = 0, flow = 1 };

constexpr std::optional<IPCRole> ipcRole(std::uint8_t byte) {
    switch (byte) {
        case 0:
            return IPCRole::control;
        case 1:
            return IPCRole::flow;
        default:
            return std::nullopt;
    }
}

constexpr std::uint8_t byteOf(IPCRole role) {
    return static_cast<std::uint8_t>(role);
}

}  // namespace kestrova
