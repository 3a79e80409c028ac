#include "ui/dialog_login.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <QTimer>

#include <mutex>
#include <string>
#include <vector>

#include "account/billing_api.h"
#include "account/node_store.h"
#include "foundation/ini.h"
#include "foundation/settings.h"
#include "foundation/sysutil.h"
#include "foundation/text.h"
#include "status_line.h"
#include "support/deadline.h"
#include "support/https_fixture.h"
#include "ui/hyperlink.h"
#include "ui/skin_controls.h"
#include "ui_wait.h"

namespace {

using testsupport::JsonEscape;
using testsupport::Route;
using testsupport::Script;
using testsupport::ScriptedHttpServer;
using uitest::WaitUntil;

class BoxRecorder : public IMessageBoxHandler {
public:
    int Show(const std::string&, const std::string& text, unsigned) override {
        std::lock_guard<std::mutex> lock(mutex);
        texts.push_back(text);
        return IDOK;
    }
    std::vector<std::string> Texts() {
        std::lock_guard<std::mutex> lock(mutex);
        return texts;
    }
    std::mutex mutex;
    std::vector<std::string> texts;
};

std::string Body(const std::string& json) {
    return "\"body\":\"" + JsonEscape(json) + "\"";
}

const std::string kNode =
    R"({"type":6,"port":8388,"name":"Tokyo 1","hostname":"jp1.example.net","password":"pw","method":"aes-256-cfb",)"
    R"("protocol":"origin","obfs":"plain","traffic_remaining":1024,"group_name":"Basic"})";

std::string LoginOk() {
    return Route(R"("path":"/WHMCS_API.php","form":{"command":"login"},)" + Body(R"({"errcode":0,"token":5})"));
}
std::string ListOf(const std::string& nodes) {
    return Route(R"("path":"/WHMCS_API.php","form":{"command":"allproxylist"},)" +
                 Body("{\"errcode\":0,\"proxylist\":[[" + nodes + "]]}"));
}

class LoginTest : public testsupport::HttpsFixture {
protected:
    void SetUp() override {
        HttpsFixture::SetUp();
        *GetSettings() = AppSettings();
        CNodeMgr::ReleaseInstance();
        CAgentDownloadProxy::ReleaseInstance();
        SetMessageBoxHandler(&boxes_);
    }
    void TearDown() override {
        SetMessageBoxHandler(nullptr);
        CNodeMgr::ReleaseInstance();
        CAgentDownloadProxy::ReleaseInstance();
        *GetSettings() = AppSettings();
        HttpsFixture::TearDown();
    }
    void Serve(const std::vector<std::string>& routes) {
        StartServer(server_, Script(routes));
        GetSettings()->endpoints.billing_origin = Utf8ToWide(server_.Origin());
    }
    static CSkinEdit* Edit(CDialogLogin& d, int id) { return FindControl<CSkinEdit>(&d, id); }
    static void Type(CDialogLogin& d, const QString& user, const QString& password, bool remember) {
        Edit(d, 1111)->setText(user);
        Edit(d, 1118)->setText(password);
        FindControl<CSkinCheckBox>(&d, 1112)->SetCheck(remember ? 1 : 0);
    }
    static bool InputsEnabled(CDialogLogin& d) {
        return Edit(d, 1111)->isEnabled() && Edit(d, 1118)->isEnabled() &&
               FindControl<QWidget>(&d, 1112)->isEnabled() && FindControl<QWidget>(&d, 1)->isEnabled();
    }
    // Presses "Log in" and waits for the worker's end.
    static void LogIn(CDialogLogin& d) {
        QTest::mouseClick(FindControl<QWidget>(&d, 1), Qt::LeftButton);
        ASSERT_TRUE(WaitUntil([&] { return !d.WorkerRunning(); }, 20000));
        QCoreApplication::processEvents();
    }

