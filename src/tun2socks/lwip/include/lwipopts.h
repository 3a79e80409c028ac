/* Build options of the tunnel engine's TCP/IP stack. The engine's relay buffers and
 * timers rest on the TCP values here: the receive window equals the per-connection
 * buffer of the relay, and the engine drives only the TCP timers itself. */
#ifndef ZORVANE_LWIPOPTS_H
#define ZORVANE_LWIPOPTS_H

/* Raw API on one thread, no operating-system layer. */
#define NO_SYS 1
#define SYS_LIGHTWEIGHT_PROT 0
#define LWIP_NETCONN 0
#define LWIP_SOCKET 0
#define LWIP_NETIF_API 0

/* The engine calls tcp_fasttmr/tcp_slowtmr from its own loop and services nothing
 * else: no timeout list is kept, so nothing is registered that is never run. */
#define LWIP_TIMERS 0

/* Memory: connection records and buffers come from the C heap. */
#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 1
#define MEM_ALIGNMENT 4
#define MEMP_NUM_TCP_PCB 1024
#define MEMP_NUM_TCP_PCB_LISTEN 16
#define MEMP_NUM_TCP_SEG 4096
#define MEMP_NUM_PBUF 1024
#define PBUF_POOL_SIZE 1024

/* Interfaces: one point-to-point interface fed with raw IP packets. */
#define LWIP_SINGLE_NETIF 0
#define LWIP_HAVE_LOOPIF 0
#define LWIP_NETIF_LOOPBACK 0
#define LWIP_NETIF_STATUS_CALLBACK 0
#define LWIP_NETIF_LINK_CALLBACK 0
#define LWIP_ARP 0
#define LWIP_ETHERNET 0

/* Protocols: IPv4 and IPv6 with ICMP; UDP is carried by the engine itself. */
#define LWIP_IPV4 1
#define LWIP_IPV6 1
#define LWIP_ICMP 1
#define LWIP_ICMP6 1
#define LWIP_IPV6_MLD 0
#define LWIP_IPV6_AUTOCONFIG 0
#define LWIP_IPV6_DHCP6 0
#define LWIP_IPV6_SEND_ROUTER_SOLICIT 0
#define LWIP_IPV6_NUM_ADDRESSES 3
#define LWIP_RAW 0
#define LWIP_UDP 0
#define LWIP_UDPLITE 0
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0
#define LWIP_IGMP 0
#define LWIP_DNS 0
#define LWIP_TCP 1
#define LWIP_ALTCP 0

/* Fragments: IPv4 and IPv6 reassembly, IPv4 fragmentation. */
#define IP_REASSEMBLY 1
#define IP_FRAG 1
#define LWIP_IPV6_REASS 1
#define LWIP_IPV6_FRAG 0
/* Pointers are 8 bytes: the reassembly bookkeeping does not fit in the fragment header. */
#define IPV6_FRAG_COPYHEADER 1
#define IP_FORWARD 0
#define LWIP_IPV6_FORWARD 0

/* Input checks: IPv4 header checksums are verified. */
#define CHECKSUM_CHECK_IP 1
#define CHECKSUM_CHECK_TCP 1
#define CHECKSUM_CHECK_ICMP 1
#define CHECKSUM_CHECK_ICMP6 1
#define CHECKSUM_GEN_IP 1
#define CHECKSUM_GEN_TCP 1
#define CHECKSUM_GEN_ICMP 1
#define CHECKSUM_GEN_ICMP6 1

/* TCP: the relay's per-connection buffer is exactly one receive window.  Towards the
 * application a connection keeps up to 64 KiB in flight (the most without window scaling):
 * with 16 KiB a busy machine, whose applications take a while to read and acknowledge, held
 * each download to a trickle, and the local service gave up on the data piling up before it. */
#define TCP_MSS 1460
#define TCP_WND (4 * TCP_MSS)
#define TCP_WND_UPDATE_THRESHOLD (TCP_WND / 4)
#define TCP_SND_BUF 65535
#define TCP_SND_QUEUELEN ((4 * (TCP_SND_BUF) + (TCP_MSS - 1)) / (TCP_MSS))
/* The peer is the local kernel behind the device: a connection may send its whole send buffer
 * from the start.  Slow start would open the window by two segments per acknowledgement, and
 * the kernel acknowledges each large segment the device hands it (tcp_gather.h) once. */
#define LWIP_TCP_CALC_INITIAL_CWND(mss) ((tcpwnd_size_t)TCP_SND_BUF)
#define TCP_TTL 255
#define INITIAL_MSS 536
#define TCP_KEEPIDLE_DEFAULT 7200000UL
#define TCP_LISTEN_BACKLOG 0
#define TCP_QUEUE_OOSEQ 1
#define LWIP_TCP_KEEPALIVE 0
#define LWIP_TCP_TIMESTAMPS 0
#define LWIP_WND_SCALE 0
#define LWIP_CALLBACK_API 1
#define LWIP_EVENT_API 0
#define SO_REUSE 0

#define LWIP_STATS 0
#define LWIP_STATS_DISPLAY 0
#define MIB2_STATS 0
#define LWIP_PERF 0

#endif
