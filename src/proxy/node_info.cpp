#include "proxy/node_info.h"

#include <ctime>

#include "foundation/text.h"

namespace {

uint32_t NowSeconds() { return static_cast<uint32_t>(time(nullptr)); }

}  // namespace

// ---- CSpeedAnalytics ----

// The copy takes the source's lock; the lock itself is never copied.
CSpeedAnalytics::CSpeedAnalytics(const CSpeedAnalytics& other) {
    std::lock_guard<std::mutex> guard(const_cast<std::mutex&>(other.mutex_));
    lastRateTime_ = other.lastRateTime_;
    cachedRate_ = other.cachedRate_;
    firstTime_ = other.firstTime_;
    currentSecond_ = other.currentSecond_;
    slots_[0] = other.slots_[0];
    slots_[1] = other.slots_[1];
}

CSpeedAnalytics& CSpeedAnalytics::operator=(const CSpeedAnalytics& other) {
    if (this == &other) return *this;
    std::scoped_lock guard(mutex_, const_cast<std::mutex&>(other.mutex_));
    lastRateTime_ = other.lastRateTime_;
    cachedRate_ = other.cachedRate_;
    firstTime_ = other.firstTime_;
    currentSecond_ = other.currentSecond_;
    slots_[0] = other.slots_[0];
    slots_[1] = other.slots_[1];
    return *this;
}

void CSpeedAnalytics::AddBytes(uint32_t n) { AddBytesAt(n, NowSeconds()); }

uint32_t CSpeedAnalytics::GetRate() { return GetRateAt(NowSeconds()); }

void CSpeedAnalytics::ShowSpeed(std::wstring& out) {
    out = FormatByteSize(static_cast<int64_t>(GetRate())) + L"/s";
}

void CSpeedAnalytics::AddBytesAt(uint32_t n, uint32_t now) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (now - currentSecond_ > 2) {
        // A long pause (or a clock that went back): both seconds are stale.
        slots_[0] = 0;
        slots_[1] = 0;
        currentSecond_ = now;
        firstTime_ = now;
    } else {
        // Clear the slot of every second entered so a slot never mixes two seconds.
        while (currentSecond_ + 1 <= now) {
            slots_[(currentSecond_ + 1) % 2] = 0;
            ++currentSecond_;
        }
    }
    if (firstTime_ == 0) firstTime_ = now - 1;
    slots_[now % 2] += n;
}

uint32_t CSpeedAnalytics::GetRateAt(uint32_t now) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (now == lastRateTime_) return cachedRate_;
    lastRateTime_ = now;
    const uint32_t sum = slots_[0] + slots_[1];
    const uint32_t filled = (slots_[0] != 0 ? 1u : 0u) + (slots_[1] != 0 ? 1u : 0u);
    cachedRate_ = filled == 0 ? 0 : sum / filled;
    return cachedRate_;
}

// ---- CNodeInfo ----

CNodeInfo::CNodeInfo() = default;

CNodeInfo::CNodeInfo(int32_t nodeId) : id(nodeId) {}

CNodeInfo::CNodeInfo(const NodeParams& params)
    : type(params.type),
      host(params.host),
      port(params.port),
      username(params.username),
      password(params.password),
      method(params.method),
      remarks(params.remarks),
      enabled(params.enabled),
      status(params.status),
      countryIndex(params.countryIndex),
      additionalRoute(params.additionalRoute),
      protocol(params.protocol),
      obfs(params.obfs),
      obfsParam(params.obfsParam),
      protocolParam(params.protocolParam),
      group(params.group),
      udpPort(params.udpPort),
      udpOverTcp(params.udpOverTcp) {
    // A node made from a link or a dialog has not been tested yet.
    lastTestResult.store(-1);
}

namespace {

// Every field but the meter, which the base class copies.
void CopyNodeFields(CNodeInfo& to, const CNodeInfo& other) {
    to.probeFlag.store(other.probeFlag.load());
    to.id = other.id;
    to.type = other.type;
    to.host = other.host;
    to.resolvedAddress = other.resolvedAddress;
    to.port = other.port;
    to.username = other.username;
    to.password = other.password;
    to.method = other.method;
    to.remarks = other.remarks;
    to.spare = other.spare;
    to.enabled = other.enabled;
    to.latency.store(other.latency.load());
    to.stat2 = other.stat2;
    to.uploadTotal.store(other.uploadTotal.load());
    to.downloadTotal.store(other.downloadTotal.load());
    to.connectAttempts.store(other.connectAttempts.load());
    to.connectFailures.store(other.connectFailures.load());
    to.stat3 = other.stat3;
    to.status = other.status;
    to.reserved1 = other.reserved1;
    to.reserved2 = other.reserved2;
    to.location = other.location;
    to.region = other.region;
    to.sourceKind = other.sourceKind;
    to.reserved3 = other.reserved3;
    to.lastTestResult.store(other.lastTestResult.load());
    to.countryIndex = other.countryIndex;
    to.additionalRoute = other.additionalRoute;
    to.remainingTraffic = other.remainingTraffic;
    to.protocol = other.protocol;
    to.obfs = other.obfs;
    to.obfsParam = other.obfsParam;
    to.protocolParam = other.protocolParam;
    to.group = other.group;
    to.udpPort = other.udpPort;
    to.udpOverTcp = other.udpOverTcp;
    for (int i = 0; i < 6; ++i) to.spareTexts[i] = other.spareTexts[i];
}

}  // namespace

CNodeInfo::CNodeInfo(const CNodeInfo& other) : CSpeedAnalytics(other) { CopyNodeFields(*this, other); }

CNodeInfo& CNodeInfo::operator=(const CNodeInfo& other) {
    if (this == &other) return *this;
    CSpeedAnalytics::operator=(other);
    CopyNodeFields(*this, other);
    return *this;
}

std::string CNodeInfo::GetServerAddress() const {
    return resolvedAddress.empty() ? host : resolvedAddress;
}

void CNodeInfo::AddUploadBytes(uint32_t n) {
    if (n != 0) uploadTotal.fetch_add(static_cast<double>(n));
}

void CNodeInfo::AddDownloadBytes(uint32_t n) {
    if (n != 0) downloadTotal.fetch_add(static_cast<double>(n));
}

void GetProxyTypeShortName(const CNodeInfo* node, std::string& out) {
    switch (node != nullptr ? node->type : 0) {
    case kNodeTypeHttp: out = "HTTP"; break;
    case kNodeTypeSocks4: out = "S4"; break;
    case kNodeTypeSocks5: out = "S5"; break;
    case kNodeTypeShadowsocks: out = "SR"; break;
    default: out = "N/A"; break;
    }
}
