#pragma once

#include <optional>
#include <type_traits>

#include <google/protobuf/message.h>

#include "base/Bytes.hpp"
#include "proto/zuzovidev_ipc.pb.h"

// The messages exchanged with the capture engine, each the whole payload of
// one IPC frame, and their standard protocol-buffer binary form.
namespace kestrova {

using ZuzovidevIpc_Address = ::zuzovidev_ipc::Address;
using ZuzovidevIpc_TunnelInfo = ::zuzovidev_ipc::TunnelInfo;
using ZuzovidevIpc_TcpFlow = ::zuzovidev_ipc::TcpFlow;
using ZuzovidevIpc_UdpFlow = ::zuzovidev_ipc::UdpFlow;
using ZuzovidevIpc_NewFlow = ::zuzovidev_ipc::NewFlow;
using ZuzovidevIpc_UdpPacket = ::zuzovidev_ipc::UdpPacket;
using ZuzovidevIpc_InterceptConf = ::zuzovidev_ipc::InterceptConf;
using ZuzovidevIpc_Packet = ::zuzovidev_ipc::Packet;
using ZuzovidevIpc_PacketWithMeta = ::zuzovidev_ipc::PacketWithMeta;
using ZuzovidevIpc_FromProxy = ::zuzovidev_ipc::FromProxy;

// Sends the protocol-buffer runtime's diagnostics nowhere, for the whole
// process: the system writes no log. encode and decode call it themselves;
// each deliverable also calls it first thing, because replacing the runtime's
// handler is only safe while no other thread is inside the runtime.
// Idempotent and cheap after the first call.
void silenceProtobufLog();

// The standard binary form: known fields in ascending number order, then the
// unknown fields the value holds, byte for byte. Throws IPCError::invalidFrame
// for a value a conforming peer would refuse to decode (a string field that is
// not valid UTF-8, an unknown record under a known field number) or one too
// large for the runtime to write.
Bytes encode(const google::protobuf::Message& message);

namespace EngineMessagesDetail {
// Replaces `message` with the decoded bytes; false for malformed input, after
// which `message` holds nothing of use.
bool parse(google::protobuf::Message& message, ByteView bytes);
}  // namespace EngineMessagesDetail

// The value held in `bytes`, or nothing when they are not a well-formed
// record of M: truncated, a bad varint, a wire type that does not match a
// known field, a string that is not valid UTF-8, nesting beyond
// Limits::messageNestingMax. Unknown fields are kept in the value. Fails
// silently.
template <class M>
std::optional<M> decode(ByteView bytes) {
    static_assert(std::is_base_of_v<google::protobuf::Message, M>);
    M message;
    if (!EngineMessagesDetail::parse(message, bytes)) {
        return std::nullopt;
    }
    return message;
}

}  // namespace kestrova
