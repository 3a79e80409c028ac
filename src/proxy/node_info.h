// The proxy node record and its per-second byte-rate meter.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

enum NodeTypeCode : int32_t {
    kNodeTypeHttp = 3,
    kNodeTypeSocks4 = 4,
    kNodeTypeSocks5 = 5,
    kNodeTypeShadowsocks = 6,
};

// Bytes per second over the last two seconds (the current one included).
class CSpeedAnalytics {
public:
    CSpeedAnalytics() = default;
    CSpeedAnalytics(const CSpeedAnalytics& other);
    CSpeedAnalytics& operator=(const CSpeedAnalytics& other);
    virtual ~CSpeedAnalytics() = default;

    void AddBytes(uint32_t n);
    uint32_t GetRate();
    // "<size>/s" of GetRate.
    void ShowSpeed(std::wstring& out);

    // The same with the clock given (seconds since 1970), for tests.
    void AddBytesAt(uint32_t n, uint32_t now);
    uint32_t GetRateAt(uint32_t now);

private:
    std::mutex mutex_;
    uint32_t lastRateTime_ = 0;
    uint32_t cachedRate_ = 0;
    uint32_t firstTime_ = 0;
    uint32_t currentSecond_ = 0;
    uint32_t slots_[2] = {0, 0};
};

// A node's record as a link, a dialog or the provider gives it.
struct NodeParams {
    int32_t type = kNodeTypeSocks5;
    std::string host;
    uint16_t port = 0;
    std::string username;
    std::string password;
    std::string method;
    std::string remarks;
    // -1 unknown, 0 under maintenance, 1 normal.
    int32_t status = -1;
    int32_t countryIndex = -1;
    std::string additionalRoute;
    uint8_t enabled = 1;
    std::string protocol;
    std::string obfs;
    std::string obfsParam;
    std::string protocolParam;
    std::string group;
    int16_t udpPort = 0;
    uint8_t udpOverTcp = 0;
};

// The fields an edit changes, kept under the node's lock so a reader never sees half an edit: the
// record and what the program keeps and learns of the node beside it.
struct NodeFields : NodeParams {
    int32_t id = 0;
    // Dotted IPv4 text of the host once resolved; empty while unknown.
    std::string resolvedAddress;
    std::string spare;
    int32_t reserved1 = 0;
    int32_t reserved2 = 0;
    std::string location;
    std::string region;
    int32_t sourceKind = 0;
    int32_t reserved3 = 0;
    int64_t remainingTraffic = 0;
    std::string spareTexts[6];
};

// What a session needs to reach and speak to the node, copied from one edit.  A session takes
// one when it starts and reads nothing else of the node's settings.
struct NodeSnapshot {
    int32_t type = 0;
    std::string host;
    std::string resolvedAddress;
    uint16_t port = 0;
    std::string username;
    std::string password;
    std::string method;
    std::string protocol;
    std::string protocolParam;
    std::string obfs;
    std::string obfsParam;
    int16_t udpPort = 0;
    uint8_t udpOverTcp = 0;

    bool IsSSR() const { return type == kNodeTypeShadowsocks; }
    // The resolved address when known, else the host.
    const std::string& GetServerAddress() const { return resolvedAddress.empty() ? host : resolvedAddress; }
};

// The node store and probe threads edit a node while sessions read it: the settings are private
// and reached through the node's lock (Snapshot, GetFields, Edit and the single-field accessors).
// The counters that session threads update are atomics.
class CNodeInfo : public CSpeedAnalytics {
public:
    CNodeInfo();
    explicit CNodeInfo(int32_t id);
    explicit CNodeInfo(const NodeParams& params);
    // Both take the source's lock for one consistent copy.
    CNodeInfo(const CNodeInfo& other);
    CNodeInfo& operator=(const CNodeInfo& other);
    ~CNodeInfo() override = default;

    NodeSnapshot Snapshot() const;
    NodeFields GetFields() const;
    // Changes several fields as one edit: fn(NodeFields&) runs under the node's lock, so it must
    // not call back into this node.
    template <typename Fn>
    void Edit(Fn&& fn) {
        std::lock_guard<std::mutex> guard(fieldsLock_);
        fn(fields_);
    }

