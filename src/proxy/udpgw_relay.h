// What the UDP-gateway's relays share with its session table: the record as a relay task sees it
// (every step checks that the task still serves the record's current opening) and the datagram
// helpers.  The Shadowsocks relay is in udpgw_ss_relay.cpp, the SOCKS5 one in udpgw_socks_relay.cpp.
#pragma once

#ifndef ZORVANE_INSIDE_PROXY
#error "udpgw_relay.h belongs to the proxy library"
#endif

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>

#include "platform/unique_fd.h"
#include "proxy/node_info.h"
#include "proxy/udpgw_server.h"

namespace udpgw {

inline constexpr int kSendSeconds = 5;

void FreeEntries(std::list<UdpGwQueueEntry>& entries);
bool SameSender(const sockaddr_in& a, const sockaddr_in& b);
void CountUpload(CNodeInfo* node, int bytes);
void CountDownload(CNodeInfo* node, int bytes);

bool IsCurrent(UdpSession* s, uint64_t generation);
// The whole send queue, or false when the record moved on.
bool TakeSendQueue(UdpSession* s, uint64_t generation, std::list<UdpGwQueueEntry>& out);
// Writes the reply frame to the stream at once when nothing waits before it, else queues a copy
// for the writer and wakes it; false when the record moved on.
bool QueueReply(CTUNTAPProtoBase* loop, UdpSession* s, uint64_t generation, const uint8_t* frame, int length);
void SetLastSend(UdpSession* s, uint64_t generation);
// The task's own descriptor of the record's socket (none when the record moved on), its connection
// id, cipher set and wake-up.
UniqueFd AttachToSession(UdpSession* s, uint64_t generation, uint16_t* conid,
                         std::shared_ptr<UdpSessionCiphers>* ciphers, std::shared_ptr<UdpSessionWake>* wake);
// At the end of a relay task; closes the control connection given.
void EndRelay(UdpSession* s, uint64_t generation, UniqueFd controlSock = UniqueFd());
// Takes the record's send queue and sends each frame with `send` (bytes, 0 when it is discarded, -1
// when the send failed; the frames after a failure are dropped); what went out is counted on the
// node and as the session's last send.  *sent: the bytes sent.  False when the relay ends: the
// record moved on or a send failed.
bool SendQueuedFrames(UdpSession* s, uint64_t generation, const std::function<int(const UdpGwQueueEntry&)>& send,
                      int* sent);
// Sends a datagram, waiting up to kSendSeconds only while the socket is full.  Bytes, or -1.
int SendDatagramTimed(int sock, const uint8_t* data, int length, const sockaddr_in* to);
// Sends a datagram only if the socket takes it at once.  Bytes, or -1.
int SendDatagramNow(int sock, const uint8_t* data, int length, const sockaddr_in* to);
// What WaitForWork found: bits of these, 0 when its wait ran out or only a queued datagram woke it.
inline constexpr int kWorkReply = 1;    // the socket is readable
inline constexpr int kWorkControl = 2;  // the control connection has news (data or its end)
inline constexpr int kWorkFailed = -1;  // a socket failed: the relay ends
// Waits for a reply, a queued datagram or news on ctrl (-1 for none); the relay's only wait.
int WaitForWork(CTUNTAPProtoBase* loop, int sock, UdpSessionWake* wake, int ctrl);

// The cipher and plug-ins of one opening of a session, from the stream's node settings.
std::shared_ptr<UdpSessionCiphers> MakeCiphers(const NodeSnapshot& node);

}  // namespace udpgw
