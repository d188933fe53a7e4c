#include "tools/engine/FlowLog.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/SystemCall.hpp"

namespace kestrova::engine {

namespace {

using Json = nlohmann::ordered_json;

// Texts from the wire have been checked as UTF-8 by the decoder; replacing keeps a line printable
// even if one is not.
std::string text(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The whole line, or as much as a reader that has gone leaves room for: a log nobody reads must
// not end the engine.
bool writeLine(int fd, std::string line) {
    line.push_back('\n');
    const char* data = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t n = retryOnInterrupt([&] { return ::write(fd, data, left); });
        if (n >= 0) {
            data += n;
            left -= static_cast<std::size_t>(n);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            pollfd room{fd, POLLOUT, 0};
            ::poll(&room, 1, -1);
        } else {
            return false;
        }
    }
    return true;
}

Json endpoint(const FlowEndpoint& e) {
    return Json{{"host", e.host}, {"port", e.port}};
}

FlowEndpoint endpoint(const ZuzovidevIpc_Address& address) {
    return {address.host(), address.port()};
}

// A text from the wire in one text line: control characters (a line feed in an executable's name)
// written as \xNN escapes.
std::string printable(const std::string& value) {
    std::string out;
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02x", byte);
            out += escape;
        } else {
            out += c;
        }
    }
    return out;
}

std::string endpointText(const FlowEndpoint& e) {
    const bool v6 = e.host.find(':') != std::string::npos;
    const std::string host = printable(e.host);
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(e.port);
}

// One column of a text line: the value and spaces up to the column's width, and at least one.
void column(std::string& line, const std::string& value, std::size_t width) {
    line += value;
    line.append(value.size() < width ? width - value.size() + 1 : 1, ' ');
}

constexpr std::size_t timeWidth = 24, eventWidth = 5, flowWidth = 5, protoWidth = 5, pidWidth = 7,
                      uidWidth = 6, exeWidth = 28, endpointWidth = 24, countWidth = 16,
                      durationWidth = 9;

std::string orDash(const std::optional<std::string>& value) {
    return value && !value->empty() ? printable(*value) : "-";
}

template <typename Number>
std::optional<std::string> numberText(const std::optional<Number>& value) {
    if (!value)
        return std::nullopt;
    return std::to_string(*value);
}

}  // namespace

std::string_view flowEndName(FlowEnd end) {
    switch (end) {
        case FlowEnd::clean:
            return "clean";
        case FlowEnd::reset:
            return "reset";
        case FlowEnd::refused:
            return "refused";
        case FlowEnd::engineFault:
            return "engine-fault";
        case FlowEnd::sessionEnd:
            return "session-end";
    }
    return "reset";
}

std::optional<std::uint32_t> processUid(std::uint32_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        unsigned long uid = 0;
        if (std::sscanf(line.c_str(), "Uid: %lu", &uid) == 1)
            return static_cast<std::uint32_t>(uid);
    }
    return std::nullopt;
}

FlowLog::FlowLog(FlowLogFormat format, Sink out)
    : FlowLog(format, std::move(out),
              Clocks{[] { return std::chrono::system_clock::now(); },
                     [] { return std::chrono::steady_clock::now(); }}) {}

FlowLog::FlowLog(FlowLogFormat format, Sink out, Clocks clocks)
    : format_(format), out_(std::move(out)), clocks_(std::move(clocks)) {
    if (!out_) {
        out_ = [gone = false](const std::string& line) mutable {
            if (!gone)
                gone = !writeLine(STDOUT_FILENO, line);
        };
    }
}

void FlowLog::alsoTo(const std::filesystem::path& file) {
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600));
    if (!fd)
        throw std::system_error(errno, std::generic_category(), "--log " + file.string());
    file_ = std::move(fd);
}

std::string FlowLog::time() const {
    const auto now = clocks_.wall();
    const auto seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(millis < 0 ? millis + 1000 : millis));
    return buffer;
}

