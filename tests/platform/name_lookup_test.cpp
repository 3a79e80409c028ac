// Lookups through the system's resolver configuration, in a child with a network namespace and an
// /etc of its own whose only name server is one the test runs on 127.0.0.1:53.
#include "platform/name_lookup.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "support/deadline.h"
#include "support/loopback_name_server.h"
#include "support/netns.h"

namespace {

using platform::LookupHostAddresses;
using platform::LookupOptions;
using platform::LookupStatus;

// body's result in a child whose resolver asks server (the resolver's own time-outs unchanged);
// "silent.test" gets no answer.
template <typename F>
int WithNameServer(F body) {
    return testsupport::RunWithEtcOverlay(true, [&](const std::string&) {
        testsupport::UseLoopbackNameServer();
        testsupport::DnsTestServer table;
        table.AddA("two.test", "198.51.100.20");
        table.AddA("two.test", "198.51.100.10");
        table.AddCname("alias.test", "two.test");
        testsupport::Port53Server server(table);
        server.Silence("silent.test");
        if (!server.Start()) return 90;
        return body(server);
    });
}

#define EXPECT_IN_CHILD(rc)                                                           \
    do {                                                                              \
        const int result = (rc);                                                      \
        if (result == testsupport::kNoOverlay) GTEST_SKIP() << "no overlay for /etc"; \
        EXPECT_EQ(result, 0);                                                         \
    } while (0)

TEST(NameLookup, AnswersOfHostsFileNameServerAndLiterals) {
    REQUIRE_NETNS();
    struct Case {
        const char* host;
        int family;
        LookupStatus status;
        std::vector<std::string> addresses;
    };
    const Case cases[] = {
        {"two.test", AF_INET, LookupStatus::kFound, {"198.51.100.20", "198.51.100.10"}},
        {"alias.test", AF_INET, LookupStatus::kFound, {"198.51.100.20", "198.51.100.10"}},
        {"two.test", AF_UNSPEC, LookupStatus::kFound, {"198.51.100.20", "198.51.100.10"}},
        {"two.test", AF_INET6, LookupStatus::kNotFound, {}},
        {"localhost", AF_INET, LookupStatus::kFound, {"127.0.0.1"}},
        {"nowhere.test", AF_INET, LookupStatus::kNotFound, {}},
        {"203.0.113.9", AF_INET, LookupStatus::kFound, {"203.0.113.9"}},
        {"2001:db8::5", AF_UNSPEC, LookupStatus::kFound, {"2001:db8::5"}},
        {"", AF_INET, LookupStatus::kNotFound, {}},
    };
    // Case i's failure is i + 1.
    EXPECT_IN_CHILD(WithNameServer([&](testsupport::Port53Server&) {
        for (size_t i = 0; i < std::size(cases); ++i) {
            LookupOptions options;
            options.family = cases[i].family;
            std::vector<std::string> addresses;
            if (LookupHostAddresses(cases[i].host, options, addresses) != cases[i].status ||
                addresses != cases[i].addresses) {
                std::fprintf(stderr, "case %zu (%s): %zu addresses\n", i, cases[i].host, addresses.size());
                return static_cast<int>(i) + 1;
            }
        }
        return 0;
    }));
}

// A name server that never answers, with the resolver's own time-outs: calling the lookup off
// ends it within a second, from any point of its wait.
TEST(NameLookup, CallingOffEndsAWaitForASilentServerAtOnce) {
    REQUIRE_NETNS();
    EXPECT_IN_CHILD(WithNameServer([&](testsupport::Port53Server& server) {
        std::atomic<bool> cancel{false};
        std::atomic<bool> done{false};
        LookupStatus status = LookupStatus::kFound;
        std::vector<std::string> addresses;
        std::thread lookup([&] {
            LookupOptions options;
            options.family = AF_INET;
            options.cancel = &cancel;
            status = LookupHostAddresses("silent.test", options, addresses);
            done = true;
        });
        const bool asked = testsupport::WaitFor([&] { return server.SilentQueries() > 0; }, 5000);
        const bool stillWaiting = !done;
        cancel = true;
        const bool ended = testsupport::WaitFor([&] { return done.load(); }, 1000, 5);
        lookup.join();
        if (!asked) return 1;
        if (!stillWaiting) return 2;
        if (!ended) return 3;
        if (status != LookupStatus::kCancelled || !addresses.empty()) return 4;
        return 0;
    }));
}

TEST(NameLookup, AFlagSetBeforehandAsksNoServer) {
    REQUIRE_NETNS();
    EXPECT_IN_CHILD(WithNameServer([&](testsupport::Port53Server& server) {
        const std::atomic<bool> cancel{true};
        LookupOptions options;
        options.cancel = &cancel;
        std::vector<std::string> addresses;
        if (LookupHostAddresses("silent.test", options, addresses) != LookupStatus::kCancelled) return 1;
        return server.SilentQueries() == 0 ? 0 : 2;
    }));
}

// The caller's limit ends a wait the resolver would go on with; it counts as a failure.
TEST(NameLookup, TheCallersLimitEndsTheWaitAsAFailure) {
    REQUIRE_NETNS();
    EXPECT_IN_CHILD(WithNameServer([&](testsupport::Port53Server& server) {
        LookupOptions options;
        options.family = AF_INET;
        options.limitMs = 200;
        std::vector<std::string> addresses;
        const int64_t started = platform::MonotonicMs();
        if (LookupHostAddresses("silent.test", options, addresses) != LookupStatus::kFailed) return 1;
        if (platform::MonotonicMs() - started > testsupport::ScaledMs(1000)) return 2;
        return server.SilentQueries() > 0 ? 0 : 3;
    }));
}

// Lookups on several threads at once each get their own answer.
TEST(NameLookup, ThreadsLookUpSideBySide) {
    REQUIRE_NETNS();
    EXPECT_IN_CHILD(WithNameServer([&](testsupport::Port53Server&) {
        std::atomic<int> found{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 6; ++i) {
            threads.emplace_back([&, i] {
                LookupOptions options;
                options.family = AF_INET;
                std::vector<std::string> addresses;
                const char* host = i % 2 ? "two.test" : "localhost";
                if (LookupHostAddresses(host, options, addresses) == LookupStatus::kFound &&
                    addresses.front() == (i % 2 ? "198.51.100.20" : "127.0.0.1"))
                    ++found;
            });
        }
        for (std::thread& t : threads) t.join();
        return found == 6 ? 0 : 1;
    }));
}

}  // namespace