    BoxRecorder boxes_;
    ScriptedHttpServer server_;
};

TEST_F(LoginTest, ControlsTextsAndLinks) {
    Serve({});
    CDialogLogin dialog;
    dialog.show();
    EXPECT_EQ(dialog.windowTitle(), "Zorvane 6.0");
    EXPECT_EQ(Edit(dialog, 1111)->placeholderText(), "Enter your username");
    EXPECT_EQ(Edit(dialog, 1118)->placeholderText(), "Enter your password");
    EXPECT_EQ(Edit(dialog, 1118)->echoMode(), QLineEdit::Password);
    EXPECT_EQ(FindControl<QAbstractButton>(&dialog, 1112)->text(), "Remember me");
    EXPECT_EQ(FindControl<QAbstractButton>(&dialog, 1)->text(), "Log in");
    struct Link {
        int id;
        const char* text;
        std::string page;
    };
    for (const Link& l : {Link{1172, "Register", "/"}, Link{1173, "Recharge", "/clientarea.php?action=addfunds"},
                          Link{1174, "Forgot password?", "/pwreset.php"}}) {
        CHyperLink* link = FindControl<CHyperLink>(&dialog, l.id);
        ASSERT_NE(link, nullptr) << l.id;
        EXPECT_EQ(link->text(), l.text);
        EXPECT_EQ(link->GetURL().toStdString(), server_.Origin() + l.page);
        EXPECT_TRUE(link->isVisible());
    }
    // The logo is square and centred.
    QWidget* logo = FindControl<QWidget>(&dialog, 1194);
    EXPECT_EQ(logo->width(), logo->height());
    EXPECT_EQ(logo->geometry().center().x(), dialog.contentsRect().center().x());
    EXPECT_EQ(dialog.StatusText(), "Ready!");
    // What the user types first goes into the user name, not into the status line.
    ASSERT_TRUE(WaitUntil([&] { return dialog.isActiveWindow(); }));
    EXPECT_EQ(QApplication::focusWidget(), Edit(dialog, 1111));
    QTest::keyClicks(QApplication::focusWidget(), "typed");
    EXPECT_EQ(Edit(dialog, 1111)->text(), "typed");
}

TEST_F(LoginTest, EmptyFieldsAreRefusedBeforeAnythingIsStored) {
    Serve({LoginOk(), ListOf(kNode)});
    struct Case {
        const char* user;
        const char* password;
        const char* message;
    };
    for (const Case& c : {Case{"", "", "Input username please!"}, Case{"", "pw", "Input username please!"},
                          Case{"me@example.com", "", "Input password please!"}}) {
        boxes_.texts.clear();
        CDialogLogin dialog;
        dialog.show();
        Type(dialog, c.user, c.password, true);
        QTest::mouseClick(FindControl<QWidget>(&dialog, 1), Qt::LeftButton);
        EXPECT_EQ(boxes_.Texts(), std::vector<std::string>{c.message});
        EXPECT_FALSE(dialog.WorkerRunning());
        EXPECT_TRUE(InputsEnabled(dialog));
    }
    EXPECT_EQ(server_.Connections(), 0);
    EXPECT_FALSE(std::filesystem::exists(WideToUtf8(GetSettingsFilePath())));
}

TEST_F(LoginTest, FailuresKeepTheWindowTheValuesAndGiveTheControlsBack) {
    struct Case {
        std::vector<std::string> routes;
        std::string status;
    };
    const Case cases[] = {
        {{Route(Body(R"({"errcode":3,"errmsg":"Wrong password"})"))}, "Login failed: Wrong password"},
        {{LoginOk(), Route(Body(R"({"errcode":9,"errmsg":"No list"})"))}, "Login failed: No list"},
        {{LoginOk(), ListOf("")}, "You have not purchased any packages yet."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        ScriptedHttpServer server;
        StartServer(server, Script(c.routes));
        GetSettings()->endpoints.billing_origin = Utf8ToWide(server.Origin());
        CNodeMgr::ReleaseInstance();
        CAgentDownloadProxy::ReleaseInstance();
        CDialogLogin dialog;
        dialog.show();
        Type(dialog, "me@example.com", "secret", false);
        LogIn(dialog);
        EXPECT_EQ(dialog.StatusText().toStdString(), c.status);
        EXPECT_TRUE(InputsEnabled(dialog));
        EXPECT_TRUE(dialog.isVisible());
        EXPECT_EQ(dialog.result(), 0);
        EXPECT_EQ(Edit(dialog, 1111)->text(), "me@example.com");
        EXPECT_EQ(Edit(dialog, 1118)->text(), "secret");
    }
}

// The server's reason can be long: the status line keeps "Login failed:" in view, the whole text
// is its tool tip, and the focus stays off the line however the controls came and went.
TEST_F(LoginTest, ALongFailureKeepsItsStartInView) {
    const std::string reason =
        "Your account has been suspended because the invoice #20231117 for the service "
        "Premium Annual is overdue; please pay it in the client area and try again";
    Serve({Route(Body(R"({"errcode":3,"errmsg":")" + reason + R"("})"))});
    CDialogLogin dialog;
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
    Type(dialog, "me@example.com", "secret", false);
    LogIn(dialog);
    const QString shown = QString::fromStdString("Login failed: " + reason);
    ASSERT_EQ(dialog.StatusText(), shown);
    CSkinEdit* status = dialog.StatusEdit();
    EXPECT_EQ(status->toolTip(), shown);
    ASSERT_GT(status->fontMetrics().horizontalAdvance(shown), status->width());
    EXPECT_FALSE(status->hasFocus());
    EXPECT_TRUE(uitest::ShowsTheStart(status, QStringLiteral("Login failed: Your account")));
}

TEST_F(LoginTest, SuccessEndsWithOkAndRememberDecidesWhetherThePasswordIsWritten) {
    Serve({LoginOk(), ListOf(kNode + "," + kNode)});
    for (bool remember : {false, true}) {
        SCOPED_TRACE(remember);
        CNodeMgr::ReleaseInstance();
        CAgentDownloadProxy::ReleaseInstance();
        CDialogLogin dialog;
        QTimer::singleShot(0, &dialog, [&] {
            Type(dialog, "me@example.com", "s3cret", remember);
            QTest::mouseClick(FindControl<QWidget>(&dialog, 1), Qt::LeftButton);
        });
        EXPECT_EQ(dialog.exec(), QDialog::Accepted);
        EXPECT_EQ(dialog.StatusText(), "Ready!");
        EXPECT_EQ(CNodeMgr::GetInstance()->GetNodeCount(), 2);
        IniDocument ini;
        ASSERT_TRUE(ini.Load(WideToUtf8(GetSettingsFilePath())));
        EXPECT_EQ(ini.Get("basic", "password").has_value(), remember);
        EXPECT_TRUE(ini.Get("basic", "username").has_value());
        EXPECT_EQ(ini.Get("basic", "rememberuser").value_or(""), remember ? "1" : "0");
    }
}

TEST_F(LoginTest, AutomaticLoginOnlyWithEverythingRemembered) {
    Serve({LoginOk(), ListOf(kNode)});
    struct Case {
        bool autologin, remember;
        const wchar_t* user;
        const wchar_t* password;
        bool logsIn;
        const char* shownUser;
    };
    const Case cases[] = {
        {true, true, L"me@example.com", L"pw", true, "me@example.com"},
        {true, false, L"me@example.com", L"pw", false, ""},
        {true, true, L"me@example.com", L"", false, "me@example.com"},
        {false, true, L"me@example.com", L"pw", false, "me@example.com"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.autologin << c.remember << WideToUtf8(c.password));
        CNodeMgr::ReleaseInstance();
        CAgentDownloadProxy::ReleaseInstance();
        {
            auto s = GetSettings();
            s->autologin = c.autologin;
            s->rememberuser = c.remember;
            s->username = c.user;
            s->password = c.password;
        }
        const int before = server_.Connections();
        CDialogLogin dialog;
        dialog.show();
        EXPECT_EQ(Edit(dialog, 1111)->text().toStdString(), c.shownUser);
        EXPECT_EQ(FindControl<CSkinCheckBox>(&dialog, 1112)->GetCheck(), c.remember ? 1 : 0);
        if (c.logsIn) {
            ASSERT_TRUE(WaitUntil([&] { return dialog.result() == QDialog::Accepted; }, 20000));
        } else {
            EXPECT_FALSE(dialog.WorkerRunning());
            EXPECT_EQ(server_.Connections(), before);
        }
    }
}

TEST_F(LoginTest, CancelDuringALoginJoinsTheWorkerAndDropsItsUpdates) {
    Serve({Route(R"("stall":true)")});
    GetSettings()->endpoints.billing_origin = Utf8ToWide(server_.Origin());
    CDialogLogin dialog;
    dialog.show();
    Type(dialog, "me@example.com", "pw", false);
    QTest::mouseClick(FindControl<QWidget>(&dialog, 1), Qt::LeftButton);
    ASSERT_TRUE(WaitUntil(
        [&] { return server_.Connections() > 0 && dialog.StatusText() == "Please wait while logging in..."; }));
    EXPECT_FALSE(InputsEnabled(dialog));
    // The stalled request ends with the server.
    QTimer::singleShot(0, [&] { server_.Stop(); });
    dialog.reject();
    EXPECT_FALSE(dialog.WorkerRunning());
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    QCoreApplication::processEvents();
    EXPECT_EQ(dialog.StatusText(), "Please wait while logging in...");
    EXPECT_FALSE(InputsEnabled(dialog));
}

// A billing server that takes the login and never answers, with the client's real time-out (30
// seconds for each of four attempts): however the user ends the window, it ends within a second,
// its worker joined, and no further attempt reaches the server.
TEST_F(LoginTest, EndingTheWindowDuringAStalledLoginTakesUnderASecond) {
    Serve({Route(R"("stall":true)")});
    const struct {
        const char* name;
        void (*end)(CDialogLogin&);
    } ways[] = {
        {"Cancel", [](CDialogLogin& d) { d.reject(); }},
        {"Esc", [](CDialogLogin& d) { QTest::keyClick(&d, Qt::Key_Escape); }},
        {"the close box", [](CDialogLogin& d) { d.close(); }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        const size_t requests = server_.Requests().size();
        const int connections = server_.Connections();
        CDialogLogin dialog;
        dialog.show();
        Type(dialog, "me@example.com", "pw", false);
        QTest::mouseClick(FindControl<QWidget>(&dialog, 1), Qt::LeftButton);
        ASSERT_TRUE(WaitUntil([&] { return server_.Requests().size() > requests; }, 10000));
        EXPECT_TRUE(dialog.WorkerRunning());
        EXPECT_TRUE(testsupport::ReturnsWithin(1000, [&] { way.end(dialog); }));
        EXPECT_FALSE(dialog.WorkerRunning());
        EXPECT_EQ(dialog.result(), QDialog::Rejected);
        EXPECT_FALSE(dialog.isVisible());
        EXPECT_EQ(server_.Connections(), connections + 1);
    }
}

TEST_F(LoginTest, WorkerThatCannotStartGivesTheControlsBack) {
    Serve({LoginOk(), ListOf(kNode)});
    CDialogLogin dialog;
    dialog.show();
    Type(dialog, "me@example.com", "pw", false);
    CDialogQuarnelBase::SetThreadStartFailsForTest(true);
    QTest::mouseClick(FindControl<QWidget>(&dialog, 1), Qt::LeftButton);
    CDialogQuarnelBase::SetThreadStartFailsForTest(false);
    EXPECT_TRUE(InputsEnabled(dialog));
    EXPECT_EQ(server_.Connections(), 0);
}

}  // namespace
