#include "proxy/ssr_subscriptions.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "foundation/ini.h"
#include "foundation/text.h"
#include "platform/fs.h"
#include "proxy/engine_state.h"
#include "proxy/node_info.h"
#include "support/tempdir.h"

namespace {

using testsupport::ReadTextFile;
using testsupport::TempDir;
using testsupport::WriteTextFile;

// A program folder of its own and an empty list for every test.
class SSRSubscriptionsTest : public testing::Test {
protected:
    void SetUp() override {
        savedDir_ = GetProxyProgramDir();
        SetProxyProgramDir(Utf8ToWide(dir_.path()));
        GetSSRSubscriptions().clear();
        path_ = dir_ / "config/ssrsubscriptions.ini";
    }
    void TearDown() override {
        GetSSRSubscriptions().clear();
        SetProxyProgramDir(savedDir_);
    }

    static std::string Entry(int n, const std::string& url, const std::string& updated = "0") {
        const std::string i = std::to_string(n);
        return "groupname" + i + "=G" + i + "\nurl" + i + "=" + url + "\nrecently_updated" + i + "=" + updated +
               "\nfrequency" + i + "=2\n";
    }

    std::optional<std::string> FileValue(const std::string& key) const {
        IniDocument doc;
        EXPECT_TRUE(doc.Load(path_));
        return doc.Get("basic", key);
    }