void FlowLog::write(const std::string& jsonLine, const std::string& textLine) {
    std::vector<std::string> lines;
    if (format_ == FlowLogFormat::text && !headed_) {
        headed_ = true;
        std::string header;
        column(header, "TIME", timeWidth);
        column(header, "EVENT", eventWidth);
        column(header, "FLOW", flowWidth);
        column(header, "PROTO", protoWidth);
        column(header, "PID", pidWidth);
        column(header, "UID", uidWidth);
        column(header, "EXECUTABLE", exeWidth);
        column(header, "LOCAL", endpointWidth);
        column(header, "REMOTE", endpointWidth);
        column(header, "OUT", countWidth);
        column(header, "IN", countWidth);
        column(header, "DURATION", durationWidth);
        header += "END";
        lines.push_back(std::move(header));
    }
    lines.push_back(format_ == FlowLogFormat::json ? jsonLine : textLine);
    for (const auto& line : lines) {
        out_(line);
        if (file_ && !writeLine(file_.get(), line))
            file_ = UniqueFd();
    }
}

std::unique_ptr<FlowLog::Flow> FlowLog::start(const ZuzovidevIpc_NewFlow& announced,
                                              std::optional<std::uint32_t> uid) {
    if (over_ || (!announced.has_tcp() && !announced.has_udp()))
        return nullptr;
    const bool udp = announced.has_udp();
    std::unique_ptr<Flow> flow(new Flow(*this, next_++, udp));
    const auto& info = udp ? announced.udp().tunnel_info() : announced.tcp().tunnel_info();
    if (info.has_pid())
        flow->pid_ = info.pid();
    if (info.has_process_name())
        flow->executable_ = info.process_name();
    flow->uid_ = uid;
    if (udp && announced.udp().has_local_address())
        flow->local_ = endpoint(announced.udp().local_address());
    if (!udp && announced.tcp().has_remote_address())
        flow->remotes_.push_back(endpoint(announced.tcp().remote_address()));
    flow->started_ = clocks_.steady();
    ++(udp ? udp_ : tcp_);

    const std::string now = time();
    Json line{
        {"time", now}, {"event", "start"}, {"flow", flow->id_}, {"transport", udp ? "udp" : "tcp"}};
    if (flow->pid_)
        line["pid"] = *flow->pid_;
    if (flow->executable_)
        line["executable"] = *flow->executable_;
    if (flow->uid_)
        line["uid"] = *flow->uid_;
    if (flow->local_)
        line["local"] = endpoint(*flow->local_);
    if (!udp && !flow->remotes_.empty())
        line["remote"] = endpoint(flow->remotes_.front());

    std::string row;
    column(row, now, timeWidth);
    column(row, "start", eventWidth);
    column(row, std::to_string(flow->id_), flowWidth);
    column(row, udp ? "udp" : "tcp", protoWidth);
    column(row, orDash(numberText(flow->pid_)), pidWidth);
    column(row, orDash(numberText(flow->uid_)), uidWidth);
    column(row, orDash(flow->executable_), exeWidth);
    column(row, flow->local_ ? endpointText(*flow->local_) : "-", endpointWidth);
    row += flow->remotes_.empty() ? "-" : endpointText(flow->remotes_.front());
    write(text(line), row);
    return flow;
}

void FlowLog::Flow::toRemote(std::uint64_t bytes) {
    bytesOut_ += bytes;
    datagramsOut_ += udp_ ? 1 : 0;
}

void FlowLog::Flow::fromRemote(std::uint64_t bytes) {
    bytesIn_ += bytes;
    datagramsIn_ += udp_ ? 1 : 0;
}

void FlowLog::Flow::remote(const FlowEndpoint& endpoint) {
    for (const auto& known : remotes_) {
        if (known == endpoint)
            return;
    }
    remotes_.push_back(endpoint);
}

void FlowLog::Flow::local(const FlowEndpoint& endpoint) {
    local_ = endpoint;
}

void FlowLog::Flow::endAs(FlowEnd end) {
    if (!noted_)
        noted_ = end;
}

