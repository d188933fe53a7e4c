#include "provider/ProcessCache.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "provider/CaptureProcess.hpp"

namespace kestrova {
namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";  // U+FFFD

// How many bytes a sequence starting with `lead` has, and the range its second
// byte must lie in (later bytes are always 0x80..0xBF); length 0 for a byte
// that starts no sequence.
struct Lead {
    std::size_t length;
    unsigned char low;
    unsigned char high;
};

constexpr Lead leadOf(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF)
        return {2, 0x80, 0xBF};
    if (lead == 0xE0)
        return {3, 0xA0, 0xBF};  // no overlong forms
    if (lead == 0xED)
        return {3, 0x80, 0x9F};  // no surrogates
    if (lead >= 0xE1 && lead <= 0xEF)
        return {3, 0x80, 0xBF};
    if (lead == 0xF0)
        return {4, 0x90, 0xBF};
    if (lead >= 0xF1 && lead <= 0xF3)
        return {4, 0x80, 0xBF};
    if (lead == 0xF4)
        return {4, 0x80, 0x8F};  // nothing above U+10FFFF
    return {0, 0, 0};
}

// Well-formed UTF-8 passes unchanged; every maximal ill-formed subpart becomes
// one U+FFFD, as Unicode recommends, so a path cut inside a character or
// holding bytes of another encoding still reaches the engine as valid text.
std::string decodeUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        auto [length, low, high] = leadOf(lead);
        std::size_t taken = 1;
        while (taken < length && i + taken < bytes.size()) {
            const auto next = static_cast<unsigned char>(bytes[i + taken]);
            if (next < low || next > high)
                break;
            low = 0x80;
            high = 0xBF;
            ++taken;
        }
        if (length != 0 && taken == length) {
            out.append(bytes.substr(i, length));
        } else {
            out.append(replacement);
        }
        i += taken;
    }
    return out;
}

}  // namespace

std::size_t ProcessCache::KeyHash::operator()(const Key& key) const noexcept {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

ProcessCache::ProcessCache() : ProcessCache(kestrova_capture_process) {}

ProcessCache::ProcessCache(Resolver resolver) : resolve_(std::move(resolver)) {}

std::optional<FlowProcess> ProcessCache::lookup(const std::optional<Bytes>& token) {
    if (!token || token->size() != std::tuple_size_v<Key>)
        return std::nullopt;
    Key key;
    std::copy(token->begin(), token->end(), key.begin());

    // Held across the process-table reads: concurrent flows of one process
    // resolve it once, and the eviction order stays that of insertion.
    const std::lock_guard guard(lock_);
    if (const auto hit = values_.find(key); hit != values_.end())
        return hit->second;

    buffer_.fill('\0');
    std::int32_t pid = 0;
    if (resolve_(key.data(), key.size(), &pid, buffer_.data(), buffer_.size()) != 0) {
        return std::nullopt;
    }
    FlowProcess process{static_cast<std::uint32_t>(pid), std::nullopt};
    const std::size_t length = ::strnlen(buffer_.data(), buffer_.size());
    if (length > 0)
        process.path = decodeUtf8(std::string_view(buffer_.data(), length));

    if (order_.size() >= capacity) {
        values_.erase(order_.front());
        order_.pop_front();
    }
    order_.push_back(key);
    values_.emplace(key, process);
    return process;
}

}  // namespace kestrova
