// SPDX-License-Identifier: GPL-2.0-only
/* Record-only programs on the cgroup2 root: every connect and every addressed UDP send remembers,
 * by socket cookie, the process that made it, so that the capture names a flow's process exactly
 * and at once, even after that process has gone. They change nothing about a socket, except that
 * sockets of the excluded processes (the capture engine) get the bypass mark (when they are made,
 * and when they connect or send, for sockets made before), so that their packets never reach the
 * capture. The release of a watched socket (a captured UDP flow's) is
 * reported through a ring buffer. */
#include "vmlinux.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>

#include "FlowOwners.h"

#define SOL_SOCKET 1
#define SO_MARK 36

/* Set before load: the extension's pid namespace (its inode number), in which every id is given,
 * and the mark that makes a socket bypass the capture. */
const volatile __u32 owner_pidns_inum = 0;
const volatile __u32 bypass_mark = 0;

/* Pid namespaces nest at most this deep (MAX_PID_NS_LEVEL). */
#define PIDNS_LEVELS 32

struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, KESTROVA_FLOW_OWNERS_MAX);
    __type(key, __u64);
    __type(value, struct kestrova_flow_owner);
} flow_owners SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, KESTROVA_EXCLUDED_MAX);
    __type(key, __u32);
    __type(value, __u8);
} excluded SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, KESTROVA_WATCHED_MAX);
    __type(key, __u64);
    __type(value, __u8);
} watched SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_RINGBUF);
    __uint(max_entries, KESTROVA_RELEASED_BYTES);
} released SEC(".maps");

char LICENSE[] SEC("license") = "GPL";

/* The level of `pid` that belongs to the extension's pid namespace, or -1 when the process is
 * outside it. In the usual case (the initial namespace) the first level matches. */
static __always_inline int owner_level(struct pid* pid) {
    if (!pid)
        return -1;
    const unsigned int deepest = BPF_CORE_READ(pid, level);
    const char* numbers = (const char*)pid + bpf_core_field_offset(struct pid, numbers);
    for (int level = 0; level < PIDNS_LEVELS; ++level) {
        if ((unsigned int)level > deepest)
            break;
        struct upid* upid = (struct upid*)(numbers + level * bpf_core_type_size(struct upid));
        if (BPF_CORE_READ(upid, ns, ns.inum) == owner_pidns_inum)
            return level;
    }
    return -1;
}

/* The number of `pid` at `level` (that of the extension's namespace), 0 when it has none there. */
static __always_inline __u32 nr_at(struct pid* pid, int level) {
    if (!pid || level < 0 || level >= PIDNS_LEVELS ||
        BPF_CORE_READ(pid, level) < (unsigned int)level)
        return 0;
    struct upid* upid =
        (struct upid*)((const char*)pid + bpf_core_field_offset(struct pid, numbers) +
                       level * bpf_core_type_size(struct upid));
    if (BPF_CORE_READ(upid, ns, ns.inum) != owner_pidns_inum)
        return 0;
    return (__u32)BPF_CORE_READ(upid, nr);
}

static __always_inline int owner_of_current(struct kestrova_flow_owner* owner) {
    struct task_struct* task = (struct task_struct*)bpf_get_current_task();
    struct task_struct* leader = BPF_CORE_READ(task, group_leader);
    struct pid* process = BPF_CORE_READ(leader, thread_pid);
    const int level = owner_level(process);
    owner->tgid = nr_at(process, level);
    if (owner->tgid == 0)
        return -1;
    const struct cred* cred = BPF_CORE_READ(task, real_cred);
    owner->uid = BPF_CORE_READ(cred, uid.val);
    owner->gid = BPF_CORE_READ(cred, gid.val);
    owner->euid = BPF_CORE_READ(cred, euid.val);
    owner->egid = BPF_CORE_READ(cred, egid.val);
    owner->login_uid = 0xffffffff;
    if (bpf_core_field_exists(task->loginuid))
        owner->login_uid = BPF_CORE_READ(task, loginuid.val);
    const int sid = bpf_core_enum_value(enum pid_type, PIDTYPE_SID);
    struct pid* session = NULL;
    struct signal_struct* signal = BPF_CORE_READ(task, signal);
    if (signal && sid >= 0 && sid < 4)
        bpf_core_read(&session, sizeof session, &signal->pids[sid]);
    owner->session = nr_at(session, level);
    owner->reserved = 0;
    owner->start_boottime = BPF_CORE_READ(leader, start_boottime);
    return 0;
}

/* Every program lets the operation go on (1) whatever happens here. */
static __always_inline int record(void* ctx, int send) {
    struct kestrova_flow_owner owner;
    if (owner_of_current(&owner) != 0)
        return 1;
    if (bpf_map_lookup_elem(&excluded, &owner.tgid)) {
        __u32 mark = bypass_mark;
        bpf_setsockopt(ctx, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
    }
    __u64 cookie = bpf_get_socket_cookie(ctx);
    if (send) {
        /* A socket sends many datagrams: its owner is written again only when another process
         * sends from it. */
        const struct kestrova_flow_owner* known = bpf_map_lookup_elem(&flow_owners, &cookie);
        if (known && known->tgid == owner.tgid && known->start_boottime == owner.start_boottime)
            return 1;
    }
    bpf_map_update_elem(&flow_owners, &cookie, &owner, BPF_ANY);
    return 1;
}

/* An addressed datagram takes its socket's mark before the send program runs: the first one of a
 * socket marked there would still be captured. The excluded processes' sockets carry the mark
 * from their creation. */
SEC("cgroup/sock_create")
int mark_excluded(struct bpf_sock* ctx) {
    struct task_struct* task = (struct task_struct*)bpf_get_current_task();
    struct pid* process = BPF_CORE_READ(task, group_leader, thread_pid);
    __u32 tgid = nr_at(process, owner_level(process));
    if (tgid != 0 && bpf_map_lookup_elem(&excluded, &tgid))
        ctx->mark = bypass_mark;
    return 1;
}

SEC("cgroup/connect4")
int record_connect4(struct bpf_sock_addr* ctx) {
    return record(ctx, 0);
}

SEC("cgroup/connect6")
int record_connect6(struct bpf_sock_addr* ctx) {
    return record(ctx, 0);
}

SEC("cgroup/sendmsg4")
int record_sendmsg4(struct bpf_sock_addr* ctx) {
    return record(ctx, 1);
}

SEC("cgroup/sendmsg6")
int record_sendmsg6(struct bpf_sock_addr* ctx) {
    return record(ctx, 1);
}

SEC("cgroup/sock_release")
int report_release(struct bpf_sock* ctx) {
    __u64 cookie = bpf_get_socket_cookie(ctx);
    if (bpf_map_lookup_elem(&watched, &cookie)) {
        bpf_map_delete_elem(&watched, &cookie);
        bpf_ringbuf_output(&released, &cookie, sizeof cookie, 0);
    }
    /* The owner stays: a TCP socket outlives its release (a client that closed and exited at
     * once), and its flow is still to be named. */
    return 1;
}
