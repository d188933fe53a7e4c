#include "platform/netext/Records.hpp"

#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <limits>

#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include "platform/Limits.hpp"
#include "platform/ProcessInfo.hpp"

namespace kestrova::netext {
namespace {

using nlohmann::json;

constexpr std::string_view recordSuffix = ".json";
constexpr int formatVersion = 1;

namespace Member {
constexpr const char* version = "formatVersion";
constexpr const char* identifier = "identifier";
constexpr const char* sequence = "sequence";
constexpr const char* description = "localizedDescription";
constexpr const char* enabled = "enabled";
constexpr const char* protocol = "protocolConfiguration";
constexpr const char* type = "type";
constexpr const char* bundle = "providerBundleIdentifier";
constexpr const char* server = "serverAddress";
constexpr const char* provider = "providerConfiguration";
constexpr const char* kind = "kind";
constexpr const char* status = "status";
constexpr const char* pid = "pid";
constexpr const char* startTime = "startTime";
constexpr const char* error = "error";
constexpr const char* domain = "domain";
constexpr const char* code = "code";
constexpr const char* diagnosis = "diagnosis";
}  // namespace Member

constexpr std::string_view tunnelProviderType = "tunnelProvider";
constexpr std::string_view otherType = "other";

// A JSON integer (never a real, never a boolean) in [minimum, maximum].
std::optional<std::int64_t> integerIn(const json& value, std::int64_t minimum,
                                      std::int64_t maximum) {
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(maximum))
            return std::nullopt;
        const auto signedNumber = static_cast<std::int64_t>(number);
        if (signedNumber < minimum)
            return std::nullopt;
        return signedNumber;
    }
    if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        if (number < minimum || number > maximum)
            return std::nullopt;
        return number;
    }
    return std::nullopt;
}

