// The kernel's network configuration as the program sees it: links, IPv4 addresses and routes of
// the main table.  One interface, the rtnetlink implementation (SystemNetSys) and an in-memory
// fake (netsys_fake.h) for tests of the code above it.
//
// Addresses are IPv4 in network byte order.  Operations that change something return 0 or the
// errno value the kernel answered with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// The route protocol of every route this program adds: deletions name it, so a user's route
// with the same destination is never touched, and a crashed run's leftovers can be found.
inline constexpr uint8_t kOwnRouteProtocol = 157;

// Operational states as rtnetlink reports them (IF_OPER_*).
enum class OperState : uint8_t {
    kUnknown = 0,
    kNotPresent = 1,
    kDown = 2,
    kLowerLayerDown = 3,
    kTesting = 4,
    kDormant = 5,
    kUp = 6
};

struct LinkInfo {
    int index = 0;
    std::string name;
    std::string alias;
    std::string kind;       // IFLA_INFO_KIND: "veth", "bridge", "tun", "wireguard", ...; "" for none
    unsigned arpType = 0;   // ARPHRD_*
    unsigned flags = 0;     // IFF_*
    bool isTun = false;     // a TUN/TAP device (/sys/class/net/NAME/tun_flags)
    unsigned tunFlags = 0;  // IFF_TUN, IFF_TAP, IFF_NO_PI, ... as the file shows them
    bool wireless = false;  // /sys/class/net/NAME/wireless or phy80211
    bool physical = false;  // backed by hardware (/sys/class/net/NAME/device)
    OperState operState = OperState::kUnknown;
    uint32_t ipv4 = 0;  // first IPv4 address, 0 for none
    int prefixLen = 0;  // of ipv4

    bool up() const;  // IFF_UP
};

struct AddressInfo {
    int index = 0;
    uint32_t address = 0;
    int prefixLen = 0;
};

struct RouteInfo {
    uint32_t dst = 0;
    int dstLen = 0;
    uint32_t gateway = 0;  // 0: on the link, no next hop
    int oif = 0;
    uint32_t priority = 0;
    uint8_t protocol = 0;  // RTPROT_*, kOwnRouteProtocol for ours
    uint8_t type = 1;      // RTN_UNICAST
    uint8_t scope = 0;     // RT_SCOPE_*
    uint32_t table = 254;  // RT_TABLE_MAIN
    uint32_t prefsrc = 0;

    bool operator==(const RouteInfo&) const = default;
};

// A name the kernel accepts for a link: 1..15 bytes, not "." or "..", no '/', ':' or white space.
bool IsValidLinkName(const std::string& name);
// An alias the kernel stores: below 256 bytes, no NUL or line break.
bool IsValidLinkAlias(const std::string& alias);
// Gives each link the first of the addresses listed for its index (none: 0, prefix 0) and puts
// the links in index order, as ListLinks returns them.
void AttachFirstAddresses(std::vector<LinkInfo>& links, const std::vector<AddressInfo>& addresses);

// The packets a TUN device keeps for its reader: the tunnel engine's device must hold the kernel's
// answers for every connection while the engine is busy elsewhere.
inline constexpr int kTunQueueLength = 4096;

class NetSys {
public:
    virtual ~NetSys() = default;

    // Every link with its first IPv4 address, in index order.
    virtual int ListLinks(std::vector<LinkInfo>& out) = 0;
    virtual std::optional<LinkInfo> GetLink(int index);
    virtual std::optional<LinkInfo> FindLink(const std::string& name);

    // A persistent TUN device (IFF_TUN | IFF_NO_PI) that stays when nobody has it open, made as
    // the tunnel engine attaches to it (the virtio-net header, a queue of kTunQueueLength
    // packets), so that no run of the engine leaves it changed.
    virtual int CreateTun(const std::string& name) = 0;
    // Deletes the link, also when a reader has it open.
    virtual int DeleteLink(int index) = 0;
    virtual int SetAlias(int index, const std::string& alias) = 0;
    virtual int SetLinkUp(int index, bool up) = 0;

    virtual int ListAddresses(std::vector<AddressInfo>& out) = 0;
    virtual int AddAddress(int index, uint32_t address, int prefixLen) = 0;
    virtual int DeleteAddress(int index, uint32_t address, int prefixLen) = 0;
    // Removes every IPv4 address of the link.
    int FlushAddresses(int index);
    // Leaves address/prefixLen as the link's only IPv4 address.
    int ReplaceAddress(int index, uint32_t address, int prefixLen);

    // The IPv4 routes of the main table.
    virtual int ListRoutes(std::vector<RouteInfo>& out) = 0;
    // The route the kernel would take to dst (RTM_GETROUTE): gateway, output link, source.
    virtual int LookupRoute(uint32_t dst, RouteInfo& out) = 0;
    // Adds (create, never replace) or deletes each route; all requests are sent before the
    // answers are read.  Returns one result per route, in order.  A deletion matches the
    // destination and prefix plus the protocol, link, gateway and priority where they are set.
    virtual std::vector<int> AddRoutes(const std::vector<RouteInfo>& routes) = 0;
    virtual std::vector<int> DeleteRoutes(const std::vector<RouteInfo>& routes) = 0;
    int AddRoute(const RouteInfo& route);
    int DeleteRoute(const RouteInfo& route);
};

// The rtnetlink implementation; one per process, safe to use from several threads.
NetSys& SystemNetSys();

// What the code above uses: SystemNetSys unless a test put another in place.
NetSys& CurrentNetSys();
// Puts a NetSys in place for CurrentNetSys (null: the system's again); returns the previous one.
NetSys* SetNetSysForTest(NetSys* netsys);

// Dotted text of an address; "" for nothing else.
std::string Ipv4ToText(uint32_t address);
// Parses dotted text strictly (four decimal parts); nullopt otherwise.
std::optional<uint32_t> Ipv4FromText(const std::string& text);
// Mask of n leading ones (0..32), network byte order.
uint32_t PrefixMask(int prefixLen);
// The prefix length of a contiguous mask; -1 for one that is not.
int MaskPrefix(uint32_t mask);

}  // namespace platform
