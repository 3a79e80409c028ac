// no_echo_node_test DIR PING_MS wait|call-off
//
// In a network namespace of its own whose host answers no ping, runs the TCP node test of a SOCKS5
// node (microsocks) that reaches DIR/www/index.html.  With "wait" the run goes on until the echo
// wait of PING_MS ends; with "call-off" the run is called off once the ping went out and must end
// within a second.  Exit status 0 when the test passed with no latency figure, else a code that
// names the step: 3 namespace, 10 silent host, 11 HTTP, 12 microsocks, 13 test failed, 14 latency
// set, 15 a latency figure, 16 no pass line, 17 no ping sent, 18 the ping went on waiting, 2 usage.
// A program of its own rather than a fork of the test: the test process has threads running.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/text.h"
#include "proxy/node_test.h"
#include "proxy/testing.h"
#include "support/deadline.h"
#include "support/icmp_peer.h"
#include "support/netns.h"
#include "support/peers.h"

namespace {

struct Line {
    int level;
    std::string text;
};

void Collect(void* user, const wchar_t* text, int level) {
    static_cast<std::vector<Line>*>(user)->push_back({level, WideToUtf8(text)});
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 || (std::strcmp(argv[3], "wait") != 0 && std::strcmp(argv[3], "call-off") != 0)) {
        std::fprintf(stderr, "usage: no_echo_node_test DIR PING_MS wait|call-off\n");
        return 2;
    }
    const std::string dir = argv[1];
    const bool callOff = std::strcmp(argv[3], "call-off") == 0;
    if (!testsupport::EnterNewNetns()) return 3;

    testsupport::IcmpPeer silentHost(testsupport::IcmpPeer::Mode::Silent);
    if (!silentHost.ok()) return 10;
    NodeTestTimeouts waits = CurrentNodeTestTimeouts();
    waits.pingMs = std::atoi(argv[2]);
    SetNodeTestTimeoutsForTest(waits);
    testsupport::HttpFileServer http;
    if (!http.Start(dir + "/www")) return 11;
    testsupport::MicrosocksPeer socks;
    if (!socks.Start(dir)) return 12;

    NodeParams p;
    p.type = kNodeTypeSocks5;
    p.host = "127.0.0.1";
    p.port = socks.port();
    CNodeInfo node(p);
    std::vector<Line> lines;
    CS45ClientTesting session(&Collect, &lines, 0);
    NodeTestTargets targets;
    targets.tcpUrls = {"127.0.0.1:" + std::to_string(http.port()) + "/index.html"};
    session.SetTargets(targets);
    std::atomic<bool> cancel{false};
    session.SetCancelFlag(&cancel);

    const int rc = [&] {
        int result = -1;
        if (callOff) {
            bool pinged = false;
            const bool quick = testsupport::EndsWithinASecondOfTheCallOff(
                cancel, [&] { return session.RunTest(&node, 0); }, [&] { return silentHost.requestsSeen() > 0; },
                result, pinged);
            if (!pinged) return 17;
            if (!quick) return 18;
        } else {
            result = session.RunTest(&node, 0);
        }
        if (result != 1) return 13;
        if (node.latency.load() != 0) return 14;
        bool passed = false;
        for (const Line& l : lines) {
            if (l.text.rfind("Latency :", 0) == 0) return 15;
            passed = passed || l.text == "TCP transmission...Passed!";
        }
        return passed ? 0 : 16;
    }();
    if (rc != 0) {
        for (const Line& l : lines) std::printf("%d %s\n", l.level, l.text.c_str());
    }
    return rc;
}
