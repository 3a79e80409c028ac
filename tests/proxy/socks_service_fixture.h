// The local SOCKS service running in this process for a whole test suite, with nodes that live
// as long as the suite.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/text.h"
#include "platform/net_init.h"
#include "proxy/engine_state.h"
#include "proxy/listener.h"
#include "proxy/node_info.h"
#include "proxy/proxy_service.h"
#include "proxy/socks_peers.h"
#include "support/peers.h"
#include "support/tempdir.h"

namespace socks_test {

class SocksServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        platform::InitSockets();
        dir_ = new testsupport::TempDir;
        SetProxyProgramDir(Utf8ToWide(dir_->path()));
        const std::string none;
        g_localProxyConfig.SetLocalCredentials(&none, &none);
        // An ephemeral port, not the search from 16666: parallel test processes and their
        // TIME_WAIT sockets can fill that range.
        ASSERT_EQ(StartProxyCore(nullptr, nullptr, testsupport::PickFreeTcpPort()), 1);
        port_ = GetProxyCorePort();
    }

    static void TearDownTestSuite() {
        StopProxyCore();
        WaitForSessionThreads(10000);
        g_pCurrentNode = nullptr;
        nodes_.clear();
        delete dir_;
        dir_ = nullptr;
    }

    void SetUp() override {
        StartRelaying();
        const std::string none;
        g_localProxyConfig.SetLocalCredentials(&none, &none);
    }

    // Every test leaves no session behind.
    void TearDown() override { EXPECT_TRUE(WaitForSessionThreads(8000)) << "sessions still running"; }

    static CNodeInfo* Node(int type, uint16_t port, const std::string& user = "", const std::string& password = "") {
        auto node = std::make_unique<CNodeInfo>();
        node->SetType(type);
        node->SetHost("127.0.0.1");
        node->SetPort(port);
        node->SetUsername(user);
        node->SetPassword(password);
        node->SetMethod(type == kNodeTypeShadowsocks ? "aes-256-cfb" : "");
        if (type == kNodeTypeShadowsocks && password.empty()) node->SetPassword("secret");
        nodes_.push_back(std::move(node));
        return nodes_.back().get();
    }

    // Makes a node current (it must be accepted).
    static CNodeInfo* UseNode(int type, uint16_t port, const std::string& user = "", const std::string& password = "") {
        CNodeInfo* node = Node(type, port, user, password);
        EXPECT_EQ(SetCurrentNode(node), 1);
        return node;
    }

    static UniqueFd Open() {
        UniqueFd fd = ConnectTcp(port_);
        EXPECT_TRUE(fd.valid()) << "cannot reach the service on " << port_;
        return fd;
    }

    // The CONNECT success replies carry the service's own address and port.
    static std::string Success5() { return Bytes({5, 0, 0, 1, 127, 0, 0, 1}) + Port(port_); }
    static std::string Success4() { return Bytes({0, 0x5A}) + Port(port_) + Bytes({127, 0, 0, 1}); }
    static std::string Failure5() { return Bytes({5, 1, 0, 1}) + Zeros(6); }
    static std::string Failure4() { return Bytes({0, 0x5C}) + Zeros(6); }

    static inline uint16_t port_ = 0;
    static inline testsupport::TempDir* dir_ = nullptr;
    static inline std::vector<std::unique_ptr<CNodeInfo>> nodes_;
};

}  // namespace socks_test
