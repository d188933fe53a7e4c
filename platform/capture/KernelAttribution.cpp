#include "platform/capture/KernelAttribution.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <bpf/bpf.h>
#include <bpf/libbpf.h>

#include "FlowOwners.h"
#include "FlowOwners.skel.h"
#include "platform/Files.hpp"
#include "platform/SystemCall.hpp"
#include "platform/UniqueFd.hpp"
#include "platform/capture/CaptureRules.hpp"

namespace kestrova::capture {
namespace {

using ProcessInfo::AuditToken;

// mountinfo lines are short; a file this long is not one the kernel wrote.
constexpr std::size_t mountinfoMax = 1 << 20;

[[noreturn]] void fail(int error) {
    if (error == EPERM || error == EACCES)
        throw std::system_error(std::make_error_code(std::errc::operation_not_permitted));
    throw std::system_error(error != 0 ? error : ENOTSUP, std::generic_category());
}

// libbpf explains its failures on standard error unless told otherwise; the system writes no log.
void silenceLibbpf() {
    static std::once_flag once;
    std::call_once(once, [] { libbpf_set_print(nullptr); });
}

std::optional<std::string> readSmallFile(const char* path, std::size_t limit) {
    const auto content = files::readFile(path, limit);
    if (!content)
        return std::nullopt;
    return std::string(textOf(*content));
}

// mountinfo writes a space, tab, newline or backslash in a path as a three-digit octal escape.
std::optional<std::string> unescaped(std::string_view field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '\\') {
            out.push_back(field[i]);
            continue;
        }
        if (i + 3 >= field.size())
            return std::nullopt;
        int value = 0;
        for (std::size_t j = 1; j <= 3; ++j) {
            const char digit = field[i + j];
            if (digit < '0' || digit > '7')
                return std::nullopt;
            value = value * 8 + (digit - '0');
        }
        out.push_back(static_cast<char>(value));
        i += 3;
    }
    return out;
}

std::vector<std::string_view> fieldsOf(std::string_view line) {
    std::vector<std::string_view> fields;
    while (!line.empty()) {
        const std::size_t start = line.find_first_not_of(' ');
        if (start == std::string_view::npos)
            break;
        line.remove_prefix(start);
        const std::size_t end = line.find(' ');
        fields.push_back(line.substr(0, end));
        if (end == std::string_view::npos)
            break;
        line.remove_prefix(end);
    }
    return fields;
}

// The boot-time offset of this process's time namespace, which /proc adds to every start time.
std::int64_t boottimeOffset() {
    const auto text = readSmallFile("/proc/self/timens_offsets", 4096);
    if (!text)
        return 0;  // a kernel without time namespaces
    std::string_view rest = *text;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const auto fields = fieldsOf(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (fields.size() != 3 || (fields[0] != "boottime" && fields[0] != "7"))
            continue;
        std::int64_t seconds = 0;
        std::int64_t nanoseconds = 0;
        const auto s =
            std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), seconds);
        const auto n =
            std::from_chars(fields[2].data(), fields[2].data() + fields[2].size(), nanoseconds);
        if (s.ec != std::errc{} || n.ec != std::errc{} || seconds > (INT64_MAX / 1'000'000'000) ||
            seconds < (INT64_MIN / 1'000'000'000)) {
            return 0;
        }
        return seconds * 1'000'000'000 + nanoseconds;
    }
    return 0;
}

struct SkeletonFree {
    void operator()(flow_owners_bpf* skeleton) const { flow_owners_bpf__destroy(skeleton); }
};
struct RingBufferFree {
    void operator()(ring_buffer* buffer) const { ring_buffer__free(buffer); }
};

}  // namespace

const std::size_t KernelAttribution::flowsRemembered = KESTROVA_FLOW_OWNERS_MAX;