    bool IsSSR() const { return GetType() == kNodeTypeShadowsocks; }
    bool IsHttp() const { return GetType() == kNodeTypeHttp; }
    bool IsSocks4() const { return GetType() == kNodeTypeSocks4; }
    bool IsSocks5() const { return GetType() == kNodeTypeSocks5; }
    bool IsUnderMaintenance() const { return GetStatus() == 0; }
    // The resolved address when known, else the host.
    std::string GetServerAddress() const;
    void SetProbeFlag(int value) { probeFlag.store(value); }
    int GetProbeFlag() const { return probeFlag.load(); }
    void AddUploadBytes(uint32_t n);
    void AddDownloadBytes(uint32_t n);
    // Latency, the statistic words, both totals and the connection counts back to 0.
    void ClearStats();

    // Each field's getter and setter, under the node's lock.
#define ZORVANE_NODE_FIELD(Type, Name, field)    \
    Type Get##Name() const {                     \
        return Read(&NodeFields::field);         \
    }                                            \
    void Set##Name(Type v) {                     \
        Write(&NodeFields::field, std::move(v)); \
    }
    ZORVANE_NODE_FIELD(int32_t, Id, id)
    ZORVANE_NODE_FIELD(int32_t, Type, type)
    ZORVANE_NODE_FIELD(std::string, Host, host)
    ZORVANE_NODE_FIELD(std::string, ResolvedAddress, resolvedAddress)
    ZORVANE_NODE_FIELD(uint16_t, Port, port)
    ZORVANE_NODE_FIELD(std::string, Username, username)
    ZORVANE_NODE_FIELD(std::string, Password, password)
    ZORVANE_NODE_FIELD(std::string, Method, method)
    ZORVANE_NODE_FIELD(std::string, Remarks, remarks)
    ZORVANE_NODE_FIELD(uint8_t, Enabled, enabled)
    ZORVANE_NODE_FIELD(int32_t, Status, status)
    ZORVANE_NODE_FIELD(std::string, Location, location)
    ZORVANE_NODE_FIELD(std::string, Region, region)
    ZORVANE_NODE_FIELD(int32_t, SourceKind, sourceKind)
    ZORVANE_NODE_FIELD(int32_t, CountryIndex, countryIndex)
    ZORVANE_NODE_FIELD(std::string, AdditionalRoute, additionalRoute)
    ZORVANE_NODE_FIELD(int64_t, RemainingTraffic, remainingTraffic)
    ZORVANE_NODE_FIELD(std::string, Protocol, protocol)
    ZORVANE_NODE_FIELD(std::string, Obfs, obfs)
    ZORVANE_NODE_FIELD(std::string, ObfsParam, obfsParam)
    ZORVANE_NODE_FIELD(std::string, ProtocolParam, protocolParam)
    ZORVANE_NODE_FIELD(std::string, Group, group)
    ZORVANE_NODE_FIELD(int16_t, UdpPort, udpPort)
    ZORVANE_NODE_FIELD(uint8_t, UdpOverTcp, udpOverTcp)
#undef ZORVANE_NODE_FIELD

    std::atomic<int> probeFlag{0};
    std::atomic<uint32_t> latency{0};
    std::atomic<uint32_t> stat2{0};
    std::atomic<double> uploadTotal{0};
    std::atomic<double> downloadTotal{0};
    std::atomic<uint32_t> connectAttempts{0};
    std::atomic<uint32_t> connectFailures{0};
    std::atomic<uint32_t> stat3{0};
    // -1 not tested, else the result of the last node test.
    std::atomic<int32_t> lastTestResult{-1};

private:
    // Owner: NodeFields or its record part.
    template <typename T, typename Owner>
    T Read(T Owner::*field) const {
        std::lock_guard<std::mutex> guard(fieldsLock_);
        return fields_.*field;
    }
    template <typename T, typename Owner>
    void Write(T Owner::*field, T value) {
        std::lock_guard<std::mutex> guard(fieldsLock_);
        fields_.*field = std::move(value);
    }

    mutable std::mutex fieldsLock_;
    NodeFields fields_;
};

// "HTTP", "S4", "S5", "SR", or "N/A" for any other type.
void GetProxyTypeShortName(const CNodeInfo* node, std::string& out);

// One of the four node types above.
bool IsKnownNodeType(int64_t type);
// A text of the record holds a control character (a tab aside): it would break a line of the
// settings, the logs or a request on the wire, so a node from outside (a link, the provider) is
// refused.
bool NodeTextsHaveControlCharacter(const NodeParams& record);
