#include "platform/capture/CaptureTable.hpp"

#include <nftables/libnftables.h>

#include <string_view>
#include <system_error>

#include "platform/capture/CaptureRules.hpp"

namespace kestrova::capture {
namespace {

// libnftables prints its errors unless they are buffered; the system prints nothing.
nft_ctx* quietContext() {
    nft_ctx* context = nft_ctx_new(NFT_CTX_DEFAULT);
    if (context == nullptr)
        throw std::system_error(std::make_error_code(std::errc::not_enough_memory));
    nft_ctx_buffer_output(context);
    nft_ctx_buffer_error(context);
    return context;
}

std::errc reasonOf(std::string_view errors) {
    if (errors.find("Operation not permitted") != std::string_view::npos ||
        errors.find("Permission denied") != std::string_view::npos) {
        return std::errc::operation_not_permitted;
    }
    return std::errc::invalid_argument;
}

}  // namespace

void CaptureTable::Free::operator()(nft_ctx* context) const {
    nft_ctx_free(context);
}

CaptureTable::CaptureTable() : context_(quietContext()) {}

CaptureTable::~CaptureTable() {
    remove();
}

void CaptureTable::install(const std::string& ruleset) {
    if (nft_run_cmd_from_buffer(context_.get(), ruleset.c_str()) != 0) {
        const char* errors = nft_ctx_get_error_buffer(context_.get());
        throw std::system_error(std::make_error_code(reasonOf(errors ? errors : "")));
    }
    installed_ = true;
}

void CaptureTable::remove() noexcept {
    if (!installed_)
        return;
    installed_ = false;
    const std::string command = "delete table inet " + std::string(tableName);
    nft_run_cmd_from_buffer(context_.get(), command.c_str());
}

bool captureTablePresent() {
    const std::unique_ptr<nft_ctx, void (*)(nft_ctx*)> context(quietContext(), nft_ctx_free);
    const std::string command = "list table inet " + std::string(tableName);
    return nft_run_cmd_from_buffer(context.get(), command.c_str()) == 0;
}

}  // namespace kestrova::capture
