// Sessions for Shadowsocks and ShadowsocksR nodes.  After the local SOCKS handshake the session
// connects to the node, sends the Shadowsocks address header of the target and relays both ways,
// outgoing data through the protocol plug-in, the cipher and the obfs plug-in, incoming data
// through them in reverse.  Plain Shadowsocks is ShadowsocksR with "origin" and "plain".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "proxy/socks_client.h"

class CCryptor;
class CObfs;

// Sizes of the relays and the plug-ins' server information.
inline constexpr int kSsTcpRelayBufferSize = 131014;
inline constexpr int kSsTcpRelayRecvMax = 60507;
inline constexpr int kSsRelaySendSeconds = 10;
inline constexpr int kSsHeaderSendSeconds = 15;
inline constexpr int kSsUdpSendSeconds = 5;
inline constexpr uint16_t kSsTcpMss = 1452;
inline constexpr int kSsDefaultHeadLength = 30;
inline constexpr int kSsPluginBufferSize = 65507;
// Prefixes of a datagram between the local side and the session: RSV RSV FRAG, or the
// UDP-gateway form (length, flags, first byte of the connection id).
inline constexpr int kSocksUdpPrefix = 3;
inline constexpr int kGatewayUdpPrefix = 4;
inline constexpr uint8_t kGatewayFlagIpv6 = 0x08;

// Only ever a base of CSSRCLient: the operations both classes share.
class CSSCLient : public CSocksClient {
public:
    CSSCLient(int localSock, const char* localUser, const char* localPassword);
    // Deletes the cipher; the base closes the sockets.
    ~CSSCLient() override;

    using CSocksClient::Recv;
    using CSocksClient::RecvFrom;
    using CSocksClient::SendTo;

    // The node socket (TCP, or UDP connected to the node), with up to 4 tries.  1 or 0.
    virtual int ConnectServer(bool udp, bool wait, sockaddr_in* outAddress);

    int UdpAssociate() override;
    // CONNECT to the UDP-gateway address: answered here, the node only resolved.
    int ConnectGatewayStream() override;

    // The datagram ways of the session: by socket, the local client's UDP address or the node's.
    // A datagram from anyone else is dropped.
    int ReceiveDatagram(int sock, void* buffer, int size, int seconds, sockaddr_in* from);
    int SendDatagram(int sock, const void* data, int length, int seconds);

    CCryptor* cipher = nullptr;
    std::string spare;
};

class CSSRCLient : public CSSCLient {
public:
    // node: the node the session thread found; null means the current node when Serve starts.
    CSSRCLient(int localSock, const char* localUser, const char* localPassword, CNodeInfo* node = nullptr);
    ~CSSRCLient() override;

    using CSSCLient::Recv;
    using CSSCLient::RecvFrom;
    using CSSCLient::SendTo;

    // Cipher and plug-ins from the node, then the SOCKS dialogue.  0 when one cannot be made.
    int Serve() override;

    // Towards the node (with the transforms on) the piece passes protocol, cipher and obfs; an
    // empty piece passes too, so an obfs plug-in can send what it has to.  Returns the bytes
    // written after the transforms (0: nothing to send now), -1 when the piece could not be
    // transformed or not everything was written: the session then ends.
    int Send(int sock, const void* data, int length, int seconds) override;
    // From the node the bytes pass obfs, cipher and protocol.  Never more than size bytes come
    // out: the rest waits for the next call (HasPendingNodeInput).  0 when nothing is to be
    // passed on yet (an incomplete IV, salt or chunk is kept); -1 at end of stream, on error and
    // when the input fails to decrypt or authenticate: nothing of it is passed on.
    int Recv(int sock, void* buffer, int size, int seconds, int* sendBack, int* needMore) override;

    // The UDP ASSOCIATE forms: RSV RSV FRAG stripped towards the node (a fragment is dropped),
    // protocol and cipher with a fresh IV per datagram; 00 00 00 put back in front of a reply.
    virtual int SendUdp(int sock, const void* data, int length, int seconds);
    virtual int RecvUdp(int sock, void* buffer, int size, int seconds, int* out1, int* out2);
    int SendTo(int sock, const void* data, int length, int seconds) override {
        return SendUdp(sock, data, length, seconds);
    }
    int RecvFrom(int sock, void* buffer, int size, int seconds, int* out1, int* out2) override {
        return RecvUdp(sock, buffer, size, seconds, out1, out2);
    }

    int ConnectUpstream() override;
    // BIND is served here, not by the node: its peer gets the bytes as they are.
    int BindSocks5() override;
    int BindSocks4() override;
    int RelayTcp() override;
    int RelayUdp() override;
    // The UDP-gateway server runs here until the stream ends.
    int RunMainLoop() override;

    // Decoded bytes from the node that a Recv can hand out without reading the socket.
    bool HasPendingNodeInput() const override;
    // The obfs plug-in still holds bytes for the node until its handshake is done.
    bool HoldsNodeOutput() const override;
    void TrimIdleSession() override;
    // Head length given to both plug-ins.
    void SetPluginHeadLength(int headLength);

    uint8_t transforms = 1;
    CObfs* protocol = nullptr;
    CObfs* obfs = nullptr;

private:
    // Plaintext that did not fit the caller's buffer.
    std::vector<uint8_t> recvPending_;
};

// The Shadowsocks address header of the session's target through the session's Send (15 s):
// 01 A A A A P P, or 03 N name P P.  1 when it was sent; 0 for other address types or failure.
int BuildSsAddressHeader(CSSRCLient* session);
// The header bytes alone (empty for an address type without header).
std::string SsAddressHeader(uint8_t addressType, const std::string& targetHost, uint16_t targetPort);
// Plug-ins' head length for the session's address type.
int SsHeadLength(uint8_t addressType, const std::string& targetHost);

// Removes the 3-byte SOCKS5 UDP prefix, or the 4-byte gateway prefix (whose flags byte decides
// the address type written into the byte after it), in place.  0 when the datagram is too short
// to carry an address type.
int StripSocksUdpHeader(int& length, uint8_t* datagram, bool gatewayForm);
// Puts 3 (or 4) zero bytes in front, in place; the buffer must have room for them.
int AddSocksUdpHeader(uint8_t* datagram, int& length, bool gatewayForm);

// Gives both plug-ins the node's server information: its host (without surrounding spaces), port
// and obfs parameter, the shared auth data, the cipher's send IV and key (none without a cipher)
// and the session sizes; the protocol plug-in also learns the overhead of both.
void SetPluginServerInfo(const NodeSnapshot& node, CCryptor* cipher, CObfs* protocol, CObfs* obfs);

// Before each gateway datagram: the cipher's Reset (a new send IV), then the new IV and the key
// given to both plug-ins.  Null pointers are skipped.
void ResetUdpSessionCiphers(CCryptor* cipher, CObfs* protocol, CObfs* obfs);
