// The notice page on a real QtWebEngine against a loopback server, run as an ordinary user: the
// loading view, where links go, and the keys and drags the page swallows.
#include "ui/webpage/web_page_dialog.h"

#include <gtest/gtest.h>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <QWebEngineView>

#include <chrono>
#include <string>

#include "foundation/settings.h"
#include "foundation/text.h"
#include "page_test_support.h"
#include "support/fake_opener.h"
#include "support/timer_bounds.h"
#include "ui/picture_ex.h"
#include "ui/ui_wait.h"

namespace {

using pagetest::PageServer;
using pagetest::RunInChild;
using uitest::WaitUntil;

constexpr int kPageLoadMs = 60000;  // Chromium's first start on a busy machine

// The page's script result, waiting for it with a deadline.
QVariant RunJs(CDialogMyDHtmlPage& page, const QString& script) {
    QVariant result;
    bool done = false;
    page.View()->page()->runJavaScript(script, [&](const QVariant& value) {
        result = value;
        done = true;
    });
    EXPECT_TRUE(WaitUntil([&] { return done; }, 20000)) << script.toStdString();
    return result;
}

// The centre of an element, in the view's coordinates.
QPoint CentreOf(CDialogMyDHtmlPage& page, const char* id) {
    const QVariantList xy = RunJs(page, QString("(() => { const r = document.getElementById('%1')"
                                                ".getBoundingClientRect(); return [r.left + r.width / 2,"
                                                " r.top + r.height / 2]; })()")
                                            .arg(id))
                                .toList();
    EXPECT_EQ(xy.size(), 2) << id;
    return xy.size() == 2 ? QPoint(xy[0].toInt(), xy[1].toInt()) : QPoint();
}

// The widget Chromium takes its input from.
QWidget* InputWidget(CDialogMyDHtmlPage& page) {
    QWidget* proxy = page.View()->focusProxy();
    return proxy ? proxy : page.View();
}

// A shown top-level page on the URL; the artwork is the build's.
std::unique_ptr<CDialogMyDHtmlPage> OpenPage(const std::string& url) {
    SetAppDir(Utf8ToWide(ZORVANE_BUILD_DIR));
    auto page = std::make_unique<CDialogMyDHtmlPage>(
        CDialogMyDHtmlPage::kTemplateId, nullptr, CDialogLoadingPage::kTemplateId, 225, "GIF",
        L"Page is loading, please wait...", std::wstring(url.begin(), url.end()));
    page->resize(480, 200);
    page->CreatePage(nullptr);
    page->show();
    return page;
}

// The page hands links on from the GUI thread: its events are served while waiting.
bool WaitForOpenerCalls(const testsupport::FakeOpener& opener, size_t n) {
    return WaitUntil([&] { return opener.Calls().size() >= n; }, 30000);
}

bool WaitForLoad(CDialogMyDHtmlPage& page, bool& loaded) {
    QObject::connect(&page, &CDialogMyDHtmlPage::pageLoaded, [&loaded](bool ok) { loaded = loaded || ok; });
    return WaitUntil([&] { return loaded; }, kPageLoadMs);
}

TEST(NoticePageLoadingView, CoversThePageUntilAHeldPageArrivesThenGoes) {
    RunInChild(
        [] {
            PageServer server;
            server.Set("/gonggao2", {"<html><body style='margin:0'>notice</body></html>", "text/html", true});
            auto page = OpenPage(server.Origin() + "/gonggao2");
            ASSERT_TRUE(server.WaitForRequests("/gonggao2", 1));

            // While the server holds the answer the view covers the page with the animation 225.
            CDialogLoadingPage* view = page->LoadingView();
            ASSERT_NE(view, nullptr);
            EXPECT_TRUE(view->isVisible());
            EXPECT_EQ(view->geometry(), page->rect());
            EXPECT_TRUE(view->Picture()->IsLoaded());
            EXPECT_TRUE(view->Picture()->IsAnimation());
            EXPECT_EQ(view->Text()->text(), "Page is loading, please wait...");

            // A resize while loading: the view follows and keeps picture and text centred.
            page->resize(600, 260);
            EXPECT_EQ(view->geometry(), page->rect());
            const QRect picture = view->Picture()->geometry();
            const QRect text = view->Text()->geometry();
            EXPECT_EQ(picture.left(), (600 - picture.width()) / 2);
            EXPECT_EQ(picture.top(), (260 - picture.height() - text.height() - 5) / 2);
            EXPECT_EQ(text.left(), (600 - text.width()) / 2);
            EXPECT_EQ(text.top(), picture.bottom() + 1 + 5);

            bool loaded = false;
            server.Release("/gonggao2");
            ASSERT_TRUE(WaitForLoad(*page, loaded));
            EXPECT_FALSE(view->isVisible());
            // The load took the view away, not the time-out, which is still to come.
            EXPECT_TRUE(page->UpdateTimer()->isActive());
        },
        pagetest::kNobody);
}

TEST(NoticePageLoadingView, APageThatNeverAnswersLosesTheViewAtTheTimeOut) {
    RunInChild(
        [] {
            constexpr int kTimeoutMs = 1500;
            CDialogMyDHtmlPage::SetLoadingTimeoutMsForTest(kTimeoutMs);
            PageServer server;
            server.Set("/gonggao2", {"never sent", "text/html", true});
            const auto started = std::chrono::steady_clock::now();
            auto page = OpenPage(server.Origin() + "/gonggao2");
            bool loaded = false;
            QObject::connect(page.get(), &CDialogMyDHtmlPage::pageLoaded, [&loaded](bool) { loaded = true; });
            // Checked before the wait for the request: a slow start of the web engine can take
            // longer than the time-out to send it.
            EXPECT_TRUE(page->LoadingView()->isVisible());
            ASSERT_TRUE(server.WaitForRequests("/gonggao2", 1));
            ASSERT_TRUE(WaitUntil([&] { return !page->LoadingView()->isVisible(); }, 30000));
            // A precise timer: whole milliseconds.
            EXPECT_TRUE(testsupport::TookAtLeast(std::chrono::steady_clock::now() - started,
                                                 std::chrono::milliseconds(kTimeoutMs)));
            EXPECT_FALSE(loaded);
            EXPECT_FALSE(page->UpdateTimer()->isActive());
            CDialogMyDHtmlPage::SetLoadingTimeoutMsForTest(0);
        },
        pagetest::kNobody);
}

TEST(NoticePageLoadingView, AnEmptyUrlShowsNoViewAndLoadsNothing) {
    RunInChild(
        [] {
            auto page = OpenPage("");
            ASSERT_NE(page->LoadingView(), nullptr);
            EXPECT_FALSE(page->LoadingView()->isVisible());
            EXPECT_TRUE(page->View()->url().isEmpty());
            EXPECT_EQ(page->LoadingView()->geometry(), page->rect());
        },
        pagetest::kNobody);
}

TEST(NoticePageLinks, OnlyHttpLinksLeaveThePageAndTheyGoToTheBrowser) {
    RunInChild(
        [] {
            testsupport::FakeOpener opener;
            PageServer server;
            PageServer other;  // another origin
            const std::string elsewhere = other.Origin() + "/elsewhere";
            const std::string away = other.Origin() + "/away";
            const std::string html =
                "<html><body style='margin:0'>"
                "<a id='file' href='file:///etc/passwd' target='_blank'>f</a><br>"
                "<a id='mail' href='mailto:someone@example.com' target='_blank'>m</a><br>"
                "<a id='file2' href='file:///etc/passwd'>f</a><br>"
                "<a id='mail2' href='mailto:someone@example.com'>m</a><br>"
                "<a id='blank' href='" +
                elsewhere +
                "' target='_blank'>b</a><br>"
                "<a id='away' href='" +
                away + "'>a</a></body></html>";
            server.Set("/gonggao2", {html});
            auto page = OpenPage(server.Origin() + "/gonggao2");
            // The page's own opener: OpenUrl, which finds the fake xdg-open first in PATH.
            bool loaded = false;
            ASSERT_TRUE(WaitForLoad(*page, loaded));

            // Local files and mail handlers first: nothing of them may reach the opener.
            for (const char* id : {"file", "mail", "file2", "mail2"}) {
                SCOPED_TRACE(id);
                QTest::mouseClick(InputWidget(*page), Qt::LeftButton, {}, CentreOf(*page, id));
            }
            QTest::mouseClick(InputWidget(*page), Qt::LeftButton, {}, CentreOf(*page, "blank"));
            ASSERT_TRUE(WaitForOpenerCalls(opener, 1));
            // A round trip through the page after its last click.
            RunJs(*page, "1");
            auto calls = opener.Calls();
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].args, std::vector<std::string>{elsewhere});
            EXPECT_EQ(other.Requests("/elsewhere"), 0);

            // A plain link off the page's origin goes to the browser too; the page stays.
            QTest::mouseClick(InputWidget(*page), Qt::LeftButton, {}, CentreOf(*page, "away"));
            ASSERT_TRUE(WaitForOpenerCalls(opener, 2));
            RunJs(*page, "1");
            calls = opener.Calls();
            ASSERT_EQ(calls.size(), 2u);
            EXPECT_TRUE(calls[0].args == std::vector<std::string>{away} ||
                        calls[1].args == std::vector<std::string>{away});
            EXPECT_EQ(other.Requests("/away"), 0);
            EXPECT_EQ(page->View()->url().toString().toStdString(), server.Origin() + "/gonggao2");
            EXPECT_EQ(server.Requests("/gonggao2"), 1);
        },
        pagetest::kNobody);
}