std::optional<std::string> cgroup2Root() {
    const auto text = readSmallFile("/proc/self/mountinfo", mountinfoMax);
    if (!text)
        return std::nullopt;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        // ID PARENT MAJOR:MINOR ROOT MOUNTPOINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER
        const auto fields = fieldsOf(line);
        std::size_t separator = 6;
        while (separator < fields.size() && fields[separator] != "-")
            ++separator;
        if (separator + 1 >= fields.size() || fields[separator + 1] != "cgroup2")
            continue;
        // A mount of a subtree only would leave the rest of the machine's sockets unseen.
        if (fields[3] != "/")
            continue;
        return unescaped(fields[4]);
    }
    return std::nullopt;
}

std::uint64_t startTicks(std::uint64_t startBoottime, std::int64_t boottimeOffset) {
    static const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    const std::uint64_t perTick =
        1'000'000'000ULL / static_cast<std::uint64_t>(ticksPerSecond > 0 ? ticksPerSecond : 100);
    const std::int64_t seen = static_cast<std::int64_t>(startBoottime) + boottimeOffset;
    return seen > 0 ? static_cast<std::uint64_t>(seen) / perTick : 0;
}

struct KernelAttribution::Programs {
    std::unique_ptr<flow_owners_bpf, SkeletonFree> skeleton;
    std::unique_ptr<ring_buffer, RingBufferFree> released;
    std::int64_t boottimeOffset = 0;

    std::mutex excludeLock;  // one replacement of the excluded set at a time

    // The release thread waits on `events` for the ring buffer or for `stop`.
    std::function<void(std::uint64_t)> consumer;
    UniqueFd events;
    UniqueFd stop;
    std::thread waiter;

    static int onReleased(void* context, void* data, std::size_t size) {
        auto* self = static_cast<Programs*>(context);
        std::uint64_t cookie = 0;
        if (size != sizeof cookie || !self->consumer)
            return 0;
        std::memcpy(&cookie, data, sizeof cookie);
        self->consumer(cookie);
        return 0;
    }

    void wait() {
        for (;;) {
            std::array<epoll_event, 2> ready{};
            const int count = retryOnInterrupt(
                [&] { return ::epoll_wait(events.get(), ready.data(), ready.size(), -1); });
            if (count < 0)
                return;
            for (int i = 0; i < count; ++i) {
                if (ready[static_cast<std::size_t>(i)].data.fd == stop.get())
                    return;
            }
            ring_buffer__consume(released.get());
        }
    }

    ~Programs() {
        if (!waiter.joinable())
            return;
        const std::uint64_t one = 1;
        retryOnInterrupt([&] { return ::write(stop.get(), &one, sizeof one); });
        // The last owner may be a handler running on the waiter itself.
        if (waiter.get_id() == std::this_thread::get_id())
            waiter.detach();
        else
            waiter.join();
    }
};

