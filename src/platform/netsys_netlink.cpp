// SystemNetSys: rtnetlink for links, addresses and routes, /dev/net/tun for TUN devices and
// /sys/class/net for the facts rtnetlink does not carry.
// net/if.h before the linux headers, which then leave its definitions alone.
#include <net/if.h>

#include <fcntl.h>
#include <linux/if_arp.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>

#include "platform/netsys.h"
#include "platform/unique_fd.h"

#ifndef NETLINK_CAP_ACK
#define NETLINK_CAP_ACK 10
#endif

namespace platform {

namespace {

// Requests sent before their answers are read; each answer is a 36-byte acknowledgement.
constexpr size_t kPipelineDepth = 256;

// One request under construction: the netlink header, the family header, then attributes.
class Request {
public:
    Request(uint16_t type, uint16_t flags, const void* header, size_t headerSize) {
        buf_.resize(NLMSG_SPACE(headerSize));
        auto* nlh = reinterpret_cast<nlmsghdr*>(buf_.data());
        nlh->nlmsg_type = type;
        nlh->nlmsg_flags = flags;
        std::memcpy(NLMSG_DATA(nlh), header, headerSize);
        nlh->nlmsg_len = uint32_t(NLMSG_LENGTH(headerSize));
    }
    void Attr(uint16_t type, const void* data, size_t size) {
        const size_t at = NLMSG_ALIGN(hdr()->nlmsg_len);
        buf_.resize(at + RTA_SPACE(size));
        auto* rta = reinterpret_cast<rtattr*>(buf_.data() + at);
        rta->rta_type = type;
        rta->rta_len = uint16_t(RTA_LENGTH(size));
        if (size) std::memcpy(RTA_DATA(rta), data, size);
        hdr()->nlmsg_len = uint32_t(at + RTA_LENGTH(size));
    }
    void Attr32(uint16_t type, uint32_t v) { Attr(type, &v, 4); }
    void AttrText(uint16_t type, const std::string& s) { Attr(type, s.c_str(), s.size() + 1); }
    nlmsghdr* hdr() { return reinterpret_cast<nlmsghdr*>(buf_.data()); }
    // The message padded to its aligned length, ready to be sent after another.
    const std::vector<char>& Bytes() {
        buf_.resize(NLMSG_ALIGN(hdr()->nlmsg_len));
        return buf_;
    }

private:
    std::vector<char> buf_;
};

std::map<int, const rtattr*> ParseAttrs(const rtattr* rta, int len) {
    std::map<int, const rtattr*> out;
    for (; RTA_OK(rta, len); rta = RTA_NEXT(rta, len)) out.emplace(rta->rta_type & NLA_TYPE_MASK, rta);
    return out;
}

uint32_t AttrU32(const std::map<int, const rtattr*>& attrs, int type, uint32_t fallback = 0) {
    auto it = attrs.find(type);
    if (it == attrs.end() || RTA_PAYLOAD(it->second) < 4) return fallback;
    uint32_t v;
    std::memcpy(&v, RTA_DATA(it->second), 4);
    return v;
}

std::string AttrText(const std::map<int, const rtattr*>& attrs, int type) {
    auto it = attrs.find(type);
    if (it == attrs.end()) return {};
    const char* p = static_cast<const char*>(RTA_DATA(it->second));
    return std::string(p, strnlen(p, RTA_PAYLOAD(it->second)));
}

// One netlink socket for one operation: each call makes its own, so threads never share one and
// the socket belongs to the calling thread's network namespace.
class Channel {
public:
    int Open() {
        fd_.reset(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
        if (!fd_) return errno;
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return errno;
        // Acknowledgements without a copy of the request keep a pipeline's answers small.
        const int one = 1;
        ::setsockopt(fd_.get(), SOL_NETLINK, NETLINK_CAP_ACK, &one, sizeof one);
        return 0;
    }

    uint32_t NextSeq() { return ++seq_; }

    int Send(const std::vector<char>& bytes) {
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        for (;;) {
            const ssize_t n =
                ::sendto(fd_.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
            if (n >= 0) return 0;
            if (errno != EINTR) return errno;
        }
    }

    // Calls each(message) for every message received until it returns false; 0, or the errno of
    // a failed receive.
    int Receive(const std::function<bool(const nlmsghdr*)>& each) {
        for (;;) {
            const ssize_t n = ::recv(fd_.get(), buf_.data(), buf_.size(), 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            int len = int(n);
            for (auto* nlh = reinterpret_cast<const nlmsghdr*>(buf_.data()); NLMSG_OK(nlh, len);
                 nlh = NLMSG_NEXT(nlh, len)) {
                if (!each(nlh)) return 0;
            }
        }
    }

    // Sends one request that asks for an acknowledgement and returns the kernel's answer.
    int Transact(Request& req) {
        req.hdr()->nlmsg_flags |= NLM_F_REQUEST | NLM_F_ACK;
        const uint32_t seq = req.hdr()->nlmsg_seq = NextSeq();
        if (int rc = Send(req.Bytes())) return rc;
        int result = EPROTO;
        int rc = Receive([&](const nlmsghdr* nlh) {
            if (nlh->nlmsg_seq != seq || nlh->nlmsg_type != NLMSG_ERROR) return true;
            result = -static_cast<const nlmsgerr*>(NLMSG_DATA(nlh))->error;
            return false;
        });
        return rc ? rc : result;
    }

    // A dump request; each(message) gets every answer of the given type.
    int Dump(Request& req, uint16_t type, const std::function<void(const nlmsghdr*)>& each) {
        req.hdr()->nlmsg_flags |= NLM_F_REQUEST | NLM_F_DUMP;
        const uint32_t seq = req.hdr()->nlmsg_seq = NextSeq();
        if (int rc = Send(req.Bytes())) return rc;
        int result = 0;
        int rc = Receive([&](const nlmsghdr* nlh) {
            if (nlh->nlmsg_seq != seq) return true;
            if (nlh->nlmsg_type == NLMSG_DONE) return false;
            if (nlh->nlmsg_type == NLMSG_ERROR) {
                result = -static_cast<const nlmsgerr*>(NLMSG_DATA(nlh))->error;
                return false;
            }
            if (nlh->nlmsg_type == type) each(nlh);
            return true;
        });
        return rc ? rc : result;
    }

    // Sends the requests in windows of kPipelineDepth, each window as few sends as fit, and
    // reads its acknowledgements; one result per request.
    std::vector<int> Pipeline(std::vector<Request>& reqs) {
        std::vector<int> results(reqs.size(), EPROTO);
        for (size_t start = 0; start < reqs.size(); start += kPipelineDepth) {
            const size_t end = std::min(reqs.size(), start + kPipelineDepth);
            const uint32_t firstSeq = seq_ + 1;
            std::vector<char> batch;
            for (size_t i = start; i < end; i++) {
                reqs[i].hdr()->nlmsg_flags |= NLM_F_REQUEST | NLM_F_ACK;
                reqs[i].hdr()->nlmsg_seq = NextSeq();
                const auto& b = reqs[i].Bytes();
                batch.insert(batch.end(), b.begin(), b.end());
            }
            int rc = Send(batch);
            size_t pending = rc ? 0 : end - start;
            if (pending) {
                rc = Receive([&](const nlmsghdr* nlh) {
                    if (nlh->nlmsg_type != NLMSG_ERROR) return true;
                    const uint32_t i = nlh->nlmsg_seq - firstSeq;
                    if (i >= end - start) return true;
                    results[start + i] = -static_cast<const nlmsgerr*>(NLMSG_DATA(nlh))->error;
                    return --pending > 0;
                });
            }
            if (rc) {
                for (size_t i = start; i < end; i++) {
                    if (results[i] == EPROTO) results[i] = rc;
                }
            }
        }
        return results;
    }

private:
    UniqueFd fd_;
    uint32_t seq_ = 0;
    std::vector<char> buf_ = std::vector<char>(64 * 1024);
};

// One request, or one dump, on a channel of its own; the failure to open it is the result.
int TransactAlone(Request& req) {
    Channel ch;
    if (int rc = ch.Open()) return rc;
    return ch.Transact(req);
}

int DumpAlone(Request& req, uint16_t type, const std::function<void(const nlmsghdr*)>& each) {
    Channel ch;
    if (int rc = ch.Open()) return rc;
    return ch.Dump(req, type, each);
}

// Dumps the IPv4 objects of one kind, whose family header is Msg: each(header, message) gets them.
template <typename Msg, unsigned char Msg::*Family>
int DumpIPv4(uint16_t request, uint16_t answer, const std::function<void(const Msg*, const nlmsghdr*)>& each) {
    Msg msg{};
    msg.*Family = AF_INET;
    Request req(request, 0, &msg, sizeof msg);
    return DumpAlone(req, answer, [&](const nlmsghdr* nlh) {
        const auto* m = static_cast<const Msg*>(NLMSG_DATA(nlh));
        if (m->*Family == AF_INET) each(m, nlh);
    });
}

// A file of /sys/class/net/NAME, or "" when missing.
std::string SysText(const std::string& name, const char* file) {
    std::ifstream in("/sys/class/net/" + name + "/" + file);
    std::string text;
    std::getline(in, text);
    return text;
}

bool SysExists(const std::string& name, const char* file) {
    struct stat st {};
    return ::stat(("/sys/class/net/" + name + "/" + file).c_str(), &st) == 0;
}

void ReadSysFacts(LinkInfo& link) {
    // /sys shows the links of the namespace it was mounted in: trust it only when it is ours.
    const std::string index = SysText(link.name, "ifindex");
    if (index.empty() || std::strtol(index.c_str(), nullptr, 10) != link.index) return;
    const std::string tun = SysText(link.name, "tun_flags");
    if (!tun.empty()) {
        link.isTun = true;
        link.tunFlags = unsigned(std::strtoul(tun.c_str(), nullptr, 16));
    }
    link.wireless = SysExists(link.name, "wireless") || SysExists(link.name, "phy80211");
    link.physical = SysExists(link.name, "device");
}

Request RouteRequest(uint16_t type, uint16_t flags, const RouteInfo& r, bool forDelete) {
    rtmsg rtm{};
    rtm.rtm_family = AF_INET;
    rtm.rtm_dst_len = uint8_t(r.dstLen);
    rtm.rtm_table = r.table < 256 ? uint8_t(r.table) : uint8_t(RT_TABLE_UNSPEC);
    rtm.rtm_protocol = r.protocol;
    if (forDelete) {
        rtm.rtm_scope = RT_SCOPE_NOWHERE;
        rtm.rtm_type = RTN_UNSPEC;
    } else {
        rtm.rtm_scope = r.gateway ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
        rtm.rtm_type = r.type ? r.type : uint8_t(RTN_UNICAST);
    }
    Request req(type, flags, &rtm, sizeof rtm);
    req.Attr32(RTA_TABLE, r.table);
    if (r.dstLen > 0) req.Attr32(RTA_DST, r.dst);
    if (r.gateway) req.Attr32(RTA_GATEWAY, r.gateway);
    if (r.oif) req.Attr32(RTA_OIF, uint32_t(r.oif));
    if (r.priority) req.Attr32(RTA_PRIORITY, r.priority);
    if (r.prefsrc && !forDelete) req.Attr32(RTA_PREFSRC, r.prefsrc);
    return req;
}

RouteInfo ParseRoute(const nlmsghdr* nlh) {
    const auto* rtm = static_cast<const rtmsg*>(NLMSG_DATA(nlh));
    const auto attrs = ParseAttrs(RTM_RTA(rtm), int(RTM_PAYLOAD(nlh)));
    RouteInfo r;
    r.dstLen = rtm->rtm_dst_len;
    r.dst = AttrU32(attrs, RTA_DST);
    r.gateway = AttrU32(attrs, RTA_GATEWAY);
    r.oif = int(AttrU32(attrs, RTA_OIF));
    r.priority = AttrU32(attrs, RTA_PRIORITY);
    r.protocol = rtm->rtm_protocol;
    r.type = rtm->rtm_type;
    r.scope = rtm->rtm_scope;
    r.table = AttrU32(attrs, RTA_TABLE, rtm->rtm_table);
    r.prefsrc = AttrU32(attrs, RTA_PREFSRC);
    // A multipath route: its first next hop stands for it.
    auto mp = attrs.find(RTA_MULTIPATH);
    if (mp != attrs.end() && r.oif == 0 && RTA_PAYLOAD(mp->second) >= sizeof(rtnexthop)) {
        const auto* nh = static_cast<const rtnexthop*>(RTA_DATA(mp->second));
        r.oif = nh->rtnh_ifindex;
        const auto nhAttrs = ParseAttrs(RTNH_DATA(nh), int(nh->rtnh_len - RTNH_LENGTH(0)));
        r.gateway = AttrU32(nhAttrs, RTA_GATEWAY);
    }
    return r;
}

class NetlinkNetSys : public NetSys {
public:
    int ListLinks(std::vector<LinkInfo>& out) override {
        out.clear();
        ifinfomsg ifi{};
        ifi.ifi_family = AF_UNSPEC;
        Request req(RTM_GETLINK, 0, &ifi, sizeof ifi);
        int rc = DumpAlone(req, RTM_NEWLINK, [&](const nlmsghdr* nlh) {
            const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(nlh));
            const auto attrs = ParseAttrs(IFLA_RTA(info), int(IFLA_PAYLOAD(nlh)));
            LinkInfo link;
            link.index = info->ifi_index;
            link.arpType = info->ifi_type;
            link.flags = info->ifi_flags;
            link.name = AttrText(attrs, IFLA_IFNAME);
            link.alias = AttrText(attrs, IFLA_IFALIAS);
            auto op = attrs.find(IFLA_OPERSTATE);
            if (op != attrs.end()) link.operState = OperState(*static_cast<const uint8_t*>(RTA_DATA(op->second)));
            auto li = attrs.find(IFLA_LINKINFO);
            if (li != attrs.end()) {
                const auto inner =
                    ParseAttrs(static_cast<const rtattr*>(RTA_DATA(li->second)), int(RTA_PAYLOAD(li->second)));
                link.kind = AttrText(inner, IFLA_INFO_KIND);
            }
            out.push_back(std::move(link));
        });
        if (rc) return rc;
        std::vector<AddressInfo> addresses;
        if ((rc = ListAddresses(addresses))) return rc;
        for (auto& link : out) ReadSysFacts(link);
        AttachFirstAddresses(out, addresses);
        return 0;
    }

    int CreateTun(const std::string& name) override {
        if (!IsValidLinkName(name)) return EINVAL;
        // TUNSETIFF attaches to an existing device of that name instead of failing.
        if (::if_nametoindex(name.c_str()) != 0) return EEXIST;
        UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
        if (!fd) return errno;
        ifreq ifr{};
        std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
        ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
        if (::ioctl(fd.get(), TUNSETIFF, &ifr) != 0) return errno;
        const UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        ifreq qlen{};
        std::strncpy(qlen.ifr_name, name.c_str(), IFNAMSIZ - 1);
        qlen.ifr_qlen = kTunQueueLength;
        if (!s || ::ioctl(s.get(), SIOCSIFTXQLEN, &qlen) != 0) return errno;
        if (::ioctl(fd.get(), TUNSETPERSIST, 1) != 0) return errno;
        return 0;
    }

    int DeleteLink(int index) override {
        ifinfomsg ifi{};
        ifi.ifi_family = AF_UNSPEC;
        ifi.ifi_index = index;
        Request req(RTM_DELLINK, 0, &ifi, sizeof ifi);
        return TransactAlone(req);
    }

    int SetAlias(int index, const std::string& alias) override {
        if (!IsValidLinkAlias(alias)) return EINVAL;
        ifinfomsg ifi{};
        ifi.ifi_family = AF_UNSPEC;
        ifi.ifi_index = index;
        Request req(RTM_SETLINK, 0, &ifi, sizeof ifi);
        // An empty attribute clears the alias.
        req.Attr(IFLA_IFALIAS, alias.data(), alias.size());
        return TransactAlone(req);
    }

    int SetLinkUp(int index, bool up) override {
        ifinfomsg ifi{};
        ifi.ifi_family = AF_UNSPEC;
        ifi.ifi_index = index;
        ifi.ifi_change = IFF_UP;
        ifi.ifi_flags = up ? IFF_UP : 0;
        Request req(RTM_SETLINK, 0, &ifi, sizeof ifi);
        return TransactAlone(req);
    }

    int ListAddresses(std::vector<AddressInfo>& out) override {
        out.clear();
        return DumpIPv4<ifaddrmsg, &ifaddrmsg::ifa_family>(
            RTM_GETADDR, RTM_NEWADDR, [&](const ifaddrmsg* msg, const nlmsghdr* nlh) {
                const auto attrs = ParseAttrs(IFA_RTA(msg), int(IFA_PAYLOAD(nlh)));
                AddressInfo a;
                a.index = int(msg->ifa_index);
                a.prefixLen = msg->ifa_prefixlen;
                a.address = AttrU32(attrs, IFA_LOCAL, AttrU32(attrs, IFA_ADDRESS));
                out.push_back(a);
            });
    }

    int AddAddress(int index, uint32_t address, int prefixLen) override {
        return ChangeAddress(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, index, address, prefixLen);
    }

    int DeleteAddress(int index, uint32_t address, int prefixLen) override {
        return ChangeAddress(RTM_DELADDR, 0, index, address, prefixLen);
    }

    int ListRoutes(std::vector<RouteInfo>& out) override {
        out.clear();
        return DumpIPv4<rtmsg, &rtmsg::rtm_family>(RTM_GETROUTE, RTM_NEWROUTE, [&](const rtmsg*, const nlmsghdr* nlh) {
            RouteInfo r = ParseRoute(nlh);
            if (r.table == RT_TABLE_MAIN) out.push_back(r);
        });
    }

    int LookupRoute(uint32_t dst, RouteInfo& out) override {
        Channel ch;
        if (int rc = ch.Open()) return rc;
        rtmsg rtm{};
        rtm.rtm_family = AF_INET;
        rtm.rtm_dst_len = 32;
        Request req(RTM_GETROUTE, NLM_F_REQUEST, &rtm, sizeof rtm);
        req.Attr32(RTA_DST, dst);
        const uint32_t seq = req.hdr()->nlmsg_seq = ch.NextSeq();
        if (int rc = ch.Send(req.Bytes())) return rc;
        int result = EPROTO;
        int rc = ch.Receive([&](const nlmsghdr* nlh) {
            if (nlh->nlmsg_seq != seq) return true;
            if (nlh->nlmsg_type == NLMSG_ERROR) {
                result = -static_cast<const nlmsgerr*>(NLMSG_DATA(nlh))->error;
                return false;
            }
            if (nlh->nlmsg_type != RTM_NEWROUTE) return true;
            out = ParseRoute(nlh);
            result = 0;
            return false;
        });
        return rc ? rc : result;
    }

    std::vector<int> AddRoutes(const std::vector<RouteInfo>& routes) override {
        return Routes(routes, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, false);
    }

    std::vector<int> DeleteRoutes(const std::vector<RouteInfo>& routes) override {
        return Routes(routes, RTM_DELROUTE, 0, true);
    }

private:
    int ChangeAddress(uint16_t type, uint16_t flags, int index, uint32_t address, int prefixLen) {
        if (prefixLen < 0 || prefixLen > 32) return EINVAL;
        ifaddrmsg ifa{};
        ifa.ifa_family = AF_INET;
        ifa.ifa_prefixlen = uint8_t(prefixLen);
        ifa.ifa_index = uint32_t(index);
        Request req(type, flags, &ifa, sizeof ifa);
        req.Attr32(IFA_LOCAL, address);
        req.Attr32(IFA_ADDRESS, address);
        return TransactAlone(req);
    }

    std::vector<int> Routes(const std::vector<RouteInfo>& routes, uint16_t type, uint16_t flags, bool forDelete) {
        if (routes.empty()) return {};
        Channel ch;
        if (int rc = ch.Open()) return std::vector<int>(routes.size(), rc);
        std::vector<Request> reqs;
        reqs.reserve(routes.size());
        for (const auto& r : routes) reqs.push_back(RouteRequest(type, flags, r, forDelete));
        return ch.Pipeline(reqs);
    }
};

}  // namespace

NetSys& SystemNetSys() {
    static NetlinkNetSys netsys;
    return netsys;
}

}  // namespace platform
