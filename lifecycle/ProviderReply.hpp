#pragma once

#include <exception>
#include <optional>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>

#include "base/Bytes.hpp"

namespace kestrova {

// The one-shot completion of one quiesce exchange. The reply, an immediate
// send failure and the time-out each call complete(); the first decides and
// every later call does nothing. Used only on the helper's main executor, so
// it needs no lock.
class ProviderReply {
  public:
    using Completion = boost::asio::any_completion_handler<void(std::exception_ptr)>;

    // The waiting call is resumed through `executor`, the helper's main executor.
    ProviderReply(boost::asio::any_io_executor executor, Completion continuation)
        : executor_(std::move(executor)), continuation_(std::move(continuation)) {}

    // Resumes the waiting quiesce: with success when the reply confirms it,
    // with LifecycleError::stopUnverified otherwise.
    void complete(std::optional<Bytes> reply);

    bool decided() const { return !continuation_.has_value(); }

    // The reply confirms the quiesce: at most 128 bytes of a JSON object whose
    // "quiesced" is the boolean true and whose "protocolVersion" is the integer 1.
    static bool confirms(const std::optional<Bytes>& reply);

  private:
    boost::asio::any_io_executor executor_;
    std::optional<Completion> continuation_;
};

}  // namespace kestrova
