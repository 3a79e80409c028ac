#include "platform/netsys_fake.h"

// net/if.h before the linux headers, which then leave its definitions alone.
#include <net/if.h>

#include <linux/if_arp.h>
#include <linux/if_tun.h>
#include <linux/rtnetlink.h>

#include <algorithm>
#include <cerrno>

namespace platform {

int FakeNetSys::AddLink(LinkInfo link) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (link.index == 0) link.index = nextIndex_;
    nextIndex_ = std::max(nextIndex_, link.index + 1);
    if (link.ipv4) {
        addresses_.push_back({link.index, link.ipv4, link.prefixLen});
        routes_.push_back({link.ipv4 & PrefixMask(link.prefixLen), link.prefixLen, 0, link.index, 0, RTPROT_KERNEL,
                           RTN_UNICAST, RT_SCOPE_LINK, RT_TABLE_MAIN, link.ipv4});
    }
    links_.push_back(link);
    return link.index;
}

void FakeNetSys::SetOperState(int index, OperState state) {
    std::lock_guard<std::mutex> lock(mutex_);
    LinkInfo* l = Find(index);
    if (!l) return;
    l->operState = state;
    // The carrier goes with the state, as a TUN device's does with its reader.
    if (state == OperState::kUp) l->flags |= unsigned(IFF_LOWER_UP) | unsigned(IFF_RUNNING);
    else l->flags &= ~(unsigned(IFF_LOWER_UP) | unsigned(IFF_RUNNING));
}

std::vector<RouteInfo> FakeNetSys::Routes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return routes_;
}

void FakeNetSys::SetAddRouteHook(std::function<int(const RouteInfo&)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    addHook_ = std::move(hook);
}

LinkInfo* FakeNetSys::Find(int index) {
    for (auto& l : links_) {
        if (l.index == index) return &l;
    }
    return nullptr;
}

int FakeNetSys::ListLinks(std::vector<LinkInfo>& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    out = links_;
    AttachFirstAddresses(out, addresses_);
    return 0;
}

int FakeNetSys::CreateTun(const std::string& name) {
    if (!IsValidLinkName(name)) return EINVAL;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& l : links_) {
            if (l.name == name) return EEXIST;
        }
    }
    LinkInfo l;
    l.name = name;
    l.kind = "tun";
    l.arpType = ARPHRD_NONE;
    l.isTun = true;
    l.tunFlags = IFF_TUN | IFF_NO_PI;
    l.operState = OperState::kDown;
    AddLink(l);
    return 0;
}

int FakeNetSys::DeleteLink(int index) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find_if(links_.begin(), links_.end(), [&](const LinkInfo& l) { return l.index == index; });
    if (it == links_.end()) return ENODEV;
    links_.erase(it);
    std::erase_if(addresses_, [&](const AddressInfo& a) { return a.index == index; });
    std::erase_if(routes_, [&](const RouteInfo& r) { return r.oif == index; });
    return 0;
}

int FakeNetSys::SetAlias(int index, const std::string& alias) {
    if (!IsValidLinkAlias(alias)) return EINVAL;
    std::lock_guard<std::mutex> lock(mutex_);
    LinkInfo* l = Find(index);
    if (!l) return ENODEV;
    l->alias = alias;
    return 0;
}

int FakeNetSys::SetLinkUp(int index, bool up) {
    std::lock_guard<std::mutex> lock(mutex_);
    LinkInfo* l = Find(index);
    if (!l) return ENODEV;
    l->flags = up ? (l->flags | IFF_UP) : (l->flags & ~unsigned(IFF_UP));
    // A TUN device without a reader has no carrier.
    const bool carrier = up && (!l->isTun || (l->flags & IFF_LOWER_UP));
    l->operState = carrier ? OperState::kUp : OperState::kDown;
    if (carrier) l->flags |= unsigned(IFF_LOWER_UP) | unsigned(IFF_RUNNING);
    else l->flags &= ~unsigned(IFF_RUNNING);
    return 0;
}

int FakeNetSys::ListAddresses(std::vector<AddressInfo>& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    out = addresses_;
    return 0;
}

int FakeNetSys::AddAddress(int index, uint32_t address, int prefixLen) {
    if (prefixLen < 0 || prefixLen > 32) return EINVAL;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!Find(index)) return ENODEV;
    for (const auto& a : addresses_) {
        if (a.index == index && a.address == address && a.prefixLen == prefixLen) return EEXIST;
    }
    addresses_.push_back({index, address, prefixLen});
    routes_.push_back({address & PrefixMask(prefixLen), prefixLen, 0, index, 0, RTPROT_KERNEL, RTN_UNICAST,
                       RT_SCOPE_LINK, RT_TABLE_MAIN, address});
    return 0;
}

int FakeNetSys::DeleteAddress(int index, uint32_t address, int prefixLen) {
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t removed = std::erase_if(addresses_, [&](const AddressInfo& a) {
        return a.index == index && a.address == address && a.prefixLen == prefixLen;
    });
    if (removed == 0) return EADDRNOTAVAIL;
    std::erase_if(routes_, [&](const RouteInfo& r) {
        return r.oif == index && r.protocol == RTPROT_KERNEL && r.prefsrc == address;
    });
    return 0;
}

int FakeNetSys::ListRoutes(std::vector<RouteInfo>& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    out = routes_;
    return 0;
}

int FakeNetSys::LookupRoute(uint32_t dst, RouteInfo& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    const RouteInfo* best = nullptr;
    for (const auto& r : routes_) {
        if ((dst & PrefixMask(r.dstLen)) != r.dst) continue;
        if (!best || r.dstLen > best->dstLen || (r.dstLen == best->dstLen && r.priority < best->priority)) best = &r;
    }
    if (!best) return ENETUNREACH;
    out = *best;
    out.dst = dst;
    out.dstLen = 32;
    out.priority = 0;  // a lookup's answer carries none
    return 0;
}

std::vector<int> FakeNetSys::AddRoutes(const std::vector<RouteInfo>& routes) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<int> results;
    for (RouteInfo r : routes) {
        int rc = 0;
        if (r.dstLen < 0 || r.dstLen > 32 || (r.dst & ~PrefixMask(r.dstLen)) != 0) rc = EINVAL;
        else if (r.oif == 0 || !Find(r.oif)) rc = ENETUNREACH;
        else if (addHook_) rc = addHook_(r);
        if (rc == 0) {
            for (const auto& e : routes_) {
                if (e.dst == r.dst && e.dstLen == r.dstLen && e.priority == r.priority && e.table == r.table)
                    rc = EEXIST;
            }
        }
        if (rc == 0) {
            r.scope = r.gateway ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
            routes_.push_back(r);
        }
        results.push_back(rc);
    }
    return results;
}

std::vector<int> FakeNetSys::DeleteRoutes(const std::vector<RouteInfo>& routes) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<int> results;
    for (const auto& r : routes) {
        auto it = std::find_if(routes_.begin(), routes_.end(), [&](const RouteInfo& e) {
            return e.dst == r.dst && e.dstLen == r.dstLen && e.table == r.table &&
                   (!r.protocol || e.protocol == r.protocol) && (!r.oif || e.oif == r.oif) &&
                   (!r.gateway || e.gateway == r.gateway) && (!r.priority || e.priority == r.priority);
        });
        if (it == routes_.end()) {
            results.push_back(ESRCH);
            continue;
        }
        routes_.erase(it);
        results.push_back(0);
    }
    return results;
}

}  // namespace platform