    TempDir dir_;
    std::string path_;
    std::wstring savedDir_;
};

TEST_F(SSRSubscriptionsTest, PathIsInConfigFolder) {
    EXPECT_EQ(WideToUtf8(GetSSRSubscriptionsPath()), path_);
    SetProxyProgramDir(Utf8ToWide(dir_.path() + "/"));
    EXPECT_EQ(WideToUtf8(GetSSRSubscriptionsPath()), path_);
}

TEST_F(SSRSubscriptionsTest, MissingFileGivesEmptyList) {
    LoadSSRSubscriptions();
    EXPECT_TRUE(GetSSRSubscriptions().empty());
}

TEST_F(SSRSubscriptionsTest, GapEndsTheListAndSaveRenumbers) {
    WriteTextFile(path_, "[basic]\n" + Entry(1, "http://a/1") + Entry(2, "http://a/2") + Entry(4, "http://a/4"));
    LoadSSRSubscriptions();
    ASSERT_EQ(GetSSRSubscriptions().size(), 2u);
    EXPECT_EQ(GetSSRSubscriptions()[0].url, L"http://a/1");
    EXPECT_EQ(GetSSRSubscriptions()[1].url, L"http://a/2");
    EXPECT_EQ(GetSSRSubscriptions()[1].frequency, 2);

    ASSERT_TRUE(SaveSSRSubscriptions());
    EXPECT_EQ(FileValue("url1"), "http://a/1");
    EXPECT_EQ(FileValue("url2"), "http://a/2");
    EXPECT_FALSE(FileValue("url3").has_value());
    EXPECT_FALSE(FileValue("url4").has_value());
}

TEST_F(SSRSubscriptionsTest, EachOfTheThreeKeysIsRequired) {
    for (const char* missing : {"groupname", "url", "recently_updated"}) {
        SCOPED_TRACE(missing);
        GetSSRSubscriptions().clear();
        IniDocument doc;
        doc.Parse("[basic]\n" + Entry(1, "http://a/1") + Entry(2, "http://a/2"));
        ASSERT_TRUE(doc.DeleteKey("basic", std::string(missing) + "2"));
        ASSERT_TRUE(platform::MakeDirs(dir_ / "config"));
        ASSERT_TRUE(doc.Save(path_));
        LoadSSRSubscriptions();
        EXPECT_EQ(GetSSRSubscriptions().size(), 1u);
    }
}

TEST_F(SSRSubscriptionsTest, SameUrlInOtherCaseLoadsOnce) {
    WriteTextFile(path_, "[basic]\n" + Entry(1, "http://Sub.example/list") + Entry(2, "HTTP://SUB.EXAMPLE/LIST") +
                             Entry(3, "http://other/"));
    LoadSSRSubscriptions();
    ASSERT_EQ(GetSSRSubscriptions().size(), 2u);
    EXPECT_EQ(GetSSRSubscriptions()[0].url, L"http://Sub.example/list");
    EXPECT_EQ(GetSSRSubscriptions()[0].groupName, L"G1");
    EXPECT_TRUE(HasSSRSubscription(L"http://sub.example/LIST"));
}

TEST_F(SSRSubscriptionsTest, NumbersReadAsUnsigned32Bit) {
    const struct {
        const char* text;
        int64_t expected;
    } cases[] = {
        {"4294967295", 4294967295LL},
        {"1700000000", 1700000000},
        {"", 0},
        {"  42abc", 42},
        {"99999999999", 4294967295LL},
        {"abc", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        GetSSRSubscriptions().clear();
        WriteTextFile(path_, "[basic]\n" + Entry(1, "http://n/", c.text));
        LoadSSRSubscriptions();
        ASSERT_EQ(GetSSRSubscriptions().size(), 1u);
        EXPECT_EQ(GetSSRSubscriptions()[0].recentlyUpdated, c.expected);
    }

    // Written as the low 32 bits, so a 32-bit value survives a round trip.
    GetSSRSubscriptions()[0].recentlyUpdated = 4000000000LL;
    ASSERT_TRUE(SaveSSRSubscriptions());
    EXPECT_EQ(FileValue("recently_updated1"), "4000000000");
    GetSSRSubscriptions().clear();
    LoadSSRSubscriptions();
    ASSERT_EQ(GetSSRSubscriptions().size(), 1u);
    EXPECT_EQ(GetSSRSubscriptions()[0].recentlyUpdated, 4000000000LL);

    GetSSRSubscriptions()[0].recentlyUpdated = (1LL << 32) + 5;
    ASSERT_TRUE(SaveSSRSubscriptions());
    EXPECT_EQ(FileValue("recently_updated1"), "5");
}

TEST_F(SSRSubscriptionsTest, AddWithNodeRoundTripsEveryField) {
    NodeParams p;
    p.type = kNodeTypeShadowsocks;
    p.host = "srv.example";
    p.port = 443;
    p.username = "user";
    p.password = "p\u00e4ss = word";
    p.method = "chacha20-ietf";
    p.protocol = "auth_aes128_md5";
    p.obfs = "tls1.2_ticket_auth";
    p.obfsParam = "cdn.example";
    p.protocolParam = "32";
    const CNodeInfo node(p);

    AddSSRSubscription(L"https://sub.example/\u65e5\u672c", 3, L"obfs=\u00e9", &node);
    AddSSRSubscription(L"https://plain.example/", 0, L"", nullptr);
    AddSSRSubscription(L"HTTPS://PLAIN.EXAMPLE/", 1, L"x", nullptr);  // already there
    ASSERT_EQ(GetSSRSubscriptions().size(), 2u);
    EXPECT_EQ(GetSSRSubscriptions()[1].frequency, 0);

    struct stat st {};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    GetSSRSubscriptions().clear();
    LoadSSRSubscriptions();
    ASSERT_EQ(GetSSRSubscriptions().size(), 2u);
    const SSRSubscription& s = GetSSRSubscriptions()[0];
    EXPECT_EQ(s.url, L"https://sub.example/\u65e5\u672c");
    EXPECT_EQ(s.frequency, 3);
    EXPECT_EQ(s.defaultParamsOfObfs, L"obfs=\u00e9");
    EXPECT_EQ(s.proxyType, kNodeTypeShadowsocks);
    EXPECT_EQ(s.server, "srv.example");
    EXPECT_EQ(s.serverPort, 443);
    EXPECT_EQ(s.username, "user");
    EXPECT_EQ(s.password, "p\u00e4ss = word");
    EXPECT_EQ(s.method, "chacha20-ietf");
    EXPECT_EQ(s.protocol, "auth_aes128_md5");
    EXPECT_EQ(s.obfs, "tls1.2_ticket_auth");
    EXPECT_EQ(s.obfsParam, "cdn.example");
    EXPECT_EQ(s.protocolParam, "32");
    const SSRSubscription& plain = GetSSRSubscriptions()[1];
    EXPECT_EQ(plain.proxyType, 5);
    EXPECT_EQ(plain.serverPort, 0);
    EXPECT_TRUE(plain.server.empty());
}

TEST_F(SSRSubscriptionsTest, UpdateAndRemove) {
    AddSSRSubscription(L"http://a/", 1, L"", nullptr);
    AddSSRSubscription(L"http://b/", 1, L"", nullptr);
    EXPECT_FALSE(UpdateSSRSubscription(L"", 2, L"", nullptr));
    EXPECT_FALSE(UpdateSSRSubscription(L"http://c/", 2, L"", nullptr));

    CNodeInfo node;
    node.SetType(kNodeTypeSocks5);
    node.SetHost("10.0.0.5");
    node.SetPort(1080);
    EXPECT_TRUE(UpdateSSRSubscription(L"HTTP://B/", 0, L"p=1", &node));
    EXPECT_EQ(FileValue("frequency2"), "0");
    EXPECT_EQ(FileValue("default_params_of_obfs2"), "p=1");
    EXPECT_EQ(FileValue("p_server2"), "10.0.0.5");
    EXPECT_EQ(FileValue("p_server_port2"), "1080");
    EXPECT_EQ(FileValue("p_type2"), "5");

    EXPECT_FALSE(RemoveSSRSubscription(L"http://c/"));
    EXPECT_TRUE(RemoveSSRSubscription(L"http://A/"));
    ASSERT_EQ(GetSSRSubscriptions().size(), 1u);
    EXPECT_EQ(FileValue("url1"), "http://b/");
    EXPECT_FALSE(FileValue("url2").has_value());

    // Removing the last one leaves no file.
    EXPECT_TRUE(RemoveSSRSubscription(L"http://b/"));
    EXPECT_FALSE(platform::FileExists(path_));
}

TEST_F(SSRSubscriptionsTest, EmptyListLeavesNoFile) {
    WriteTextFile(path_, "[basic]\n" + Entry(1, "http://a/"));
    ASSERT_TRUE(SaveSSRSubscriptions());
    EXPECT_FALSE(platform::FileExists(path_));
    EXPECT_TRUE(SaveSSRSubscriptions());
}

TEST_F(SSRSubscriptionsTest, ExistingFileIsMadePrivate) {
    WriteTextFile(path_, "[basic]\n" + Entry(1, "http://a/"));
    ASSERT_EQ(chmod(path_.c_str(), 0644), 0);
    LoadSSRSubscriptions();
    ASSERT_TRUE(SaveSSRSubscriptions());
    struct stat st {};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(ReadTextFile(path_).find("url1=http://a/"), std::string::npos);
}

TEST_F(SSRSubscriptionsTest, FailedWriteIsReported) {
    AddSSRSubscription(L"http://a/", 1, L"", nullptr);
    {
        SCOPED_TRACE("a folder where the file should be");
        ASSERT_TRUE(platform::RemoveFile(path_));
        ASSERT_TRUE(platform::MakeDirs(path_));
        EXPECT_FALSE(SaveSSRSubscriptions());
    }
    {
        SCOPED_TRACE("config is a file");
        TempDir other;
        WriteTextFile(other / "config", "not a folder");
        SetProxyProgramDir(Utf8ToWide(other.path()));
        EXPECT_FALSE(SaveSSRSubscriptions());
    }
}

}  // namespace
