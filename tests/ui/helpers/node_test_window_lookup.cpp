// node_test_window_lookup
//
// The node test window, unshown and offscreen, in a child whose /etc and network are its own: the
// node's host name goes to a name server that never answers, with the resolver's own time-outs,
// and the window is destroyed (as the program's exit does) while the test thread waits for it.
// Exit status 0 when the window went within a second, else a code that names the step: 1 the
// test did not start, 2 no lookup reached the name server, 3 the test was no longer running, 4
// the window kept its caller waiting, 90 no name server; 124 when /etc could not be overlaid.
// A program of its own rather than a fork of the test: the test process has threads running.
#include <QApplication>
#include <QByteArray>

#include <memory>
#include <string>

#include "account/node_store.h"
#include "foundation/settings.h"
#include "foundation/sysutil.h"
#include "foundation/text.h"
#include "support/deadline.h"
#include "support/dns_test_server.h"
#include "support/loopback_name_server.h"
#include "support/netns.h"
#include "ui/node_test_window.h"

int main(int argc, char** argv) {
    // Forked before any thread starts; the child has the window and every thread.
    return testsupport::RunWithEtcOverlay(true, [&](const std::string& scratch) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        QApplication app(argc, argv);
        SetAppDir(Utf8ToWide(scratch));
        // Nothing but the name lookup is to be waited for: the test's only URL is on loopback.
        auto s = GetSettings();
        for (auto& url : s->endpoints.tcp_test_urls) url.clear();
        s->endpoints.tcp_test_urls[0] = L"127.0.0.1:9/index.html";

        testsupport::UseLoopbackNameServer();
        testsupport::DnsTestServer table;
        testsupport::Port53Server names(table);
        names.Silence("silent-node.test");
        if (!names.Start()) return 90;
        NodeParams p;
        p.type = kNodeTypeSocks5;
        p.host = "silent-node.test";
        p.port = 1080;
        auto window = std::make_unique<CTestingCurrentNodeDlg>();
        window->NodeList().push_back(CNodeMgr::GetInstance()->AddNodeFromRecord(kNodeSourceLocal, p));
        if (window->StartTest(CTestingCurrentNodeDlg::kTestTcp, 1) != 1) return 1;
        // No event loop runs while the run does: Qt hands a posted line over under its own locks,
        // which ThreadSanitizer cannot see (Qt is not built with it); the window drops the lines
        // once it has joined the run.
        if (!testsupport::WaitFor([&] { return names.SilentQueries() > 0; }, 10000)) return 2;
        if (!window->TestRunning()) return 3;
        if (!testsupport::ReturnsWithin(1000, [&] { window.reset(); })) return 4;
        return 0;
    });
}
