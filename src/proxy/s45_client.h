// Sessions for SOCKS4 and SOCKS5 nodes: after the local handshake the request is repeated
// upstream as a SOCKS client and the bytes pass unchanged.  SOCKS5 nodes also carry UDP
// ASSOCIATE through an upstream association.
#pragma once

#include <functional>

#include "proxy/socks_client.h"

class CS45CLient : public CSocksClient {
public:
    // node: the node the session thread found; null means the current node when Serve starts.
    CS45CLient(int localSock, const char* localUser, const char* localPassword, CNodeInfo* node = nullptr);
    ~CS45CLient() override;

    using CSocksClient::Recv;
    using CSocksClient::RecvFrom;
    using CSocksClient::SendTo;

    int Serve() override;

    int Send(int sock, const void* data, int length, int seconds) override;
    int SendTo(int sock, const void* data, int length, int seconds) override;
    int Recv(int sock, void* buffer, int size, int seconds, int* sendBack, int* needMore) override;
    int RecvFrom(int sock, void* buffer, int size, int seconds, int* out1, int* out2) override;

    int UdpAssociate() override;
    int ConnectUpstream() override;
    int ConnectGatewayStream() override;
    int RelayUdp() override;
    int RelayTcp() override;
    int RunMainLoop() override;

    // The node socket, with up to 4 tries (see ConnectNodeSocket).
    virtual int ConnectServer(bool udp, bool wait, sockaddr_in* outAddress);
    // The node socket := a UDP socket connected to the upstream relay.
    int ConnectUdpRelay(const sockaddr_in& relay);

    // The TCP connection that keeps an upstream UDP association alive.
    UniqueFd upstreamControlSock;
};

// The upstream client steps.  They act on the session's node and target and go through the
// session's own Send and Recv with a 5 s time-out; every fixed-size reply is read whole.
int Socks4ClientConnect(int sock, CSocksClient* session);
int Socks5ClientGreeting(int sock, CSocksClient* session);
// command 1 (CONNECT to the session's target) or 3 (UDP ASSOCIATE from 0.0.0.0:0).  outAddress
// receives the bound address of the reply (0.0.0.0 for a name).
int Socks5ClientRequest(int sock, CSocksClient* session, int command, sockaddr_in* outAddress);
// On the session's node socket, by the node's type.
int Socks45ClientHandshake(CSocksClient* session);
// Connects to the session's node within connectMs and asks for a UDP association: the control
// connection, with the relay's address in relay (the node's own address when the relay says
// 0.0.0.0).  Gives up as soon as going() turns false between the steps.
UniqueFd OpenSocks5Association(CSocksClient* session, int connectMs, const std::function<bool()>& going,
                               sockaddr_in* relay);
// Opens the upstream control connection and asks for a UDP association; the session's node
// UDP address becomes the relay address (the node's own address when the relay says 0.0.0.0).
int OpenUpstreamUdpAssociate(CS45CLient* session);
