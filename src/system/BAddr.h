// Address records shared by the tunnel engine and the proxy engine's gateway server.
#pragma once

#include <cstddef>
#include <cstdint>

enum { BADDR_TYPE_NONE = 0, BADDR_TYPE_IPV4 = 1, BADDR_TYPE_IPV6 = 2 };

struct BAddr {
    int type = BADDR_TYPE_NONE;
    union {
        struct {
            uint32_t ip;    // network order
            uint16_t port;  // network order
        } ipv4;
        struct {
            uint8_t ip[16];
            uint16_t port;  // network order
        } ipv6;
    };
    BAddr() : ipv6{} {}
};

BAddr BAddr_MakeIPv4(uint32_t ipNetworkOrder, uint16_t portNetworkOrder);
BAddr BAddr_MakeIPv6(const uint8_t ip[16], uint16_t portNetworkOrder);
// An address without port.
struct BIPAddr {
    int type = BADDR_TYPE_NONE;
    union {
        uint32_t ipv4;  // network order
        uint8_t ipv6[16];
    };
    BIPAddr() : ipv6{} {}
};

// Buffer sizes for the text forms, terminating zero included.
enum { BIPADDR_MAX_PRINT_LEN = 40, BADDR_MAX_PRINT_LEN = 48 };

BIPAddr BIPAddr_MakeIPv4(uint32_t ipNetworkOrder);
BIPAddr BIPAddr_MakeIPv6(const uint8_t ip[16]);
// "[addr]" is IPv6 (brackets removed), anything else IPv4; at most 128 characters; the system
// resolver restricted to that family, first result.  1 or 0.
int BIPAddr_Resolve(const char* text, BIPAddr* out);
// "a.b.c.d", eight "%x" groups for IPv6 without shortening, "(none)".
void BIPAddr_ToString(const BIPAddr* addr, char* out);
// "host:port" or "[ipv6]:port": 1..1000 characters, host below 128, port 1..5 digits <= 65535.
int BAddr_Parse2(const char* text, BAddr* out);
// The address as BIPAddr_ToString, then ":port"; "(none)".
void BAddr_ToString(const BAddr* addr, char* out);
// Splits and joins address and port.
BIPAddr BAddr_GetIPAddr(const BAddr& addr);
// Port in network order (0 for none).
uint16_t BAddr_GetPort(const BAddr& addr);
BAddr BAddr_FromIPAddr(const BIPAddr& ip, uint16_t portNetworkOrder);

// IPv4 or IPv6 with port 53.
bool BAddr_IsDnsPort(const BAddr& addr);
bool BAddr_Equal(const BAddr& a, const BAddr& b);
// 1 when a sorts before b, 0 when equal, -1 after: by type, then address (big-endian), then port.
int BAddrCompare(const BAddr& a, const BAddr& b);
