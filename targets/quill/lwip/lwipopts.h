/* lwIP's configuration for the co-processor: only what differs from lwIP's own defaults
 * (src/include/lwip/opt.h), one line of why each.
 *
 * The local stack is IPv6 only, for the Matter device: frames from the air that are not IPv6 go
 * to the host, never here. It runs in one thread, "LwipWorker", and other threads call into it
 * under its core lock. */
#ifndef TAMBER_LWIPOPTS_H
#define TAMBER_LWIPOPTS_H

/* ---------- Operating system ---------- */
/** NO_SYS==0: lwIP runs on the runtime's threads (sys_arch.cpp). */
#define NO_SYS 0
/** SYS_LIGHTWEIGHT_PROT==1: pools and buffers are guarded by sys_arch_protect (a recursive mutex). */
#define SYS_LIGHTWEIGHT_PROT 1
/** LWIP_TCPIP_CORE_LOCKING==1: other threads call the stack under its core mutex instead of messaging it. */
#define LWIP_TCPIP_CORE_LOCKING 1
/** LWIP_TCPIP_CORE_LOCKING_INPUT==0: received frames are queued to the stack's thread (the receive path never waits for the lock). */
#define LWIP_TCPIP_CORE_LOCKING_INPUT 0
/** TCPIP_THREAD_NAME: the stack's thread. */
#define TCPIP_THREAD_NAME "LwipWorker"
/** TCPIP_THREAD_STACKSIZE: bytes of the stack's thread's stack. */
#define TCPIP_THREAD_STACKSIZE 2048
/** TCPIP_THREAD_PRIO: the runtime's normal priority, as every service. */
#define TCPIP_THREAD_PRIO 16
/** TCPIP_MBOX_SIZE: messages waiting for the stack's thread (received frames, callbacks). */
#define TCPIP_MBOX_SIZE 6
/** LWIP_NETCONN==0, LWIP_SOCKET==0: the Matter device uses the raw, UDP and TCP callback APIs under the core lock. */
#define LWIP_NETCONN 0
#define LWIP_SOCKET 0
/** LWIP_NETIF_API==0: interface changes run on the stack's thread through tcpip_callback. */
#define LWIP_NETIF_API 0

/* ---------- Protocols ---------- */
/** LWIP_IPV4==0: no IPv4 stack; IPv4 and ARP belong to the host. */
#define LWIP_IPV4 0
/** LWIP_ARP==0: no ARP cache (IPv6 resolves neighbours with ND). */
#define LWIP_ARP 0
/** LWIP_ETHERNET==1: Ethernet framing without ARP (ethernet_input, ethip6_output). */
#define LWIP_ETHERNET 1
/** LWIP_IPV6==1: the stack's only network layer. */
#define LWIP_IPV6 1
/** LWIP_ICMP6==1: echo, errors and neighbour discovery. */
#define LWIP_ICMP6 1
/** LWIP_IPV6_MLD==1: multicast listener reports (solicited-node groups, Matter's groups). */
#define LWIP_IPV6_MLD 1
/** LWIP_IPV6_FRAG==1, LWIP_IPV6_REASS==1: IPv6 fragmentation and reassembly. */
#define LWIP_IPV6_FRAG 1
#define LWIP_IPV6_REASS 1
/** IPV6_FRAG_COPYHEADER==1: reassembly keeps its bookkeeping apart from the packet (pointers of 64-bit builds do not fit the fragment header). */
#define IPV6_FRAG_COPYHEADER 1
/** LWIP_IPV6_AUTOCONFIG==1: stateless address autoconfiguration from router advertisements. */
#define LWIP_IPV6_AUTOCONFIG 1
/** LWIP_IPV6_DHCP6==0: addresses come from SLAAC only. */
#define LWIP_IPV6_DHCP6 0
/** LWIP_IPV6_DUP_DETECT_ATTEMPTS: one neighbour solicitation for duplicate address detection (about 1 s). */
#define LWIP_IPV6_DUP_DETECT_ATTEMPTS 1
/** LWIP_TCP==1, LWIP_UDP==1, LWIP_RAW==1: the transports the Matter device uses. */
#define LWIP_TCP 1
#define LWIP_UDP 1
#define LWIP_RAW 1
/** LWIP_DNS==0: names are resolved by the Matter device's own DNS-SD over UDP. */
#define LWIP_DNS 0
/** LWIP_NETIF_STATUS_CALLBACK==1: the Wi-Fi data path follows the link-local address's state. */
#define LWIP_NETIF_STATUS_CALLBACK 1
/** LWIP_NETIF_LOOPBACK==0, LWIP_HAVE_LOOPIF==0: no loopback interface. */
#define LWIP_NETIF_LOOPBACK 0
#define LWIP_HAVE_LOOPIF 0