const json* member(const json& object, const char* name) {
    auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

const std::string* textMember(const json& object, const char* name) {
    const json* value = member(object, name);
    return value != nullptr && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

std::optional<json> parseObject(std::string_view text) {
    // The reader would take a NUL byte for the end of the text and accept what came before it.
    if (text.find('\0') != std::string_view::npos)
        return std::nullopt;
    json value = json::parse(text.begin(), text.end(), nullptr, false);
    if (!value.is_object())
        return std::nullopt;
    return value;
}

json protocolJson(const ProtocolConfiguration& configuration) {
    json object = json::object();
    if (const auto* tunnel = std::get_if<TunnelProviderProtocol>(&configuration)) {
        object[Member::type] = tunnelProviderType;
        if (tunnel->providerBundleIdentifier)
            object[Member::bundle] = *tunnel->providerBundleIdentifier;
        if (tunnel->serverAddress)
            object[Member::server] = *tunnel->serverAddress;
        if (tunnel->providerConfiguration) {
            object[Member::provider] = PropertyList::toJson(*tunnel->providerConfiguration);
        }
    } else {
        object[Member::type] = otherType;
        object[Member::kind] = std::get<OtherProtocol>(configuration).kind;
    }
    return object;
}

// An optional text member: absent stays absent, anything but text fails the whole record.
bool optionalText(const json& object, const char* name, std::optional<std::string>& into) {
    const json* value = member(object, name);
    if (value == nullptr)
        return true;
    if (!value->is_string())
        return false;
    into = value->get<std::string>();
    return true;
}

std::optional<ProtocolConfiguration> protocolFromJson(const json& object) {
    if (!object.is_object())
        return std::nullopt;
    const std::string* type = textMember(object, Member::type);
    if (type == nullptr)
        return std::nullopt;
    if (*type == otherType) {
        const std::string* kind = textMember(object, Member::kind);
        if (kind == nullptr)
            return std::nullopt;
        return ProtocolConfiguration(OtherProtocol{*kind});
    }
    if (*type != tunnelProviderType)
        return std::nullopt;
    TunnelProviderProtocol tunnel;
    if (!optionalText(object, Member::bundle, tunnel.providerBundleIdentifier) ||
        !optionalText(object, Member::server, tunnel.serverAddress)) {
        return std::nullopt;
    }
    if (const json* provider = member(object, Member::provider)) {
        tunnel.providerConfiguration = PropertyList::dictionaryFromJson(*provider);
        if (!tunnel.providerConfiguration)
            return std::nullopt;
    }
    return ProtocolConfiguration(std::move(tunnel));
}

std::string recordFileName(std::string_view identifier) {
    return std::string(identifier) + std::string(recordSuffix);
}

void requireIdentifier(std::string_view identifier) {
    if (!isIdentifier(identifier))
        throw PreferencesError(VPNError::configurationInvalid);
}

}  // namespace

std::string encodeConfiguration(const ConfigurationRecord& record) {
    requireIdentifier(record.identifier);
    try {
        json object = json::object();
        object[Member::version] = formatVersion;
        object[Member::identifier] = record.identifier;
        object[Member::sequence] = record.sequence;
        object[Member::description] = record.localizedDescription;
        object[Member::enabled] = record.enabled;
        if (record.protocolConfiguration) {
            object[Member::protocol] = protocolJson(*record.protocolConfiguration);
        }
        return object.dump();
    } catch (const json::exception&) {
        // A real that is not finite, or text that is not UTF-8: nothing that could be read back.
        throw PreferencesError(VPNError::configurationInvalid);
    }
}

std::optional<ConfigurationRecord> decodeConfiguration(std::string_view text) {
    const auto object = parseObject(text);
    if (!object)
        return std::nullopt;
    const json* version = member(*object, Member::version);
    if (version == nullptr || integerIn(*version, formatVersion, formatVersion) != formatVersion) {
        return std::nullopt;
    }
    ConfigurationRecord record;
    const std::string* identifier = textMember(*object, Member::identifier);
    const std::string* description = textMember(*object, Member::description);
    const json* sequence = member(*object, Member::sequence);
    const json* enabled = member(*object, Member::enabled);
    if (identifier == nullptr || !isIdentifier(*identifier) || description == nullptr ||
        sequence == nullptr || enabled == nullptr || !enabled->is_boolean()) {
        return std::nullopt;
    }
    const auto number = integerIn(*sequence, 0, std::numeric_limits<std::int64_t>::max());
    if (!number)
        return std::nullopt;
    record.identifier = *identifier;
    record.sequence = static_cast<std::uint64_t>(*number);
    record.localizedDescription = *description;
    record.enabled = enabled->get<bool>();
    if (const json* protocol = member(*object, Member::protocol)) {
        record.protocolConfiguration = protocolFromJson(*protocol);
        if (!record.protocolConfiguration)
            return std::nullopt;
    }
    return record;
}

std::string encodeConnection(const ConnectionRecord& record) {
    json object = json::object();
    object[Member::version] = formatVersion;
    object[Member::status] = record.status;
    object[Member::pid] = record.pid;
    object[Member::startTime] = record.startTime;
    if (record.error) {
        object[Member::error] = {{Member::domain, record.error->domain},
                                 {Member::code, record.error->code}};
    }
    if (record.diagnosis)
        object[Member::diagnosis] = diagnosis::toJson(*record.diagnosis);
    // Replacement rather than an exception: an error domain is diagnosis, never worth a lost state.
    return object.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<ConnectionRecord> decodeConnection(std::string_view text) {
    const auto object = parseObject(text);
    if (!object)
        return std::nullopt;
    const json* version = member(*object, Member::version);
    const json* status = member(*object, Member::status);
    const json* pid = member(*object, Member::pid);
    const json* startTime = member(*object, Member::startTime);
    if (version == nullptr || status == nullptr || pid == nullptr || startTime == nullptr ||
        integerIn(*version, formatVersion, formatVersion) != formatVersion) {
        return std::nullopt;
    }
    const auto statusValue = integerIn(*status, VPNStatus::invalid, VPNStatus::disconnecting);
    const auto pidValue = integerIn(*pid, 1, std::numeric_limits<pid_t>::max());
    const auto startValue = integerIn(*startTime, 0, std::numeric_limits<std::int64_t>::max());
    if (!statusValue || !pidValue || !startValue)
        return std::nullopt;
    ConnectionRecord record;
    record.status = static_cast<int>(*statusValue);
    record.pid = static_cast<pid_t>(*pidValue);
    record.startTime = static_cast<std::uint64_t>(*startValue);
    if (const json* error = member(*object, Member::error)) {
        if (!error->is_object())
            return std::nullopt;
        const std::string* domain = textMember(*error, Member::domain);
        const json* code = member(*error, Member::code);
        if (domain == nullptr || code == nullptr)
            return std::nullopt;
        const auto codeValue = integerIn(*code, std::numeric_limits<std::int64_t>::min(),
                                         std::numeric_limits<std::int64_t>::max());
        if (!codeValue)
            return std::nullopt;
        record.error = ConnectionError{*domain, *codeValue};
    }
    if (const json* noted = member(*object, Member::diagnosis)) {
        record.diagnosis = diagnosis::fromJson(*noted);
        if (!record.diagnosis)
            return std::nullopt;
    }
    return record;
}

bool isRunning(const ConnectionRecord& record) {
    return ProcessInfo::isRunning(record.pid, record.startTime);
}

int liveStatus(const std::optional<ConnectionRecord>& record) {
    if (!record || !isRunning(*record))
        return VPNStatus::disconnected;
    return record->status;
}

namespace {

constexpr std::string_view socketSuffix = ".sock";
// The longest process id Linux gives (pid_max is at most 2^22).
constexpr std::string_view longestPid = "4194304";

// Half of the SHA-256 digest of the root's path, in hexadecimal: 32 characters that tell the
// state roots apart without making the socket's path long.
std::string digestOf(const std::filesystem::path& root) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    const std::string& text = root.native();
    if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length < 16) {
        throw PreferencesError(VPNError::configurationReadWriteFailed);
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (std::size_t i = 0; i < 16; ++i) {
        hex.push_back(digits[digest[i] >> 4]);
        hex.push_back(digits[digest[i] & 0x0F]);
    }
    return hex;
}

}  // namespace

std::filesystem::path PreferencesFiles::socketsFolder() {
    return "/private/tmp/kestrova-capture-sockets-" + std::to_string(::geteuid());
}

PreferencesFiles PreferencesFiles::open() {
    StateFolder root = StateFolder::openRoot();
    StateFolder configurations = root.subfolder("configurations");
    StateFolder connections = root.subfolder("connections");
    StateFolder sockets = StateFolder::openPrivate(socketsFolder());
    std::string prefix = digestOf(root.path()) + "-";
    // Refused before anything is started: an extension that could not bind its socket would
    // only fail once it runs.
    const auto longest =
        sockets.path() / (prefix + std::string(longestPid) + std::string(socketSuffix));
    if (longest.native().size() >= sizeof(sockaddr_un::sun_path)) {
        diagnosis::note({"open the preferences",
                         std::string(diagnosis::errorName(VPNError::configurationReadWriteFailed)),
                         0, longest.string(), "too long for a Unix socket"});
        throw PreferencesError(VPNError::configurationReadWriteFailed);
    }
    return PreferencesFiles(std::move(root), std::move(configurations), std::move(connections),
                            std::move(sockets), std::move(prefix));
}

std::vector<ConfigurationRecord> PreferencesFiles::listConfigurations() const {
    std::vector<ConfigurationRecord> records;
    for (const auto& name : configurations_.entries()) {
        std::string_view view(name);
        if (view.size() <= recordSuffix.size() || !view.ends_with(recordSuffix))
            continue;
        const std::string_view identifier = view.substr(0, view.size() - recordSuffix.size());
        if (!isIdentifier(identifier))
            continue;
        auto read = readConfiguration(identifier);
        if (read.record)
            records.push_back(std::move(*read.record));
    }
    std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
        return a.sequence != b.sequence ? a.sequence < b.sequence : a.identifier < b.identifier;
    });
    return records;
}

