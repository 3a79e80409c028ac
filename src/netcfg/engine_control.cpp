#include "netcfg/engine_control.h"

#include "foundation/text.h"
#include "netcfg/adapters.h"
#include "netcfg/system_commands.h"
#include "tun2socks/tun2socks.h"

namespace netcfg {

namespace {

constexpr int kUdpGatewayPort = 7300;

}  // namespace

std::string TapDeviceSpec(const std::wstring& connectionName) {
    auto link = FindConnection(connectionName);
    if (!link || ClassifyLink(*link) != LinkRole::kOwnTun) return "";
    return "tap0901:" + link->name + ":" + WideToUtf8(kTapAddress) + ":" + WideToUtf8(kTapNetwork) + ":" +
           WideToUtf8(kTapMask);
}

int StartTun2Socks(Tun2SocksStartRequest request) {
    if (tun2socks_is_running()) return 1;
    const std::string device = TapDeviceSpec(request.tapConnectionName);
    if (device.empty()) return 0;
    const std::string engine = WideToUtf8(kTapGateway);
    const std::string mask = WideToUtf8(kTapMask);
    const std::string socks = "127.0.0.1:" + std::to_string(request.socksPort);
    const std::string udpgw = "127.0.0.1:" + std::to_string(kUdpGatewayPort);
    tun2socks_start(device.c_str(), engine.c_str(), mask.c_str(), socks.c_str(), nullptr, nullptr,
                    request.udpRelay ? udpgw.c_str() : nullptr, 0);
    return tun2socks_is_running() ? 1 : 0;
}

void StopTun2Socks() {
    tun2socks_stop(1);
}

int IsTun2SocksRunning() {
    return tun2socks_is_running() ? 1 : 0;
}

}  // namespace netcfg
