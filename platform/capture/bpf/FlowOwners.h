/* What the kernel programs of platform/capture/bpf record, shared by the programs and the
 * extension that reads their maps. Plain C: it is compiled for the BPF target as well. */
#ifndef KESTROVA_CAPTURE_BPF_FLOW_OWNERS_H
#define KESTROVA_CAPTURE_BPF_FLOW_OWNERS_H

#ifndef __VMLINUX_H__
#include <linux/types.h>
#endif

/* Sockets whose owner is remembered at once: the flows a machine opens in a burst. The oldest
 * leave first. */
#define KESTROVA_FLOW_OWNERS_MAX 65536
/* Processes whose sockets bypass the capture. */
#define KESTROVA_EXCLUDED_MAX 64
/* Sockets whose release the extension waits for (its UDP flows). */
#define KESTROVA_WATCHED_MAX 8192
/* Room for released cookies not yet read: a page of them per watched flow would be far more. */
#define KESTROVA_RELEASED_BYTES (256 * 1024)

/* The process that last connected or sent from a socket, as the process looking at it (the
 * extension) sees it: ids in its pid namespace, credentials as the kernel holds them. */
struct kestrova_flow_owner {
    __u32 tgid;
    __u32 uid; /* real */
    __u32 gid;
    __u32 euid;
    __u32 egid;
    __u32 login_uid; /* 0xffffffff when never set */
    __u32 session;   /* the POSIX session id, 0 when its leader is not visible */
    __u32 reserved;
    __u64 start_boottime; /* the process's start, ns since boot (suspend included) */
};

#endif