PreferencesFiles::ConfigurationRead PreferencesFiles::readConfiguration(
    std::string_view identifier) const {
    ConfigurationRead result;
    if (!isIdentifier(identifier)) {
        result.status = FileRead::Status::refused;
        return result;
    }
    auto file = configurations_.readFile(recordFileName(identifier), Limits::preferencesRecordMax);
    result.status = file.status;
    if (file.status != FileRead::Status::read)
        return result;
    auto record = decodeConfiguration(file.content);
    // A record that names another configuration than its file is not trusted as either.
    if (!record || record->identifier != identifier) {
        result.status = FileRead::Status::refused;
        return result;
    }
    result.record = std::move(record);
    return result;
}

void PreferencesFiles::writeConfiguration(const ConfigurationRecord& record) const {
    const std::string text = encodeConfiguration(record);
    if (text.size() > Limits::preferencesRecordMax) {
        throw PreferencesError(VPNError::configurationInvalid);
    }
    configurations_.writeFile(recordFileName(record.identifier), text);
}

bool PreferencesFiles::removeConfiguration(std::string_view identifier) const {
    requireIdentifier(identifier);
    return configurations_.removeFile(recordFileName(identifier));
}

std::uint64_t PreferencesFiles::nextSequence() const {
    std::uint64_t highest = 0;
    for (const auto& record : listConfigurations())
        highest = std::max(highest, record.sequence);
    return highest + 1;
}

std::optional<ConnectionRecord> PreferencesFiles::readConnection(
    std::string_view identifier) const {
    if (!isIdentifier(identifier))
        return std::nullopt;
    auto file = connections_.readFile(recordFileName(identifier), Limits::connectionRecordMax);
    if (file.status != FileRead::Status::read)
        return std::nullopt;
    return decodeConnection(file.content);
}

void PreferencesFiles::writeConnection(std::string_view identifier,
                                       const ConnectionRecord& record) const {
    requireIdentifier(identifier);
    if (record.error && !record.diagnosis) {
        if (auto noted = diagnosis::current()) {
            // Bounded, so that the record stays within what a reader takes.
            for (std::string* text : {&noted->step, &noted->error, &noted->path, &noted->detail})
                text->resize(std::min<std::size_t>(text->size(), 512));
            ConnectionRecord annotated = record;
            annotated.diagnosis = std::move(noted);
            connections_.writeFile(recordFileName(identifier), encodeConnection(annotated));
            return;
        }
    }
    connections_.writeFile(recordFileName(identifier), encodeConnection(record));
}

bool PreferencesFiles::removeConnection(std::string_view identifier) const {
    requireIdentifier(identifier);
    return connections_.removeFile(recordFileName(identifier));
}

std::string PreferencesFiles::socketName(pid_t pid) const {
    return socketPrefix_ + std::to_string(pid) + std::string(socketSuffix);
}

std::filesystem::path PreferencesFiles::socketPath(pid_t pid) const {
    return sockets_.path() / socketName(pid);
}

std::vector<std::string> PreferencesFiles::socketNames() const {
    auto names = sockets_.entries();
    std::erase_if(names, [&](const std::string& name) { return !name.starts_with(socketPrefix_); });
    return names;
}

}  // namespace kestrova::netext