/* ---------- Memory ---------- */
/** MEM_ALIGNMENT: a pointer's size (4 on the Cortex-M4), since pools and the heap hold pointers. */
#define MEM_ALIGNMENT __SIZEOF_POINTER__
/** MEM_SIZE: bytes of lwIP's own heap (outgoing packets, reassembly). */
#define MEM_SIZE (12 * 1024)
/** PBUF_POOL_SIZE: pool buffers for received frames; a frame that finds none is dropped. */
#define PBUF_POOL_SIZE 12
/** PBUF_POOL_BUFSIZE: one pool buffer holds a whole 1500-byte frame. */
#define PBUF_POOL_BUFSIZE LWIP_MEM_ALIGN_SIZE(1500 + PBUF_LINK_ENCAPSULATION_HLEN)
/** MEMP_NUM_PBUF: buffers that point at data held elsewhere (ROM, reference pbufs). */
#define MEMP_NUM_PBUF 8
/** MEMP_NUM_TCPIP_MSG_INPKT: received frames in flight to the stack's thread (the mailbox holds 6). */
#define MEMP_NUM_TCPIP_MSG_INPKT 6
/** MEMP_NUM_UDP_PCB: Matter's operational and commissioning sockets, mDNS, and spare. */
#define MEMP_NUM_UDP_PCB 6
/** MEMP_NUM_RAW_PCB: raw ICMPv6 users. */
#define MEMP_NUM_RAW_PCB 2
/** MEMP_NUM_TCP_PCB, MEMP_NUM_TCP_PCB_LISTEN: a few TCP sessions and listeners. */
#define MEMP_NUM_TCP_PCB 4
#define MEMP_NUM_TCP_PCB_LISTEN 2
/** MEMP_NUM_TCP_SEG: segments queued for sending or reordering. */
#define MEMP_NUM_TCP_SEG 16
/** MEMP_NUM_REASSDATA, MEMP_NUM_FRAG_PBUF: IPv6 packets being reassembled or fragmented at once. */
#define MEMP_NUM_REASSDATA 2
#define MEMP_NUM_FRAG_PBUF 8
/** MEMP_NUM_SYS_TIMEOUT: lwIP's cyclic timers plus a few for reassembly and the Matter device. */
#define MEMP_NUM_SYS_TIMEOUT (LWIP_NUM_SYS_TIMEOUT_INTERNAL + 4)
/** MEMP_NUM_MLD6_GROUP: multicast groups joined (all-nodes, solicited-node, Matter's). */
#define MEMP_NUM_MLD6_GROUP 6
/** MEMP_NUM_ND6_QUEUE, LWIP_ND6_QUEUEING: packets waiting for a neighbour's address. */
#define MEMP_NUM_ND6_QUEUE 4
/** LWIP_ND6_NUM_NEIGHBORS, _DESTINATIONS: neighbour and destination caches of a small network. */
#define LWIP_ND6_NUM_NEIGHBORS 8
#define LWIP_ND6_NUM_DESTINATIONS 8

/* ---------- TCP ---------- */
/** TCP_MSS: frames from the air are cut at 1500 bytes, header included, so a segment must fit 1280-byte IPv6 packets. */
#define TCP_MSS 1220
/** TCP_WND: four segments in flight towards the device. */
#define TCP_WND (4 * TCP_MSS)
/** TCP_SND_BUF, TCP_SND_QUEUELEN: four segments of sending buffer. */
#define TCP_SND_BUF (4 * TCP_MSS)
#define TCP_SND_QUEUELEN ((4 * TCP_SND_BUF) / TCP_MSS)

/* ---------- Statistics and debugging ---------- */
/** LWIP_STATS==1: counters kept (not printed), for diagnostics and tests. */
#define LWIP_STATS 1
#define LWIP_STATS_DISPLAY 0

#endif
