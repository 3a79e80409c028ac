// The sockets a DNS question travels on: TCP straight to a server, or UDP through a SOCKS5 relay or
// a Shadowsocks node.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "proxy/dns_message.h"
#include "proxy/socket_util.h"

class CCryptor;
class CObfs;

// Largest datagram read from a relay.
inline constexpr int kDnsReplyBufferSize = 1024;
// Send and receive limit of the client sockets (each reply, each whole TCP message).
inline constexpr int kDnsSocketTimeoutMs = 3000;
int DnsSocketTimeoutMs();
// Relay and DNS server host names are cut to this many characters.
inline constexpr size_t kDnsMaxRelayHostChars = 259;

// Owns one socket; closed by the destructor.
class CSocketEx {
public:
    CSocketEx() = default;
    virtual ~CSocketEx();
    CSocketEx(const CSocketEx&) = delete;
    CSocketEx& operator=(const CSocketEx&) = delete;
    void Close() { CloseSocketClient(client_); }
    int Socket() const { return client_.sock.get(); }
    int LastError() const { return client_.lastError; }

protected:
    SocketClient client_;
};

// TCP towards a DNS server, messages with the 2-byte length prefix.
class CSocketClient : public CSocketEx {
public:
    int Connect(const wchar_t* host, uint16_t port);
    // The message with its length prefix; 0 when it is not all sent within the socket limit.
    int SendMessage(const uint8_t* data, int length);
    // One whole message into buffer (rewound); 1 or 0.
    int ReceiveMessage(CNeuroBuffer& buffer);
};

// A UDP socket towards a SOCKS5 relay; messages go out with the RFC 1928 UDP request header
// naming the DNS server.
class CProxySocketClient : public CSocketEx {
public:
    CProxySocketClient(const wchar_t* relayHost, uint16_t relayPort, const wchar_t* dnsHost,
                       uint16_t dnsPort = kDnsDefaultPort);
    // Resolves the DNS server, then connects to the relay.  1 or 0.
    virtual int Open();
    virtual int ConnectRelay();
    // The header in front of the message; its length, or 0 when it does not fit.
    virtual int WriteUdpHeader(uint8_t* buffer, int size);
    // The datagram for one message.
    virtual bool Wrap(const uint8_t* data, int length, std::vector<uint8_t>& out);
    // One datagram; 1 when every byte went out.
    virtual int Send(const uint8_t* data, int length);
    // One datagram (3-second limit); the DNS message in it replaces the content of message.
    virtual int Receive(CNeuroBuffer& message);

    const sockaddr_in& DnsServerAddress() const { return dnsServer_; }

protected:
    std::wstring relayHost_;
    uint16_t relayPort_;
    std::wstring dnsHost_;
    uint16_t dnsPort_;
    sockaddr_in dnsServer_{};
};

class CSSProxySocketClient : public CProxySocketClient {
public:
    using CProxySocketClient::CProxySocketClient;
};

// Shadowsocks datagrams: address header and message through the protocol plug-in (when there
// is one) and the cipher with a fresh IV.  The cipher and plug-in are borrowed.
class CSSRProxySocketClient : public CSSProxySocketClient {
public:
    CSSRProxySocketClient(const wchar_t* relayHost, uint16_t relayPort, const wchar_t* dnsHost, uint16_t dnsPort,
                          CCryptor* cipher, CObfs* protocol);
    int WriteUdpHeader(uint8_t* buffer, int size) override;
    bool Wrap(const uint8_t* data, int length, std::vector<uint8_t>& out) override;
    int Send(const uint8_t* data, int length) override;
    int Receive(CNeuroBuffer& message) override;

private:
    CCryptor* cipher_;
    CObfs* protocol_;
};
