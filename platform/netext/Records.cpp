#include "platform/netext/Records.hpp"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "lifecycle/Limits.hpp"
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

PreferencesFiles PreferencesFiles::open() {
    StateFolder root = StateFolder::openRoot();
    StateFolder configurations = root.subfolder("configurations");
    StateFolder connections = root.subfolder("connections");
    StateFolder sockets = root.subfolder("sockets");
    return PreferencesFiles(std::move(root), std::move(configurations), std::move(connections),
                            std::move(sockets));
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
    connections_.writeFile(recordFileName(identifier), encodeConnection(record));
}

bool PreferencesFiles::removeConnection(std::string_view identifier) const {
    requireIdentifier(identifier);
    return connections_.removeFile(recordFileName(identifier));
}

std::string PreferencesFiles::socketName(pid_t pid) const {
    return std::to_string(pid) + ".sock";
}

std::filesystem::path PreferencesFiles::socketPath(pid_t pid) const {
    return sockets_.path() / socketName(pid);
}

}  // namespace kestrova::netext
