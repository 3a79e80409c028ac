// The proxy node record and its per-second byte-rate meter.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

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

struct NodeParams {
    int32_t type = kNodeTypeSocks5;
    std::string host;
    uint16_t port = 0;
    std::string username;
    std::string password;
    std::string method;
    std::string remarks;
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

// Counters that session threads update concurrently are atomics; text fields are written only by
// the node store (under its lock) and read by sessions when they start.
class CNodeInfo : public CSpeedAnalytics {
public:
    CNodeInfo();
    explicit CNodeInfo(int32_t id);
    explicit CNodeInfo(const NodeParams& params);
    CNodeInfo(const CNodeInfo& other);
    CNodeInfo& operator=(const CNodeInfo& other);
    ~CNodeInfo() override = default;

    bool IsSSR() const { return type == kNodeTypeShadowsocks; }
    bool IsHttp() const { return type == kNodeTypeHttp; }
    bool IsSocks4() const { return type == kNodeTypeSocks4; }
    bool IsSocks5() const { return type == kNodeTypeSocks5; }
    bool IsUnderMaintenance() const { return status == 0; }
    // The resolved address when known, else the host.
    std::string GetServerAddress() const;
    void SetProbeFlag(int value) { probeFlag.store(value); }
    int GetProbeFlag() const { return probeFlag.load(); }
    void AddUploadBytes(uint32_t n);
    void AddDownloadBytes(uint32_t n);

    std::atomic<int> probeFlag{0};
    int32_t id = 0;
    int32_t type = kNodeTypeSocks5;
    std::string host;
    std::string resolvedAddress;
    uint16_t port = 0;
    std::string username;
    std::string password;
    std::string method;
    std::string remarks;
    std::string spare;
    uint8_t enabled = 1;
    std::atomic<uint32_t> latency{0};
    uint32_t stat2 = 0;
    std::atomic<double> uploadTotal{0};
    std::atomic<double> downloadTotal{0};
    std::atomic<uint32_t> connectAttempts{0};
    std::atomic<uint32_t> connectFailures{0};
    uint32_t stat3 = 0;
    int32_t status = -1;
    int32_t reserved1 = 0;
    int32_t reserved2 = 0;
    std::string location;
    std::string region;
    int32_t sourceKind = 0;
    int32_t reserved3 = 0;
    // -1 not tested, else the result of the last node test.
    std::atomic<int32_t> lastTestResult{-1};
    int32_t countryIndex = -1;
    std::string additionalRoute;
    int64_t remainingTraffic = 0;
    std::string protocol;
    std::string obfs;
    std::string obfsParam;
    std::string protocolParam;
    std::string group;
    int16_t udpPort = 0;
    uint8_t udpOverTcp = 0;
    std::string spareTexts[6];
};

// "HTTP", "S4", "S5", "SR", or "N/A" for any other type.
void GetProxyTypeShortName(const CNodeInfo* node, std::string& out);
