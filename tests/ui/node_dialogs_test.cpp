// The node dialogs against the real node store, route table, share-link parser and country
// lookup (a loopback JSON server); message boxes are recorded.
#include "ui/node_dialogs.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <QApplication>
#include <QComboBox>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>
#include <QUrl>

#include <atomic>
#include <climits>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

#include "account/country.h"
#include "dialog_fixture.h"
#include "platform/unique_fd.h"
#include "proxy/cipher_registry.h"
#include "support/deadline.h"
#include "support/dns_test_server.h"
#include "support/https_fixture.h"
#include "support/loopback_name_server.h"
#include "support/netns.h"
#include "ui/dialog_lookup.h"
#include "ui/group_combo.h"
#include "ui/picture_ex.h"
#include "ui/skin_controls.h"
#include "ui_wait.h"

using uitest::DialogTest;
using uitest::WaitUntil;

namespace {

constexpr int kJapan = 14;

TEST(NodeTypeCombo, MappingBothWays) {
    const struct {
        int index;
        int type;
    } toType[] = {{0, 3}, {1, 4}, {2, 5}, {3, 6}, {4, 5}, {-1, 5}};
    for (const auto& c : toType) EXPECT_EQ(ComboIndexToNodeType(c.index), c.type) << c.index;
    const struct {
        int type;
        int index;
    } toIndex[] = {{3, 0}, {4, 1}, {5, 2}, {6, 3}, {0, 2}, {7, 2}};
    for (const auto& c : toIndex) EXPECT_EQ(NodeTypeToComboIndex(c.type), c.index) << c.type;
}

class NodeDialogTest : public DialogTest {
protected:
    // The route table as saved to disk.
    std::string RouteFile() const {
        std::ifstream in(appDir_ / "config/additionalroute.ini");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
};

struct SocksInput {
    const char* name;
    int typeIndex = 2;
    const char* server = "203.0.113.5";
    const char* port = "1080";
    const char* route = "";
    const char* group = "";
    const char* box = nullptr;  // the refusal, or null when the node is saved
};

TEST_F(NodeDialogTest, SocksFormRefusalsAndSaves) {
    // Another node's group is offered, a node without one counts as "Default Group".
    NodeParams other;
    other.host = "192.0.2.1";
    other.port = 1;
    other.group = "Work";
    ASSERT_NE(Store()->AddNodeFromRecord(kNodeSourceLocal, other), nullptr);
    other.group.clear();
    ASSERT_NE(Store()->AddNodeFromRecord(kNodeSourceLocal, other), nullptr);

    SocksInput cases[] = {
        {"port 0"},
        {"port above the range"},
        {"not a number"},
        {"HTTP offered, then refused"},
        {"no type"},
        {"blank server"},
        {"route of three numbers"},
        {"route with a colon"},
        {"good, empty group"},
        {"good, SOCKS 4 in a group with a route"},
        {"route with a leading zero"},
    };
    cases[0].port = "0";
    cases[0].box = "Port must be in 0-65535.";
    cases[1].port = "70000";
    cases[1].box = "Please enter an integer between 0 and 65535.";
    cases[2].port = "10x";
    cases[2].box = "Please enter an integer.";
    cases[3].typeIndex = 0;
    cases[3].box = "HTTP protocol is not supported yet.";
    cases[4].typeIndex = -1;
    cases[4].box = "Select a proxy type please.";
    cases[5].server = "   ";
    cases[5].box = "Input server IP please.";
    cases[6].route = "10.1.2";
    cases[6].box = "An invalid IP was entered in the additional route form";
    cases[7].route = "10.1.2.3:80";
    cases[7].box = "An invalid IP was entered in the additional route form";
    cases[8].server = "  203.0.113.5 ";
    cases[9].typeIndex = 1;
    cases[9].group = "  Work ";
    cases[9].route = " 198.51.100.7 ";
    // An address literal (inet_aton reads it as octal) the route manager never routes.
    cases[10].route = "010.1.1.1";
    cases[10].box = "An invalid IP was entered in the additional route form";

    for (const SocksInput& c : cases) {
        SCOPED_TRACE(c.name);
        boxes_.Clear();
        const int before = Store()->GetNodeCount();
        CDialogAddNewSOCKSProxy dialog(0);
        dialog.InitDialog();
        ASSERT_EQ(dialog.groupCombo()->count(), 2);
        EXPECT_EQ(dialog.groupCombo()->itemText(0), "Default Group");
        EXPECT_EQ(dialog.groupCombo()->itemText(1), "Work");
        EXPECT_EQ(dialog.typeCombo()->currentIndex(), 2);
        EXPECT_EQ(dialog.activateCheck()->text(), "Add and activate it");
        dialog.typeCombo()->setCurrentIndex(c.typeIndex);
        dialog.serverEdit()->setText(c.server);
        dialog.portEdit()->setText(c.port);
        dialog.usernameEdit()->setText("user");
        dialog.passwordEdit()->setText("secret");
        dialog.remarksEdit()->setText("office");
        dialog.countryCombo()->setCurrentIndex(kJapan);
        dialog.routeEdit()->setText(c.route);
        dialog.groupCombo()->setEditText(c.group);
        dialog.OnOK();
        if (c.box != nullptr) {
            EXPECT_EQ(boxes_.Texts(), std::vector<std::string>{c.box});
            EXPECT_NE(dialog.result(), QDialog::Accepted);
            EXPECT_EQ(Store()->GetNodeCount(), before);
            // The entered values stay.
            EXPECT_EQ(dialog.serverEdit()->text(), c.server);
            continue;
        }
        EXPECT_TRUE(boxes_.Texts().empty());
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
        CNodeInfo* node = Store()->FindNode(dialog.ResultNodeId());
        ASSERT_NE(node, nullptr);
        const NodeFields f = node->GetFields();
        EXPECT_EQ(f.type, c.typeIndex == 1 ? kNodeTypeSocks4 : kNodeTypeSocks5);
        EXPECT_EQ(f.host, "203.0.113.5");
        EXPECT_EQ(f.port, 1080);
        EXPECT_EQ(f.username, "user");
        EXPECT_EQ(f.password, "secret");
        EXPECT_EQ(f.remarks, "office");
        EXPECT_EQ(f.countryIndex, kJapan);
        EXPECT_EQ(f.status, 1);
        EXPECT_EQ(f.group, c.typeIndex == 1 ? "Work" : "Default Group");
        EXPECT_EQ(f.additionalRoute, TrimA(c.route, " "));
        if (*c.route != '\0') {
            EXPECT_TRUE(CAdditionalRouteMgr::GetInstance()->HasRoute(L"198.51.100.7"));
            EXPECT_EQ(CAdditionalRouteMgr::GetInstance()->GetRoutes().at(L"198.51.100.7"), kAdditionalRouteDirect);
            EXPECT_NE(RouteFile().find("198.51.100.7"), std::string::npos) << RouteFile();
        }
    }
}

TEST_F(NodeDialogTest, ShadowsocksFormRefusalsAndSave) {
    const struct {
        const char* name;
        const char* server;
        const char* port;
        const char* password;
        const char* box;
    } cases[] = {
        {"blank server", " ", "8388", "pw", "Input server IP please."},
        {"port 0", "203.0.113.6", "0", "pw", "Port must be in 0-65535."},
        {"port above the range", "203.0.113.6", "65536", "pw", "Please enter an integer between 0 and 65535."},
        {"empty password", "203.0.113.6", "8388", "", "Input SS server password please."},
        {"good", "203.0.113.6", "8388", "pw", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boxes_.Clear();
        CDialogAddNewSSRProxy dialog(0);
        dialog.InitDialog();
        // Add mode: the first entry of each list, the parameter edits following them.
        EXPECT_EQ(dialog.cipherCombo()->currentIndex(), 0);
        EXPECT_EQ(dialog.protocolCombo()->currentIndex(), 0);
        EXPECT_EQ(dialog.obfsCombo()->currentIndex(), 0);
        dialog.serverEdit()->setText(c.server);
        dialog.portEdit()->setText(c.port);
        dialog.passwordEdit()->setText(c.password);
        dialog.cipherCombo()->setCurrentIndex(IndexOfCipher("chacha20-ietf-poly1305"));
        dialog.protocolCombo()->setCurrentIndex(IndexOfProtocol("auth_aes128_md5"));
        dialog.protocolParamEdit()->setText("3:abc");
        dialog.obfsCombo()->setCurrentIndex(IndexOfObfs("http_simple"));
        dialog.obfsParamEdit()->setText("cdn.test");
        dialog.OnOK();
        if (c.box != nullptr) {
            EXPECT_EQ(boxes_.Texts(), std::vector<std::string>{c.box});
            EXPECT_EQ(Store()->GetNodeCount(), 0);
            continue;
        }
        EXPECT_TRUE(boxes_.Texts().empty());
        CNodeInfo* node = Store()->FindNode(dialog.ResultNodeId());
        ASSERT_NE(node, nullptr);
        const NodeFields f = node->GetFields();
        EXPECT_EQ(f.type, kNodeTypeShadowsocks);
        EXPECT_EQ(f.method, "chacha20-ietf-poly1305");
        EXPECT_EQ(f.protocol, "auth_aes128_md5");
        EXPECT_EQ(f.protocolParam, "3:abc");
        EXPECT_EQ(f.obfs, "http_simple");
        EXPECT_EQ(f.obfsParam, "cdn.test");
        EXPECT_EQ(f.group, "Default Group");
        EXPECT_EQ(f.countryIndex, -1);
    }
}

TEST_F(NodeDialogTest, ParameterEditsFollowTheirCombos) {
    CDialogAddNewSSRProxy dialog(0);
    dialog.InitDialog();
    std::vector<std::pair<std::string, int>> protocols;
    GetProtocolNames(protocols);
    for (size_t i = 0; i < protocols.size(); ++i) {
        dialog.protocolCombo()->setCurrentIndex(static_cast<int>(i));
        emit dialog.protocolCombo()->activated(static_cast<int>(i));
        EXPECT_EQ(dialog.protocolParamEdit()->isEnabled(), protocols[i].second != 0) << protocols[i].first;
    }
    std::vector<std::pair<std::string, int>> obfs;
    GetObfsNames(obfs);
    for (size_t i = 0; i < obfs.size(); ++i) {
        dialog.obfsCombo()->setCurrentIndex(static_cast<int>(i));
        emit dialog.obfsCombo()->activated(static_cast<int>(i));
        EXPECT_EQ(dialog.obfsParamEdit()->isEnabled(), obfs[i].second != 0) << obfs[i].first;
    }
}

TEST_F(NodeDialogTest, RemarksStopAtTwentyCharactersAndPasswordShows) {
    CDialogAddNewSOCKSProxy dialog(0);
    dialog.InitDialog();
    dialog.show();
    QLineEdit* remarks = dialog.remarksEdit();
    remarks->setFocus();
    for (int i = 0; i < 21; ++i) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
        QApplication::sendEvent(remarks, &press);
    }
    EXPECT_EQ(remarks->text(), QString(20, QLatin1Char('a')));

    EXPECT_EQ(dialog.passwordEdit()->echoMode(), QLineEdit::Password);
    dialog.showPasswordCheck()->setChecked(true);
    EXPECT_EQ(dialog.passwordEdit()->echoMode(), QLineEdit::Normal);
    dialog.showPasswordCheck()->setChecked(false);
    EXPECT_EQ(dialog.passwordEdit()->echoMode(), QLineEdit::Password);
}

TEST_F(NodeDialogTest, EditModeLoadsTheNodeAndUpdatesIt) {
    NodeParams p;
    p.type = kNodeTypeShadowsocks;
    p.host = "203.0.113.9";
    p.port = 8443;
    p.password = "pw";
    p.method = "aes-256-cfb";
    p.protocol = "auth_sha1_v4";
    p.protocolParam = "pp";
    p.obfs = "tls1.2_ticket_auth";
    p.obfsParam = "op";
    p.remarks = "tokyo";
    p.countryIndex = kJapan;
    p.additionalRoute = "198.51.100.1";
    CNodeInfo* node = Store()->AddNodeFromRecord(kNodeSourceLocal, p);
    ASSERT_NE(node, nullptr);
    node->latency = 50;

    CDialogAddNewSSRProxy dialog(1);
    dialog.SetEditNode(node);
    dialog.InitDialog();
    EXPECT_EQ(dialog.activateCheck()->text(), "Edit and activate it");
    EXPECT_EQ(dialog.serverEdit()->text(), "203.0.113.9");
    EXPECT_EQ(dialog.portEdit()->text(), "8443");
    EXPECT_EQ(dialog.passwordEdit()->text(), "pw");
    EXPECT_EQ(dialog.remarksEdit()->text(), "tokyo");
    EXPECT_EQ(dialog.cipherCombo()->currentText(), "aes-256-cfb");
    EXPECT_EQ(dialog.protocolCombo()->currentText(), "auth_sha1_v4");
    EXPECT_EQ(dialog.obfsCombo()->currentText(), "tls1.2_ticket_auth");
    EXPECT_EQ(dialog.protocolParamEdit()->text(), "pp");
    EXPECT_EQ(dialog.obfsParamEdit()->text(), "op");
    EXPECT_EQ(dialog.countryCombo()->currentIndex(), kJapan);
    EXPECT_EQ(dialog.routeEdit()->text(), "198.51.100.1");
    EXPECT_EQ(dialog.groupCombo()->currentText(), "Default Group");

    dialog.portEdit()->setText("9443");
    dialog.OnOK();
    EXPECT_TRUE(boxes_.Texts().empty());
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(dialog.ResultNodeId(), node->GetId());
    EXPECT_EQ(Store()->GetNodeCount(), 1);
    EXPECT_EQ(node->GetPort(), 9443);
    EXPECT_EQ(node->GetMethod(), "aes-256-cfb");
    EXPECT_EQ(node->latency.load(), 0u);

    // A SOCKS node in the SOCKS dialog: type through the mapping, the user name.
    NodeParams s;
    s.type = kNodeTypeSocks4;
    s.host = "192.0.2.4";
    s.port = 1080;
    s.username = "u4";
    s.group = "Lab";
    CNodeInfo* socks = Store()->AddNodeFromRecord(kNodeSourceLocal, s);
    CDialogAddNewSOCKSProxy socksDialog(1);
    socksDialog.SetEditNode(socks);
    socksDialog.InitDialog();
    EXPECT_EQ(socksDialog.typeCombo()->currentIndex(), 1);
    EXPECT_EQ(socksDialog.usernameEdit()->text(), "u4");
    EXPECT_TRUE(socksDialog.usernameEdit()->isEnabled());
    EXPECT_EQ(socksDialog.groupCombo()->currentText(), "Lab");

    // Edit mode without a node adds.
    CDialogAddNewSOCKSProxy orphan(1);
    orphan.InitDialog();
    EXPECT_EQ(orphan.EditMode(), 0);
    EXPECT_EQ(orphan.activateCheck()->text(), "Add and activate it");
}

// A provider names its nodes as it likes: opening one and pressing Save keeps its whole name, in
// both dialogs; typing into the field still never makes it longer than it was given.
TEST_F(NodeDialogTest, EditAndSaveKeepsALongProviderNameWhole) {
    // 60 characters, some of them outside Latin-1.
    const std::string name = "Hong Kong 香港 Premium BGP Route 07 (IPLC) - x1.5 traffic rate";
    ASSERT_EQ(QString::fromStdString(name).size(), 60);
    for (const bool ssDialog : {false, true}) {
        SCOPED_TRACE(ssDialog ? "Shadowsocks dialog" : "SOCKS dialog");
        CNodeMgr::ReleaseInstance();
        NodeParams p;
        p.type = ssDialog ? kNodeTypeShadowsocks : kNodeTypeSocks5;
        p.host = "203.0.113.70";
        p.port = 8388;
        p.password = "pw";
        if (ssDialog) {
            p.method = "aes-256-cfb";
            p.protocol = "origin";
            p.obfs = "plain";
        }
        p.remarks = name;
        p.group = "Provider";
        CNodeInfo* node = Store()->AddNodeFromRecord(kNodeSourceProvider, p);
        ASSERT_NE(node, nullptr);
        std::unique_ptr<CNodeDialogBase> dialog;
        if (ssDialog) dialog = std::make_unique<CDialogAddNewSSRProxy>(1);
        else dialog = std::make_unique<CDialogAddNewSOCKSProxy>(1);
        dialog->SetEditNode(node);
        dialog->show();
        EXPECT_EQ(dialog->remarksEdit()->text().toStdString(), name);

        QLineEdit* remarks = dialog->remarksEdit();
        remarks->setFocus();
        remarks->end(false);
        QTest::keyClicks(remarks, "zz");
        EXPECT_EQ(remarks->text().toStdString(), name);

        QTest::mouseClick(dialog->saveButton(), Qt::LeftButton);
        EXPECT_TRUE(boxes_.Texts().empty());
        EXPECT_EQ(dialog->result(), QDialog::Accepted);
        EXPECT_EQ(node->GetRemarks(), name);
    }

    // A link's name is not typed either.
    // ss://chacha20-ietf-poly1305:pw@198.51.100.30:8388#<the name, percent-escaped>
    const QString fragment = QString::fromUtf8(QUrl::toPercentEncoding(QString::fromStdString(name)));
    CDialogAddNewSSRProxy linked(0);
    linked.show();
    linked.ShowLinkBar();
    linked.linkBar()->linkEdit()->setText("ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpwd0AxOTguNTEuMTAwLjMwOjgzODg=#" +
                                          fragment);
    linked.linkBar()->OnOK();
    EXPECT_TRUE(boxes_.Texts().empty());
    EXPECT_EQ(linked.remarksEdit()->text().toStdString(), name);
    ASSERT_TRUE(WaitUntil([&] { return linked.GeoIdle(); }, 15000));
}

// A node whose cipher, protocol or obfs the lists lack shows no selection there; saving it so
// would store an empty name.  The dialog asks for one instead and the node keeps its own.
TEST_F(NodeDialogTest, EditOfANodeWithANameTheListsLackAsksForOne) {
    const struct {
        const char* name;
        void (*set)(CNodeInfo&);
        QComboBox* (CDialogAddNewSSRProxy::*combo)() const;
        const char* box;
        std::string (CNodeInfo::*get)() const;
        const char* kept;
    } cases[] = {
        {"cipher", [](CNodeInfo& n) { n.SetMethod("aes-256-cfb8"); }, &CDialogAddNewSSRProxy::cipherCombo,
         "Select an encryption method please.", &CNodeInfo::GetMethod, "aes-256-cfb8"},
        {"protocol", [](CNodeInfo& n) { n.SetProtocol("auth_chain_z"); }, &CDialogAddNewSSRProxy::protocolCombo,
         "Select a protocol please.", &CNodeInfo::GetProtocol, "auth_chain_z"},
        {"obfs", [](CNodeInfo& n) { n.SetObfs(""); }, &CDialogAddNewSSRProxy::obfsCombo, "Select an obfs please.",
         &CNodeInfo::GetObfs, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boxes_.Clear();
        NodeParams p;
        p.type = kNodeTypeShadowsocks;
        p.host = "203.0.113.9";
        p.port = 8443;
        p.password = "pw";
        p.method = "aes-256-cfb";
        CNodeInfo* node = Store()->AddNodeFromRecord(kNodeSourceLocal, p);
        ASSERT_NE(node, nullptr);
        c.set(*node);

        CDialogAddNewSSRProxy dialog(1);
        dialog.SetEditNode(node);
        dialog.InitDialog();
        EXPECT_EQ((dialog.*c.combo)()->currentIndex(), -1);
        dialog.OnOK();
        EXPECT_EQ(boxes_.Texts(), std::vector<std::string>{c.box});
        EXPECT_NE(dialog.result(), QDialog::Accepted);
        EXPECT_EQ(((*node).*c.get)(), c.kept);

        // Once one is chosen, it is saved.
        (dialog.*c.combo)()->setCurrentIndex(1);
        boxes_.Clear();
        dialog.OnOK();
        EXPECT_TRUE(boxes_.Texts().empty());
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
        EXPECT_EQ(((*node).*c.get)(), (dialog.*c.combo)()->itemText(1).toStdString());
    }
}

TEST_F(NodeDialogTest, RefusedByTheStoreStillEndsWithOk) {
    Store()->SetNextIdForTest(INT_MAX);
    NodeParams filler;
    filler.host = "192.0.2.1";
    filler.port = 1;
    Store()->AddNodeFromRecord(kNodeSourceLocal, filler);  // takes the last id
    CDialogAddNewSOCKSProxy dialog(0);
    dialog.InitDialog();
    dialog.serverEdit()->setText("203.0.113.5");
    dialog.portEdit()->setText("1080");
    dialog.OnOK();
    EXPECT_TRUE(boxes_.Texts().empty());
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(dialog.ResultNodeId(), -1);
}

// ---- Additional route names, through a resolver the test runs ----

TEST_F(NodeDialogTest, RouteNamesAreResolvedAndBecomeOneDirectRoute) {
    REQUIRE_NETNS();
    // In a child of its own with /etc/resolv.conf pointing at the test's resolver.
    const int rc = testsupport::RunWithEtcOverlay(true, [&](const std::string&) {
        testsupport::UseLoopbackNameServer("timeout:1 attempts:1");
        testsupport::DnsTestServer table;
        table.AddA("route.test", "10.20.30.40");
        testsupport::Port53Server resolver(table);
        if (!resolver.Start()) return 10;
        NodeForm form;
        form.type = kNodeTypeSocks5;
        form.server = "203.0.113.5";
        form.port = 1080;
        form.additionalRoute = " route.test ";
        for (int round = 0; round < 2; ++round) {
            const NodeSaveResult saved = SaveNodeForm(form, -1);
            if (saved.message != nullptr || saved.nodeId < 0) return 11;
            if (CNodeMgr::GetInstance()->FindNode(saved.nodeId)->GetAdditionalRoute() != "10.20.30.40") return 12;
        }
        const auto routes = CAdditionalRouteMgr::GetInstance()->GetRoutes();
        if (routes.size() != 1 || routes.count(L"10.20.30.40") != 1) return 13;
        if (routes.at(L"10.20.30.40") != kAdditionalRouteDirect) return 14;
        form.additionalRoute = "unknown.test";
        const NodeSaveResult refused = SaveNodeForm(form, -1);
        if (refused.message == nullptr ||
            std::string(refused.message) != "Unable to resolve the additional route domain name you entered")
            return 15;
        if (CNodeMgr::GetInstance()->GetNodeCount() != 2) return 16;
        return 0;
    });
    if (rc == testsupport::kNoOverlay) GTEST_SKIP() << "no overlay for /etc";
    EXPECT_EQ(rc, 0);
}

// A node dialog of either kind with a form that passes its checks and the route given.
std::unique_ptr<CNodeDialogBase> FilledDialog(bool shadowsocks, const char* route) {
    std::unique_ptr<CNodeDialogBase> dialog;
    if (shadowsocks) {
        dialog = std::make_unique<CDialogAddNewSSRProxy>(0);
    } else {
        dialog = std::make_unique<CDialogAddNewSOCKSProxy>(0);
    }
    dialog->InitDialog();
    dialog->serverEdit()->setText("203.0.113.5");
    dialog->portEdit()->setText("1080");
    dialog->passwordEdit()->setText("secret");
    dialog->routeEdit()->setText(route);
    return dialog;
}

// The controls of the dialog that take input, by whether they are enabled.
std::vector<bool> EnabledControls(const QWidget& dialog) {
    std::vector<bool> enabled;
    for (const QWidget* control : dialog.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
        if (control->focusPolicy() != Qt::NoFocus) enabled.push_back(control->isEnabled());
    return enabled;
}

// Save with a route name: the name is looked up on a thread of the dialog's, the form held with
// "Wait..." shown meanwhile; the answer decides as the save always did: an address saves the
// node with it and makes it a Direct route, no address gives the message (on the window thread)
// and hands the form back as it was.
TEST_F(NodeDialogTest, SaveLooksTheRouteNameUpOffTheWindowThread) {
    REQUIRE_NETNS();
    uitest::GuiThreadBoxes guiBoxes(boxes_);
    SetMessageBoxHandler(&guiBoxes);
    const struct {
        const char* name;
        const char* route;
        const char* box;
    } cases[] = {
        {"a name that resolves", " route.test ", nullptr},
        {"a name that does not", "unknown.test", "Unable to resolve the additional route domain name you entered"},
    };
    // Each failure is numbered 10 * (round + 1) + check.
    testsupport::DnsTestServer table;
    table.AddA("route.test", "10.20.30.40");
    const int rc = testsupport::RunWithEtcOverlay(true, [&](const std::string&) {
        return testsupport::WithLoopbackNameServer(table, {}, "timeout:1 attempts:1", [&](testsupport::Port53Server&) {
            int number = 0;
            for (const auto& c : cases) {
                for (bool shadowsocks : {false, true}) {
                    number += 10;
                    boxes_.Clear();
                    DnsCacheClear();
                    const int nodes = Store()->GetNodeCount();
                    std::unique_ptr<CNodeDialogBase> dialog = FilledDialog(shadowsocks, c.route);
                    const std::vector<bool> before = EnabledControls(*dialog);
                    dialog->saveButton()->click();
                    if (!dialog->LookingUpRoute() || dialog->waitText()->isHidden()) return number + 1;
                    for (bool enabled : EnabledControls(*dialog))
                        if (enabled) return number + 2;
                    if (!WaitUntil([&] { return !dialog->LookingUpRoute(); }, 10000)) return number + 3;
                    if (!dialog->waitText()->isHidden()) return number + 4;
                    if (c.box != nullptr) {
                        if (boxes_.Texts() != std::vector<std::string>{c.box}) return number + 5;
                        if (dialog->result() == QDialog::Accepted || Store()->GetNodeCount() != nodes)
                            return number + 6;
                        if (EnabledControls(*dialog) != before) return number + 7;
                        continue;
                    }
                    if (!boxes_.Texts().empty() || dialog->result() != QDialog::Accepted) return number + 5;
                    const CNodeInfo* node = Store()->FindNode(dialog->ResultNodeId());
                    if (node == nullptr || node->GetAdditionalRoute() != "10.20.30.40") return number + 6;
                    const auto routes = CAdditionalRouteMgr::GetInstance()->GetRoutes();
                    if (routes.size() != 1 || routes.at(L"10.20.30.40") != kAdditionalRouteDirect) return number + 7;
                }
            }
            if (guiBoxes.offGuiThread != 0) return 98;
            return WaitUntil([] { return DialogLookup::Running() == 0; }) ? 0 : 99;
        });
    });
    SetMessageBoxHandler(&boxes_);
    if (rc == testsupport::kNoOverlay) GTEST_SKIP() << "no overlay for /etc";
    EXPECT_EQ(rc, 0);
}

// The route's name goes to a name server that never answers, with the resolver's own time-outs:
// ending the dialog (as Esc, its close box and the program's exit do) or destroying it calls the
// lookup off within a second, its thread joined, the form handed back, nothing saved or cached.
// In a child whose /etc and network are its own, so the dialogs stay unshown.
TEST_F(NodeDialogTest, EndingTheDialogDuringAStalledRouteLookupTakesUnderASecond) {
    REQUIRE_NETNS();
    const struct {
        const char* name;
        bool destroyed;
    } ways[] = {{"ended", false}, {"destroyed", true}};
    for (const auto& way : ways) {
        for (bool shadowsocks : {false, true}) {
            SCOPED_TRACE(std::string(way.name) + (shadowsocks ? ", Shadowsocks dialog" : ", SOCKS dialog"));
            testsupport::DnsTestServer table;
            const int rc = testsupport::RunWithEtcOverlay(true, [&](const std::string&) {
                return testsupport::WithLoopbackNameServer(
                    table, {"silent-route.test"}, "", [&](testsupport::Port53Server& names) {
                        std::unique_ptr<CNodeDialogBase> dialog = FilledDialog(shadowsocks, "silent-route.test");
                        const std::vector<bool> before = EnabledControls(*dialog);
                        dialog->saveButton()->click();
                        if (!dialog->LookingUpRoute()) return 1;
                        if (!WaitUntil([&] { return names.SilentQueries() > 0; }, 10000)) return 2;
                        const bool quick = testsupport::ReturnsWithin(1000, [&] {
                            if (way.destroyed) {
                                dialog.reset();
                            } else {
                                dialog->reject();
                            }
                        });
                        if (!quick) return 3;
                        if (DialogLookup::Running() != 0) return 4;
                        if (dialog && (dialog->LookingUpRoute() || !dialog->waitText()->isHidden())) return 5;
                        if (dialog && (dialog->result() == QDialog::Accepted || EnabledControls(*dialog) != before))
                            return 6;
                        QCoreApplication::processEvents();
                        if (Store()->GetNodeCount() != 0 || !CAdditionalRouteMgr::GetInstance()->GetRoutes().empty())
                            return 7;
                        if (!boxes_.Texts().empty()) return 8;
                        return DnsCacheContains("silent-route.test") ? 9 : 0;
                    });
            });
            if (rc == testsupport::kNoOverlay) GTEST_SKIP() << "no overlay for /etc";
            EXPECT_EQ(rc, 0);
        }
    }
}

// ---- Country lookup ----

class GeoLookupTest : public NodeDialogTest {
protected:
    void StartCountryServer(const std::string& route) {
        ASSERT_TRUE(server_.Start(work_.path(), testsupport::Script({route}))) << server_.Log();
        GetSettings()->endpoints.lookup_json_c_origin = Utf8ToWide(server_.Origin());
    }
    static std::string JapanRoute() {
        return testsupport::Route(
            R"("path":"/service/getIpInfo.php","body":"{\"code\":0,\"data\":{\"country_id\":\"JP\"}}")");
    }
    testsupport::TempDir work_;
    testsupport::ScriptedHttpServer server_;
};

TEST_F(GeoLookupTest, CountryOfTheServerIsSelected) {
    StartCountryServer(JapanRoute());
    for (bool ssDialog : {false, true}) {
        SCOPED_TRACE(ssDialog ? "Shadowsocks dialog" : "SOCKS dialog");
        std::unique_ptr<CNodeDialogBase> dialog;
        if (ssDialog) {
            dialog = std::make_unique<CDialogAddNewSSRProxy>(0);
        } else {
            dialog = std::make_unique<CDialogAddNewSOCKSProxy>(0);
        }
        dialog->InitDialog();
        EXPECT_TRUE(dialog->loadingPicture()->isHidden());
        dialog->serverEdit()->setText(" 198.51.100.20 ");
        dialog->GeoLocate();
        EXPECT_FALSE(dialog->GeoIdle());
        EXPECT_FALSE(dialog->loadingPicture()->isHidden());
        // A second lookup while one runs is ignored.
        dialog->GeoLocate();
        ASSERT_TRUE(WaitUntil([&] { return dialog->GeoIdle(); }, 15000));
        EXPECT_TRUE(dialog->loadingPicture()->isHidden());
        EXPECT_EQ(dialog->countryCombo()->currentIndex(), kJapan);
    }
    const auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].form.at("ip"), "198.51.100.20");
    EXPECT_TRUE(boxes_.Texts().empty());
}

TEST_F(GeoLookupTest, WhatStartsALookup) {
    StartCountryServer(JapanRoute());
    const struct {
        const char* name;
        const char* server;
        bool byFocusLoss;
        bool looksUp;
    } cases[] = {
        {"focus leaves a remote address", "198.51.100.21", true, true},
        {"focus leaves a local address", "127.0.0.1", true, false},
        {"focus leaves an empty edit", "  ", true, false},
        {"button with a broken address literal", "1.2.3", false, false},
        {"button with a local address", "127.0.0.1", false, true},
    };
    size_t expected = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CDialogAddNewSOCKSProxy dialog(0);
        dialog.InitDialog();
        dialog.serverEdit()->setText(c.server);
        if (c.byFocusLoss) {
            QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
            QApplication::sendEvent(dialog.serverEdit(), &out);
        } else {
            dialog.GeoLocate();
        }
        EXPECT_EQ(!dialog.GeoIdle(), c.looksUp);
        ASSERT_TRUE(WaitUntil([&] { return dialog.GeoIdle(); }, 15000));
        if (c.looksUp) ++expected;
        EXPECT_EQ(server_.Requests().size(), expected);
    }
}

TEST_F(GeoLookupTest, ClosingDuringALookupDropsItsResult) {
    StartCountryServer(testsupport::Route(R"("stall":true)"));
    const long oldTimeout = SetCountryLookupTimeoutForTest(2000);
    {
        CDialogAddNewSSRProxy dialog(0);
        dialog.InitDialog();
        dialog.serverEdit()->setText("198.51.100.22");
        dialog.GeoLocate();
        ASSERT_TRUE(WaitUntil([&] { return server_.Connections() > 0; }, 10000));
    }
    // Whatever the thread posted went with the dialog.
    QCoreApplication::processEvents();
    SetCountryLookupTimeoutForTest(oldTimeout);
    EXPECT_TRUE(boxes_.Texts().empty());
}

// A lookup that waits for a country service or a name server that never answers, with the real
// time-outs (ten seconds for the service, the resolver's own for the name): the dialog goes within
// a second, its lookup thread joined.  In a child whose /etc and network are its own.
TEST_F(GeoLookupTest, ClosingDuringAStalledLookupTakesUnderASecond) {
    REQUIRE_NETNS();
    const struct {
        const char* name;
        const char* server;
    } cases[] = {
        {"the country service never answers", "198.51.100.22"},
        {"the name server never answers", "silent-server.test"},
    };
    for (const auto& c : cases) {
        for (bool ssDialog : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (ssDialog ? ", Shadowsocks dialog" : ", SOCKS dialog"));
            const int rc = testsupport::RunWithEtcOverlay(true, [&](const std::string& scratch) {
                testsupport::UseLoopbackNameServer();
                testsupport::DnsTestServer table;
                testsupport::Port53Server names(table);
                names.Silence("silent-server.test");
                if (!names.Start()) return 90;
                testsupport::ScriptedHttpServer service;
                if (!service.Start(scratch, testsupport::Script({testsupport::Route(R"("stall":true)")}))) return 91;
                GetSettings()->endpoints.lookup_json_c_origin = Utf8ToWide(service.Origin());
                std::unique_ptr<CNodeDialogBase> dialog;
                if (ssDialog) {
                    dialog = std::make_unique<CDialogAddNewSSRProxy>(0);
                } else {
                    dialog = std::make_unique<CDialogAddNewSOCKSProxy>(0);
                }
                dialog->InitDialog();
                dialog->serverEdit()->setText(c.server);
                dialog->GeoLocate();
                if (!WaitUntil([&] { return names.SilentQueries() > 0 || !service.Requests().empty(); }, 10000))
                    return 1;
                if (dialog->GeoIdle()) return 2;
                if (!testsupport::ReturnsWithin(1000, [&] { dialog.reset(); })) return 3;
                QCoreApplication::processEvents();
                return boxes_.Texts().empty() ? 0 : 4;
            });
            if (rc == testsupport::kNoOverlay) GTEST_SKIP() << "no overlay for /etc";
            EXPECT_EQ(rc, 0);
        }
    }
}

// ---- Link bar ----

TEST_F(NodeDialogTest, LinkBarFillsOnlyTheFormsItFits) {
    // ss://chacha20-ietf-poly1305:pw@198.51.100.30:8388#remark
    const std::string ssLink = " ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpwd0AxOTguNTEuMTAwLjMwOjgzODg=#remark ";
    const std::string socksLink = "qorb://u5::p5@5:198.51.100.31:1085";
    const std::string socks4Link = "qorb://u4::p4@4:198.51.100.32:1084";
    const struct {
        const char* name;
        bool ssDialog;
        std::string link;
        const char* box;  // null: taken
    } cases[] = {
        {"ss link in the Shadowsocks dialog", true, ssLink, nullptr},
        {"SOCKS link in the Shadowsocks dialog", true, socksLink,
         "Can not resolve this link. The link is not of a Shadowsocks node."},
        {"ss link in the SOCKS dialog", false, ssLink,
         "Can not resolve this link. The link is not of a SOCKS 4 or SOCKS 5 node."},
        {"SOCKS 5 link in the SOCKS dialog", false, socksLink, nullptr},
        {"SOCKS 4 link in the SOCKS dialog", false, socks4Link, nullptr},
        {"garbage", true, "ss://", "Can not resolve this link. The link is incomplete or has parts too many."},
        {"port out of range", true, "ss://aes-256-cfb:pw@198.51.100.30:70000",
         "Can not resolve this link. The link's port is not a number from 1 to 65535."},
        // A name the form's lists lack could only be saved empty.
        {"cipher not in the list", true, "ss://aes-256-cfb8:pw@198.51.100.30:8388",
         "Can not resolve this link. The encryption method \"aes-256-cfb8\" is not in the list."},
        {"protocol not in the list", true, "ssr://198.51.100.30:8388:auth_chain_z:none:plain:cHc",
         "Can not resolve this link. The protocol \"auth_chain_z\" is not in the list."},
        {"obfs not in the list", true, "ssr://198.51.100.30:8388:origin:none:simple_obfs:cHc",
         "Can not resolve this link. The obfs \"simple_obfs\" is not in the list."},
        {"blanks", false, "  \n ", "Please enter the proxy link( Support shadowsocks link )."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boxes_.Clear();
        std::unique_ptr<CNodeDialogBase> dialog;
        if (c.ssDialog) {
            dialog = std::make_unique<CDialogAddNewSSRProxy>(0);
        } else {
            dialog = std::make_unique<CDialogAddNewSOCKSProxy>(0);
        }
        dialog->show();
        dialog->ShowLinkBar();
        CDialogAddFromLink* bar = dialog->linkBar();
        ASSERT_TRUE(bar->isVisible());
        bar->linkEdit()->setText(QString::fromStdString(c.link));
        bar->OnOK();
        if (c.box != nullptr) {
            EXPECT_EQ(boxes_.Texts(), std::vector<std::string>{c.box});
            EXPECT_TRUE(bar->isVisible());
            EXPECT_TRUE(dialog->serverEdit()->text().isEmpty());
            continue;
        }
        EXPECT_TRUE(boxes_.Texts().empty());
        EXPECT_FALSE(bar->isVisible());
        if (c.ssDialog) {
            auto* ss = static_cast<CDialogAddNewSSRProxy*>(dialog.get());
            EXPECT_EQ(ss->serverEdit()->text(), "198.51.100.30");
            EXPECT_EQ(ss->portEdit()->text(), "8388");
            EXPECT_EQ(ss->passwordEdit()->text(), "pw");
            EXPECT_EQ(ss->remarksEdit()->text(), "remark");
            EXPECT_EQ(ss->cipherCombo()->currentText(), "chacha20-ietf-poly1305");
        } else {
            auto* socks = static_cast<CDialogAddNewSOCKSProxy*>(dialog.get());
            const bool v4 = c.link == socks4Link;
            EXPECT_EQ(socks->typeCombo()->currentIndex(), v4 ? 1 : 2);
            EXPECT_EQ(socks->serverEdit()->text(), v4 ? "198.51.100.32" : "198.51.100.31");
            EXPECT_EQ(socks->usernameEdit()->text(), v4 ? "u4" : "u5");
            EXPECT_EQ(socks->passwordEdit()->text(), v4 ? "p4" : "p5");
        }
        // The form then looks the country up.
        EXPECT_FALSE(dialog->GeoIdle());
        ASSERT_TRUE(WaitUntil([&] { return dialog->GeoIdle(); }, 15000));
        // Nothing was saved: the form can still be edited.
        EXPECT_EQ(Store()->GetNodeCount(), 0);
    }
}

TEST_F(NodeDialogTest, LinkBarHidesOnPressesOutsideIt) {
    CDialogAddNewSOCKSProxy dialog(0);
    dialog.show();
    const struct {
        const char* name;
        QEvent::Type type;
        bool onBar;
        bool staysVisible;
    } cases[] = {
        {"press on the dialog", QEvent::MouseButtonPress, false, false},
        {"double click on the dialog", QEvent::MouseButtonDblClick, false, false},
        {"press on the bar", QEvent::MouseButtonPress, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dialog.ShowLinkBar();
        ASSERT_TRUE(dialog.linkBar()->isVisible());
        EXPECT_TRUE(dialog.linkBar()->linkEdit()->text().isEmpty());
        QWidget* target = c.onBar ? static_cast<QWidget*>(dialog.linkBar()) : &dialog;
        const QPointF at(2, 2);
        QMouseEvent press(c.type, at, target->mapToGlobal(at), Qt::RightButton, Qt::RightButton, Qt::NoModifier);
        QApplication::sendEvent(target, &press);
        EXPECT_EQ(dialog.linkBar()->isVisible(), c.staysVisible);
    }
}

}  // namespace