void FlowLog::Flow::finish(FlowEnd otherwise) {
    if (finished_)
        return;
    finished_ = true;
    FlowLog& log = log_;
    if (log.over_)
        return;
    const FlowEnd end = noted_.value_or(otherwise);
    ++log.ends_[end];
    log.bytesOut_ += bytesOut_;
    log.bytesIn_ += bytesIn_;
    const auto duration =
        std::chrono::duration_cast<std::chrono::milliseconds>(log.clocks_.steady() - started_)
            .count();

    const std::string now = log.time();
    Json line{{"time", now}, {"event", "end"}, {"flow", id_}, {"transport", udp_ ? "udp" : "tcp"}};
    if (pid_)
        line["pid"] = *pid_;
    if (executable_)
        line["executable"] = *executable_;
    if (uid_)
        line["uid"] = *uid_;
    if (local_)
        line["local"] = endpoint(*local_);
    if (udp_) {
        Json remotes = Json::array();
        for (const auto& remote : remotes_)
            remotes.push_back(endpoint(remote));
        line["remotes"] = std::move(remotes);
    } else if (!remotes_.empty()) {
        line["remote"] = endpoint(remotes_.front());
    }
    line["bytesOut"] = bytesOut_;
    line["bytesIn"] = bytesIn_;
    if (udp_) {
        line["datagramsOut"] = datagramsOut_;
        line["datagramsIn"] = datagramsIn_;
    }
    line["durationMs"] = duration;
    line["end"] = std::string(flowEndName(end));

    std::string remotes;
    for (const auto& remote : remotes_)
        remotes += (remotes.empty() ? "" : ",") + endpointText(remote);
    const auto count = [this](std::uint64_t datagrams, std::uint64_t bytes) {
        return udp_ ? std::to_string(datagrams) + " dg " + std::to_string(bytes) + " B"
                    : std::to_string(bytes) + " B";
    };
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f s", static_cast<double>(duration) / 1000.0);
    std::string row;
    column(row, now, timeWidth);
    column(row, "end", eventWidth);
    column(row, std::to_string(id_), flowWidth);
    column(row, udp_ ? "udp" : "tcp", protoWidth);
    column(row, orDash(numberText(pid_)), pidWidth);
    column(row, orDash(numberText(uid_)), uidWidth);
    column(row, orDash(executable_), exeWidth);
    column(row, local_ ? endpointText(*local_) : "-", endpointWidth);
    column(row, remotes.empty() ? "-" : remotes, endpointWidth);
    column(row, count(datagramsOut_, bytesOut_), countWidth);
    column(row, count(datagramsIn_, bytesIn_), countWidth);
    column(row, seconds, durationWidth);
    row += flowEndName(end);
    log.write(text(line), row);
}

void FlowLog::summary() {
    if (over_)
        return;
    Json ends = Json::object();
    std::string endsText;
    for (const FlowEnd end : {FlowEnd::clean, FlowEnd::reset, FlowEnd::refused,
                              FlowEnd::engineFault, FlowEnd::sessionEnd}) {
        const auto found = ends_.find(end);
        const std::uint64_t n = found == ends_.end() ? 0 : found->second;
        ends[std::string(flowEndName(end))] = n;
        endsText += " " + std::string(flowEndName(end)) + " " + std::to_string(n);
    }
    const std::string now = time();
    const Json line{
        {"time", now}, {"event", "summary"},    {"flows", tcp_ + udp_}, {"tcp", tcp_},
        {"udp", udp_}, {"bytesOut", bytesOut_}, {"bytesIn", bytesIn_},  {"ends", std::move(ends)}};
    std::string row;
    column(row, now, timeWidth);
    row += "summary: " + std::to_string(tcp_ + udp_) + " flows (" + std::to_string(tcp_) +
           " tcp, " + std::to_string(udp_) + " udp), " + std::to_string(bytesOut_) + " B out, " +
           std::to_string(bytesIn_) + " B in; ended:" + endsText;
    write(text(line), row);
    over_ = true;
}

}  // namespace kestrova::engine
