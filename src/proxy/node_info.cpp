#include "proxy/node_info.h"

#include <ctime>

#include "foundation/text.h"

namespace {

uint32_t NowSeconds() {
    return static_cast<uint32_t>(time(nullptr));
}

}  // namespace

// ---- CSpeedAnalytics ----

// The copy takes the source's lock; the lock itself is never copied.
CSpeedAnalytics::CSpeedAnalytics(const CSpeedAnalytics& other) {
    *this = other;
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

void CSpeedAnalytics::AddBytes(uint32_t n) {
    AddBytesAt(n, NowSeconds());
}

uint32_t CSpeedAnalytics::GetRate() {
    return GetRateAt(NowSeconds());
}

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

CNodeInfo::CNodeInfo(int32_t nodeId) {
    fields_.id = nodeId;
}

CNodeInfo::CNodeInfo(const NodeParams& params) {
    static_cast<NodeParams&>(fields_) = params;
    // A node made from a link or a dialog has not been tested yet.
    lastTestResult.store(-1);
}

namespace {

// The counters; the settings and the meter are copied by the callers.
void CopyCounters(CNodeInfo& to, const CNodeInfo& other) {
    to.probeFlag.store(other.probeFlag.load());
    to.latency.store(other.latency.load());
    to.stat2.store(other.stat2.load());
    to.uploadTotal.store(other.uploadTotal.load());
    to.downloadTotal.store(other.downloadTotal.load());
    to.connectAttempts.store(other.connectAttempts.load());
    to.connectFailures.store(other.connectFailures.load());
    to.stat3.store(other.stat3.load());
    to.lastTestResult.store(other.lastTestResult.load());
}

}  // namespace

CNodeInfo::CNodeInfo(const CNodeInfo& other) : CSpeedAnalytics(other), fields_(other.GetFields()) {
    CopyCounters(*this, other);
}

CNodeInfo& CNodeInfo::operator=(const CNodeInfo& other) {
    if (this == &other) return *this;
    CSpeedAnalytics::operator=(other);
    // Copied out first, so the two nodes' locks are never held together.
    NodeFields copy = other.GetFields();
    {
        std::lock_guard<std::mutex> guard(fieldsLock_);
        fields_ = std::move(copy);
    }
    CopyCounters(*this, other);
    return *this;
}

NodeSnapshot CNodeInfo::Snapshot() const {
    NodeSnapshot out;
    std::lock_guard<std::mutex> guard(fieldsLock_);
    out.type = fields_.type;
    out.host = fields_.host;
    out.resolvedAddress = fields_.resolvedAddress;
    out.port = fields_.port;
    out.username = fields_.username;
    out.password = fields_.password;
    out.method = fields_.method;
    out.protocol = fields_.protocol;
    out.protocolParam = fields_.protocolParam;
    out.obfs = fields_.obfs;
    out.obfsParam = fields_.obfsParam;
    out.udpPort = fields_.udpPort;
    out.udpOverTcp = fields_.udpOverTcp;
    return out;
}

NodeFields CNodeInfo::GetFields() const {
    std::lock_guard<std::mutex> guard(fieldsLock_);
    return fields_;
}

std::string CNodeInfo::GetServerAddress() const {
    std::lock_guard<std::mutex> guard(fieldsLock_);
    return fields_.resolvedAddress.empty() ? fields_.host : fields_.resolvedAddress;
}

void CNodeInfo::AddUploadBytes(uint32_t n) {
    if (n != 0) uploadTotal.fetch_add(static_cast<double>(n));
}

void CNodeInfo::AddDownloadBytes(uint32_t n) {
    if (n != 0) downloadTotal.fetch_add(static_cast<double>(n));
}

void CNodeInfo::ClearStats() {
    latency.store(0);
    stat2.store(0);
    uploadTotal.store(0);
    downloadTotal.store(0);
    connectAttempts.store(0);
    connectFailures.store(0);
    stat3.store(0);
}

void GetProxyTypeShortName(const CNodeInfo* node, std::string& out) {
    switch (node != nullptr ? node->GetType() : 0) {
    case kNodeTypeHttp: out = "HTTP"; break;
    case kNodeTypeSocks4: out = "S4"; break;
    case kNodeTypeSocks5: out = "S5"; break;
    case kNodeTypeShadowsocks: out = "SR"; break;
    default: out = "N/A"; break;
    }
}

bool IsKnownNodeType(int64_t type) {
    return type == kNodeTypeHttp || type == kNodeTypeSocks4 || type == kNodeTypeSocks5 || type == kNodeTypeShadowsocks;
}

bool NodeTextsHaveControlCharacter(const NodeParams& r) {
    for (const std::string* text : {&r.host, &r.username, &r.password, &r.method, &r.remarks, &r.additionalRoute,
                                    &r.protocol, &r.obfs, &r.obfsParam, &r.protocolParam, &r.group})
        if (HasControlCharacter(*text)) return true;
    return false;
}
