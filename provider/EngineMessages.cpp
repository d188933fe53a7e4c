#include "provider/EngineMessages.hpp"

#include <climits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/unknown_field_set.h>

#include "base/Errors.hpp"

namespace kestrova {
namespace {

namespace pb = google::protobuf;

void discardLog(pb::LogLevel, const char*, int, const std::string&) {}

// A multi-byte UTF-8 sequence: how many continuation bytes follow its lead
// byte, and the range the first of them must fall in (RFC 3629, section 4).
struct Sequence {
    int continuations;
    unsigned char low;
    unsigned char high;
};

std::optional<Sequence> sequenceAfter(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) {
        return Sequence{1, 0x80, 0xBF};
    }
    if (lead == 0xE0) {
        return Sequence{2, 0xA0, 0xBF};  // no overlong forms
    }
    if (lead == 0xED) {
        return Sequence{2, 0x80, 0x9F};  // no surrogates
    }
    if (lead >= 0xE1 && lead <= 0xEF) {
        return Sequence{2, 0x80, 0xBF};
    }
    if (lead == 0xF0) {
        return Sequence{3, 0x90, 0xBF};  // no overlong forms
    }
    if (lead == 0xF4) {
        return Sequence{3, 0x80, 0x8F};  // nothing above U+10FFFF
    }
    if (lead >= 0xF1 && lead <= 0xF3) {
        return Sequence{3, 0x80, 0xBF};
    }
    return std::nullopt;
}

// The same rule the protocol-buffer runtime applies when it parses.
bool isValidUtf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
    while (p != end) {
        const unsigned char lead = *p++;
        if (lead < 0x80) {
            continue;
        }
        const auto sequence = sequenceAfter(lead);
        if (!sequence || end - p < sequence->continuations || *p < sequence->low ||
            *p > sequence->high) {
            return false;
        }
        for (int i = 1; i < sequence->continuations; ++i) {
            if ((p[i] & 0xC0) != 0x80) {
                return false;
            }
        }
        p += sequence->continuations;
    }
    return true;
}

// What the generated parser cannot refuse by itself: it files a record whose
// number is known but whose wire type is not the field's among the unknown
// fields instead of failing. With `checkStrings` also the UTF-8 of every set
// string field, which the runtime only reports (to its log) when it writes.
bool conforms(const pb::Message& message, bool checkStrings) {
    const pb::Descriptor* const descriptor = message.GetDescriptor();
    const pb::Reflection* const reflection = message.GetReflection();
    const pb::UnknownFieldSet& unknown = reflection->GetUnknownFields(message);
    for (int i = 0; i < unknown.field_count(); ++i) {
        if (descriptor->FindFieldByNumber(unknown.field(i).number()) != nullptr) {
            return false;
        }
    }
    std::string scratch;
    for (int i = 0; i < descriptor->field_count(); ++i) {
        const pb::FieldDescriptor* const field = descriptor->field(i);
        if (field->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
            if (field->is_repeated()) {
                for (int k = 0; k < reflection->FieldSize(message, field); ++k) {
                    if (!conforms(reflection->GetRepeatedMessage(message, field, k),
                                  checkStrings)) {
                        return false;
                    }
                }
            } else if (reflection->HasField(message, field) &&
                       !conforms(reflection->GetMessage(message, field), checkStrings)) {
                return false;
            }
        } else if (checkStrings && field->type() == pb::FieldDescriptor::TYPE_STRING) {
            if (field->is_repeated()) {
                for (int k = 0; k < reflection->FieldSize(message, field); ++k) {
                    const std::string& text =
                        reflection->GetRepeatedStringReference(message, field, k, &scratch);
                    if (!isValidUtf8(text)) {
                        return false;
                    }
                }
            } else {
                const std::string& text = reflection->GetStringReference(message, field, &scratch);
                if (!isValidUtf8(text)) {
                    return false;
                }
            }
        }
    }
    return true;
}

}  // namespace

void silenceProtobufLog() {
    static std::once_flag once;
    std::call_once(once, [] { pb::SetLogHandler(&discardLog); });
}

Bytes encode(const pb::Message& message) {
    silenceProtobufLog();
    if (!conforms(message, true)) {
        throw IPCError::invalidFrame;
    }
    const std::size_t size = message.ByteSizeLong();
    if (size > static_cast<std::size_t>(INT_MAX)) {
        throw IPCError::invalidFrame;
    }
    Bytes bytes(size);
    if (size == 0) {
        return bytes;
    }
    if (!message.SerializeToArray(bytes.data(), static_cast<int>(size))) {
        throw IPCError::invalidFrame;
    }
    return bytes;
}

namespace EngineMessagesDetail {

bool parse(pb::Message& message, ByteView bytes) {
    silenceProtobufLog();
    // ParseFromArray applies the runtime's default nesting limit,
    // Limits::messageNestingMax.
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
        return false;
    }
    return message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())) &&
           conforms(message, false);
}

}  // namespace EngineMessagesDetail
}  // namespace kestrova