TEST(NoticePageLinks, ScriptsOpenNoWindowsAndCannotLeaveTheOrigin) {
    RunInChild(
        [] {
            PageServer server;
            PageServer other;
            server.Set("/gonggao2", {"<html><body>notice</body></html>"});
            auto page = OpenPage(server.Origin() + "/gonggao2");
            int opened = 0;
            page->SetOpener([&opened](const QUrl&) { ++opened; });
            bool loaded = false;
            ASSERT_TRUE(WaitForLoad(*page, loaded));
            // No user gesture: neither a new window nor a navigation elsewhere happens.
            RunJs(*page, QString("window.open('%1/popup'); location.href = '%1/moved'; 1")
                             .arg(QString::fromStdString(other.Origin())));
            RunJs(*page, "location.href = 'file:///etc/passwd'; 1");
            // The refused navigations leave the page as it was: a later same-origin load still works.
            RunJs(*page,
                  QString("location.href = '%1/gonggao2?again'; 1").arg(QString::fromStdString(server.Origin())));
            ASSERT_TRUE(server.WaitForRequests("/gonggao2", 2));
            EXPECT_EQ(other.Requests("/popup"), 0);
            EXPECT_EQ(other.Requests("/moved"), 0);
            EXPECT_EQ(opened, 0);
            // Permissions are refused without asking.
            const QVariant permission = RunJs(*page, "Notification.permission");
            EXPECT_NE(permission.toString(), "granted");
        },
        pagetest::kNobody);
}

