// What the node, link, log, traffic and test windows' tests share: message boxes recorded
// instead of shown, a program folder of the test's own, an empty node store and route table, and
// country lookups pointed at a loopback port where nothing listens.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "account/node_store.h"
#include "connect/additional_route.h"
#include "foundation/settings.h"
#include "foundation/sysutil.h"
#include "foundation/text.h"
#include "proxy/socket_util.h"
#include "support/peers.h"
#include "support/tempdir.h"

namespace uitest {

class MessageBoxRecorder : public IMessageBoxHandler {
public:
    int Show(const std::string&, const std::string& text, unsigned) override {
        std::lock_guard<std::mutex> lock(mutex_);
        texts_.push_back(text);
        return IDOK;
    }
    std::vector<std::string> Texts() {
        std::lock_guard<std::mutex> lock(mutex_);
        return texts_;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        texts_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<std::string> texts_;
};

// Passes the boxes on to a recorder, counting those asked for off the GUI thread.
class GuiThreadBoxes : public IMessageBoxHandler {
public:
    explicit GuiThreadBoxes(MessageBoxRecorder& recorder) : recorder_(recorder) {}
    int Show(const std::string& title, const std::string& text, unsigned type) override {
        if (QThread::currentThread() != QCoreApplication::instance()->thread()) ++offGuiThread;
        return recorder_.Show(title, text, type);
    }
    std::atomic<int> offGuiThread{0};

private:
    MessageBoxRecorder& recorder_;
};

class DialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetMessageBoxHandler(&boxes_);
        savedAppDir_ = GetAppDir();
        SetAppDir(Utf8ToWide(appDir_.path()));
        CNodeMgr::ReleaseInstance();
        CAdditionalRouteMgr::ReleaseInstance();
        DnsCacheClear();
        const std::wstring nowhere =
            Utf8ToWide("http://127.0.0.1:" + std::to_string(testsupport::ReserveClosedTcpPort()));
        auto s = GetSettings();
        savedEndpoints_ = s->endpoints;
        s->endpoints.lookup_plain_origin = nowhere;
        s->endpoints.lookup_json_a_origin = nowhere;
        s->endpoints.lookup_json_b_origin = nowhere;
        s->endpoints.lookup_json_c_origin = nowhere;
    }
    void TearDown() override {
        GetSettings()->endpoints = savedEndpoints_;
        CNodeMgr::ReleaseInstance();
        CAdditionalRouteMgr::ReleaseInstance();
        DnsCacheClear();
        SetAppDir(savedAppDir_);
        SetMessageBoxHandler(nullptr);
    }

    static CNodeMgr* Store() { return CNodeMgr::GetInstance(); }

    MessageBoxRecorder boxes_;
    testsupport::TempDir appDir_;
    std::wstring savedAppDir_;
    EndpointSettings savedEndpoints_;
};

}  // namespace uitest
