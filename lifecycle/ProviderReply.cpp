#include "lifecycle/ProviderReply.hpp"

#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "base/CaptureIdentity.hpp"
#include "base/Errors.hpp"
#include "lifecycle/JsonValues.hpp"
#include "lifecycle/Limits.hpp"

namespace kestrova {

bool ProviderReply::confirms(const std::optional<Bytes>& reply) {
    if (!reply)
        return false;
    // Refused unread: a long reply is not the extension's.
    if (reply->size() > Limits::appReplyMax)
        return false;
    const auto object = JsonValues::parse(textOf(*reply));
    if (!object.is_object())
        return false;
    const auto* quiesced = JsonValues::member(object, "quiesced");
    if (quiesced == nullptr || !quiesced->is_boolean() || !quiesced->get<bool>())
        return false;
    const auto* version = JsonValues::member(object, "protocolVersion");
    if (version == nullptr)
        return false;
    return JsonValues::integer(*version) == CaptureIdentity::protocolVersion;
}

void ProviderReply::complete(std::optional<Bytes> reply) {
    if (!continuation_)
        return;
    auto continuation = std::move(*continuation_);
    continuation_.reset();
    const auto outcome =
        confirms(reply) ? nullptr : std::make_exception_ptr(LifecycleError::stopUnverified);
    // Resumed through its own executor, never from inside the caller of complete().
    boost::asio::post(executor_, [continuation = std::move(continuation), outcome]() mutable {
        std::move(continuation)(outcome);
    });
}

}  // namespace kestrova