TEST(NoticePageInput, BrowserKeysAndButtonDragsNeverReachThePage) {
    RunInChild(
        [] {
            PageServer server;
            server.Set("/gonggao2",
                       {"<html><body style='margin:0;height:100%'><input id='field' style='width:300px'>"
                        "<script>window.keys = []; window.drags = 0; window.moves = 0;"
                        "document.addEventListener('keydown', e => keys.push(e.key), true);"
                        "document.addEventListener('mousemove', e => { if (e.buttons) drags++; else moves++; });"
                        "</script></body></html>"});
            auto page = OpenPage(server.Origin() + "/gonggao2");
            bool loaded = false;
            ASSERT_TRUE(WaitForLoad(*page, loaded));
            // The page's window active and its render widget focused, as a click would leave it.
            QWidget* input = InputWidget(*page);
            QApplication::setActiveWindow(page.get());
            input->setFocus();
            QTest::qWaitForWindowExposed(page.get());
            const QPoint field = CentreOf(*page, "field");
            QTest::mouseClick(input, Qt::LeftButton, {}, field);
            RunJs(*page, "document.getElementById('field').focus(); 1");
            ASSERT_TRUE(WaitUntil(
                [&] { return RunJs(*page, "document.hasFocus() && document.activeElement.id == 'field'").toBool(); },
                20000));

            const struct {
                Qt::Key key;
                Qt::KeyboardModifiers modifiers;
            } swallowed[] = {
                {Qt::Key_F5, Qt::NoModifier},      {Qt::Key_Backspace, Qt::NoModifier},
                {Qt::Key_Control, Qt::NoModifier}, {Qt::Key_R, Qt::ControlModifier},
                {Qt::Key_A, Qt::ControlModifier},  {Qt::Key_X, Qt::ShiftModifier},
                {Qt::Key_Left, Qt::AltModifier},   {Qt::Key_F5, Qt::ControlModifier},
            };
            // The first keys after the focus may go before Chromium's input is ready: until one
            // arrives.  Others may still be on their way, so a marker follows them; keys arrive in
            // order, so once it is there the record can start afresh.
            ASSERT_TRUE(WaitUntil(
                [&] {
                    QTest::keyClick(input, Qt::Key_Q);
                    return RunJs(*page, "keys.length").toInt() >= 1;
                },
                20000));
            QTest::keyClick(input, Qt::Key_M);
            ASSERT_TRUE(WaitUntil([&] { return RunJs(*page, "keys.includes('m')").toBool(); }, 20000))
                << RunJs(*page, "keys.join(' ')").toString().toStdString();
            RunJs(*page, "keys = []; 1");
            for (const auto& k : swallowed) QTest::keyClick(input, k.key, k.modifiers);
            // What the page does get: a plain key, and Enter and Esc, which never close the page.
            QTest::keyClick(input, Qt::Key_B);
            QTest::keyClick(input, Qt::Key_Return);
            QTest::keyClick(input, Qt::Key_Escape);
            ASSERT_TRUE(WaitUntil([&] { return RunJs(*page, "keys.length").toInt() >= 3; }, 20000))
                << RunJs(*page, "keys.join(' ')").toString().toStdString();
            EXPECT_EQ(RunJs(*page, "keys.join(' ')").toString().toStdString(), "b Enter Escape");
            EXPECT_TRUE(page->isVisible());
            EXPECT_EQ(page->result(), 0);

            // Moves with one button held are swallowed; plain moves are not.
            QMouseEvent drag(QEvent::MouseMove, QPointF(field + QPoint(20, 0)), QPointF(input->mapToGlobal(field)),
                             Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(input, &drag);
            QTest::mouseMove(input, field + QPoint(40, 10));
            ASSERT_TRUE(WaitUntil([&] { return RunJs(*page, "moves").toInt() >= 1; }, 20000));
            EXPECT_EQ(RunJs(*page, "drags").toInt(), 0);

            // F5 reloaded nothing.
            EXPECT_EQ(server.Requests("/gonggao2"), 1);
        },
        pagetest::kNobody, pagetest::Screen::kXvfb);
}

TEST(NoticePageInput, NoContextMenu) {
    RunInChild(
        [] {
            PageServer server;
            server.Set("/gonggao2",
                       {"<html><body style='margin:0;height:100%'>notice<script>window.menus = 0;"
                        "document.addEventListener('contextmenu', () => menus++);</script></body></html>"});
            auto page = OpenPage(server.Origin() + "/gonggao2");
            bool loaded = false;
            ASSERT_TRUE(WaitForLoad(*page, loaded));
            QTest::qWaitForWindowExposed(page.get());
            // The first clicks may go before Chromium's input is ready: repeated until one arrives.
            ASSERT_TRUE(WaitUntil(
                [&] {
                    QTest::mouseClick(InputWidget(*page), Qt::RightButton, {}, QPoint(40, 40));
                    return RunJs(*page, "menus").toInt() >= 1;
                },
                20000));
            RunJs(*page, "1");
            QCoreApplication::processEvents();
            EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
            EXPECT_TRUE(page->findChildren<QMenu*>().isEmpty());
        },
        pagetest::kNobody, pagetest::Screen::kXvfb);
}

TEST(NoticePageUrls, OnlyHttpAndHttpsWithAHostAreOpenable) {
    const struct {
        const char* url;
        bool openable;
    } cases[] = {
        {"http://example.com/", true},         {"https://127.0.0.1:8080/x", true}, {"file:///etc/passwd", false},
        {"mailto:someone@example.com", false}, {"javascript:alert(1)", false},     {"ftp://example.com/", false},
        {"data:text/html,hi", false},          {"http:///nohost", false},          {"about:blank", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(IsOpenableWebUrl(QUrl(QString::fromUtf8(c.url))), c.openable);
    }
}

}  // namespace