std::shared_ptr<KernelAttribution> KernelAttribution::load() {
    silenceLibbpf();
    const auto root = cgroup2Root();
    if (!root)
        fail(ENOTSUP);
    const UniqueFd cgroup(::open(root->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!cgroup)
        fail(errno);
    // Every id the programs give is one of this process's pid namespace.
    struct stat pidNamespace {};
    if (::stat("/proc/self/ns/pid", &pidNamespace) != 0)
        fail(errno);

    auto programs = std::make_unique<Programs>();
    programs->boottimeOffset = boottimeOffset();
    programs->skeleton.reset(flow_owners_bpf__open());
    if (!programs->skeleton)
        fail(errno);
    flow_owners_bpf& skeleton = *programs->skeleton;
    skeleton.rodata->owner_pidns_inum = static_cast<__u32>(pidNamespace.st_ino);
    skeleton.rodata->bypass_mark = bypassMark;
    if (const int error = flow_owners_bpf__load(&skeleton); error != 0)
        fail(-error);

    bpf_program* const attached[] = {
        skeleton.progs.record_connect4, skeleton.progs.record_connect6,
        skeleton.progs.record_sendmsg4, skeleton.progs.record_sendmsg6,
        skeleton.progs.report_release,  skeleton.progs.mark_excluded,
    };
    bpf_link** const links[] = {
        &skeleton.links.record_connect4, &skeleton.links.record_connect6,
        &skeleton.links.record_sendmsg4, &skeleton.links.record_sendmsg6,
        &skeleton.links.report_release,  &skeleton.links.mark_excluded,
    };
    for (std::size_t i = 0; i < std::size(attached); ++i) {
        // A link of this process's own: the skeleton's destruction (or this process's end)
        // detaches it; nothing is pinned.
        *links[i] = bpf_program__attach_cgroup(attached[i], cgroup.get());
        if (*links[i] == nullptr)
            fail(errno);
    }
    programs->released.reset(ring_buffer__new(bpf_map__fd(skeleton.maps.released),
                                              &Programs::onReleased, programs.get(), nullptr));
    if (!programs->released)
        fail(errno);
    return std::shared_ptr<KernelAttribution>(new KernelAttribution(std::move(programs)));
}

KernelAttribution::KernelAttribution(std::unique_ptr<Programs> programs)
    : programs_(std::move(programs)) {}

KernelAttribution::~KernelAttribution() = default;

std::optional<AuditToken> KernelAttribution::auditToken(std::uint64_t cookie) const {
    if (cookie == 0)
        return std::nullopt;
    kestrova_flow_owner owner{};
    if (bpf_map_lookup_elem(bpf_map__fd(programs_->skeleton->maps.flow_owners), &cookie, &owner) !=
            0 ||
        owner.tgid == 0) {
        return std::nullopt;
    }
    AuditToken token;
    token.words[AuditToken::loginUid] = owner.login_uid;
    token.words[AuditToken::effectiveUid] = owner.euid;
    token.words[AuditToken::effectiveGid] = owner.egid;
    token.words[AuditToken::realUid] = owner.uid;
    token.words[AuditToken::realGid] = owner.gid;
    token.words[AuditToken::processId] = owner.tgid;
    token.words[AuditToken::sessionId] = owner.session;
    token.words[AuditToken::processIdVersion] =
        static_cast<std::uint32_t>(startTicks(owner.start_boottime, programs_->boottimeOffset));
    return token;
}

void KernelAttribution::exclude(std::optional<pid_t> pid) {
    const int map = bpf_map__fd(programs_->skeleton->maps.excluded);
    std::lock_guard guard(programs_->excludeLock);
    // Only this object writes the set, so what it holds is at most its capacity of keys.
    std::vector<__u32> held;
    __u32 key = 0;
    const __u32* previous = nullptr;
    while (held.size() < KESTROVA_EXCLUDED_MAX && bpf_map_get_next_key(map, previous, &key) == 0) {
        held.push_back(key);
        previous = &held.back();
    }
    for (const __u32 old : held) {
        if (!pid || old != static_cast<__u32>(*pid))
            bpf_map_delete_elem(map, &old);
    }
    if (pid && *pid > 0) {
        const __u32 wanted = static_cast<__u32>(*pid);
        const __u8 present = 1;
        if (bpf_map_update_elem(map, &wanted, &present, BPF_ANY) != 0)
            fail(errno);
    }
}

bool KernelAttribution::watchRelease(std::uint64_t cookie) {
    const __u8 present = 1;
    return cookie != 0 && bpf_map_update_elem(bpf_map__fd(programs_->skeleton->maps.watched),
                                              &cookie, &present, BPF_ANY) == 0;
}

void KernelAttribution::unwatchRelease(std::uint64_t cookie) {
    bpf_map_delete_elem(bpf_map__fd(programs_->skeleton->maps.watched), &cookie);
}

void KernelAttribution::onRelease(std::function<void(std::uint64_t)> released) {
    Programs& programs = *programs_;
    if (programs.waiter.joinable())
        return;
    programs.consumer = std::move(released);
    // Level-triggered, unlike the reactor of an I/O pool: the ring buffer wakes its reader only
    // once it has caught up, so a readiness that were missed would never come again.
    programs.events = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
    programs.stop = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!programs.events || !programs.stop)
        fail(errno);
    for (const int fd : {ring_buffer__epoll_fd(programs.released.get()), programs.stop.get()}) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        if (::epoll_ctl(programs.events.get(), EPOLL_CTL_ADD, fd, &event) != 0)
            fail(errno);
    }
    programs.waiter = std::thread([&programs] { programs.wait(); });
}

}  // namespace kestrova::capture
