#include "account/country.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "foundation/settings.h"
#include "foundation/text.h"
#include "support/https_fixture.h"
#include "support/timer_bounds.h"

using testsupport::JsonEscape;
using testsupport::Route;
using testsupport::Script;
using testsupport::ScriptedHttpServer;

namespace {

TEST(CountryTable, FindAndName) {
    EXPECT_EQ(GetCountryCount(), 41);
    struct Case {
        const char* code;
        int index;
    };
    const Case cases[] = {
        {"CN", 0}, {"US", 1}, {"USA and more", 1}, {"CN\n", 0}, {"RO", 40}, {"ZA", 38}, {"cn", -1},
        {"Z", -1}, {"", -1},  {nullptr, -1},       {"XX", -1},  {"HK", 21},
    };
    for (const Case& c : cases) EXPECT_EQ(FindCountryIndex(c.code), c.index) << (c.code ? c.code : "null");
    EXPECT_EQ(GetCountryName(0), "China");
    EXPECT_EQ(GetCountryName(38), "Africa");
    EXPECT_EQ(GetCountryName(40), "Romania");
    for (int outside : {41, -1, 1000}) EXPECT_EQ(GetCountryName(outside), "Unkown Country") << outside;
}

enum class Svc { kPlain, kA, kB, kC };

class CountryLookupTest : public testsupport::HttpsFixture {
protected:
    void TearDown() override {
        GetSettings()->endpoints = EndpointSettings();
        HttpsFixture::TearDown();
    }
    void PointLookupsAt(const std::string& httpsOrigin, const std::string& httpOrigin) {
        auto s = GetSettings();
        s->endpoints.lookup_plain_origin = Utf8ToWide(httpsOrigin);
        s->endpoints.lookup_json_a_origin = Utf8ToWide(httpOrigin);
        s->endpoints.lookup_json_b_origin = Utf8ToWide(httpOrigin);
        s->endpoints.lookup_json_c_origin = Utf8ToWide(httpOrigin);
    }
    static int Lookup(Svc svc, const std::string& address, std::string& code, std::string& name, std::string& region) {
        switch (svc) {
        case Svc::kPlain: return LookupCountryPlainService(address, code);
        case Svc::kA: return LookupCountryJsonServiceA(address, code, name, region);
        case Svc::kB: return LookupCountryJsonServiceB(address, code, name, region);
        case Svc::kC: return LookupCountryJsonServiceC(address, code, name, region);
        }
        return -1;
    }
};

TEST_F(CountryLookupTest, RepliesOfEachService) {
    struct Case {
        Svc svc;
        std::string reply;  // route fields after the match
        int result;
        std::string code, name, region;  // "-" : left as it was
    };
    const Case cases[] = {
        {Svc::kA, R"("body":"{\"country_code\":\"CN\",\"country_name\":\"China\",\"region_name\":\"Beijing\"}")", 1,
         "CN", "China", "Beijing"},
        {Svc::kA, R"("body":"{\"country_code\":\"US\"}")", 1, "US", "-", "-"},
        {Svc::kA, R"("body":"{\"country_name\":\"China\"}")", 0, "-", "-", "-"},
        {Svc::kA, R"("body":"{\"country_code\":5,\"region_name\":null}")", 1, "", "-", ""},
        {Svc::kA, R"("body":"[\"CN\"]")", 0, "-", "-", "-"},
        {Svc::kA, R"("body":"<html>CN</html>")", 0, "-", "-", "-"},
        {Svc::kA, R"("status":404,"body":"{\"country_code\":\"CN\"}")", 0, "-", "-", "-"},
        {Svc::kA, R"("body":"")", 0, "-", "-", "-"},
        {Svc::kB,
         R"("body":"{\"status\":\"success\",\"countryCode\":\"JP\",\"country\":\"Japan\",\"regionName\":\"Tokyo\"}")",
         1, "JP", "Japan", "Tokyo"},
        {Svc::kB, R"("body":"{\"status\":\"fail\",\"countryCode\":\"JP\"}")", 0, "-", "-", "-"},
        {Svc::kB, R"("body":"{\"countryCode\":\"JP\"}")", 0, "-", "-", "-"},
        {Svc::kB, R"("body":"{\"status\":\"success\"}")", 0, "-", "-", "-"},
        {Svc::kC,
         R"("body":"{\"code\":0,\"data\":{\"country_id\":\"HK\",\"country\":\"Hong Kong\",\"region\":\"r\"}}")", 1,
         "HK", "Hong Kong", "r"},
        {Svc::kC, R"("body":"{\"code\":\"0\",\"data\":{\"country_id\":\"TW\"}}")", 1, "TW", "-", "-"},
        {Svc::kC, R"("body":"{\"code\":1,\"data\":{\"country_id\":\"HK\"}}")", 0, "-", "-", "-"},
        {Svc::kC, R"("body":"{\"code\":0,\"data\":\"HK\"}")", 0, "-", "-", "-"},
        {Svc::kC, R"("body":"{\"code\":1e20,\"data\":{\"country_id\":\"HK\"}}")", 0, "-", "-", "-"},
        {Svc::kC, R"("body":"{\"code\":false,\"data\":{\"country_id\":\"HK\"}}")", 0, "-", "-", "-"},
        {Svc::kC, R"("body":"{\"code\":null,\"data\":{\"country_id\":\"HK\"}}")", 0, "-", "-", "-"},
        {Svc::kC, R"("body":"{\"code\":\"\",\"data\":{\"country_id\":\"HK\"}}")", 0, "-", "-", "-"},
        {Svc::kC, R"("body":"{\"data\":{\"country_id\":\"HK\"}}")", 0, "-", "-", "-"},
        {Svc::kC, R"("body":"{\"code\":0,\"data\":{}}")", 0, "-", "-", "-"},
        {Svc::kPlain, R"("body":"CN\n")", 1, "CN\n", "-", "-"},
        {Svc::kPlain, R"("status":404,"body":"CN")", 0, "-", "-", "-"},
        {Svc::kPlain, R"("body":"")", 0, "-", "-", "-"},
    };
    // One server of each kind; each case has its own address, which picks its reply.
    std::vector<std::string> httpRoutes, httpsRoutes;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string address = "10.0.0." + std::to_string(i + 1);
        const Case& c = cases[i];
        switch (c.svc) {
        case Svc::kPlain: httpsRoutes.push_back(Route("\"path\":\"/" + address + "/country\"," + c.reply)); break;
        case Svc::kA:
        case Svc::kB: httpRoutes.push_back(Route("\"path\":\"/json/" + address + "\"," + c.reply)); break;
        case Svc::kC:
            httpRoutes.push_back(
                Route("\"path\":\"/service/getIpInfo.php\",\"form\":{\"ip\":\"" + address + "\"}," + c.reply));
            break;
        }
    }
    ScriptedHttpServer http, https;
    StartPlainServer(http, Script(httpRoutes));
    StartServer(https, Script(httpsRoutes));
    PointLookupsAt(https.Origin(), http.Origin());

    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        std::string code = "-", name = "-", region = "-";
        EXPECT_EQ(Lookup(c.svc, "10.0.0." + std::to_string(i + 1), code, name, region), c.result) << "case " << i;
        EXPECT_EQ(code, c.code) << "case " << i;
        EXPECT_EQ(name, c.name) << "case " << i;
        EXPECT_EQ(region, c.region) << "case " << i;
    }
    EXPECT_EQ(static_cast<size_t>(http.Requests().size() + https.Requests().size()), std::size(cases));
}

TEST_F(CountryLookupTest, CertificateOfThePlainServiceIsChecked) {
    ScriptedHttpServer server;
    StartSelfSignedServer(server, Script({Route(R"("body":"CN")")}));
    PointLookupsAt(server.Origin(), server.Origin());
    std::string code = "-";
    EXPECT_EQ(LookupCountryPlainService("10.1.1.1", code), 0);
    EXPECT_EQ(code, "-");
    EXPECT_TRUE(server.Requests().empty());
}

TEST_F(CountryLookupTest, StalledServiceGivesUpAtTheTimeout) {
    EXPECT_EQ(kCountryLookupTimeoutMs, 10000);
    ScriptedHttpServer server;
    StartPlainServer(server, Script({Route(R"("stall":true)")}));
    PointLookupsAt(server.Origin(), server.Origin());
    const long previous = SetCountryLookupTimeoutForTest(400);
    std::string code, name, region;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(LookupCountryJsonServiceA("10.1.1.2", code, name, region), 0);
    const auto took = std::chrono::steady_clock::now() - start;
    SetCountryLookupTimeoutForTest(previous);
    EXPECT_TRUE(testsupport::TookAtLeast(took, std::chrono::milliseconds(400), testsupport::kLibcurlClockSlack));
    EXPECT_LT(took, std::chrono::milliseconds(400 + 5000));
}

TEST_F(CountryLookupTest, ProbeThreadsLookUpAtOnce) {
    ScriptedHttpServer server;
    StartPlainServer(server, Script({Route(R"("body":"{\"status\":\"success\",\"countryCode\":\"SG\"}")")}));
    PointLookupsAt(server.Origin(), server.Origin());
    std::atomic<int> found{0};
    std::vector<std::thread> probes;
    for (int i = 0; i < 8; ++i) {
        probes.emplace_back([&, i] {
            std::string code, name, region;
            if (LookupCountryJsonServiceB("10.2.0." + std::to_string(i), code, name, region) == 1 &&
                FindCountryIndex(code.c_str()) == 13) {
                ++found;
            }
        });
    }
    for (auto& t : probes) t.join();
    EXPECT_EQ(found.load(), 8);
}

}  // namespace
