// The link control: a click opens the address through the fake xdg-open as the desktop user, a
// refused address runs nothing and is reported.
#include "ui/hyperlink.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QMessageBox>
#include <QMouseEvent>

#include "platform/open_url.h"
#include "support/fake_opener.h"
#include "support/tempdir.h"
#include "ui_wait.h"

namespace {

void Click(QWidget& w) {
    const QPointF at(3, 3);
    QMouseEvent press(QEvent::MouseButtonPress, at, w.mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&w, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, at, w.mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QCoreApplication::sendEvent(&w, &release);
}

QMessageBox* OpenMessageBox() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) return box;
    }
    return nullptr;
}

class HyperLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to start the opener as another user";
        opener_.env().Set("PKEXEC_UID", nullptr);
        opener_.env().Set("SUDO_UID", "65534");
        platform::SetDesktopSessionsDirForTest(sessions_.path());
    }
    void TearDown() override {
        platform::SetDesktopSessionsDirForTest("");
        while (QMessageBox* box = OpenMessageBox()) box->close();
    }

    testsupport::FakeOpener opener_;
    testsupport::TempDir sessions_;
};

TEST_F(HyperLinkTest, GotoURLReportsOpenedAboveThirtyTwoAndEachFailureAtOrBelow) {
    const struct {
        const char* url;
        bool opened;
    } cases[] = {
        {"https://example.com/clientarea.php?action=addfunds", true},
        {"file:///etc/shadow", false},
        {"http://", false},
    };
    size_t runs = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const int result = CHyperLink::GotoURL(QString::fromUtf8(c.url));
        EXPECT_EQ(result > 32, c.opened);
        if (c.opened) ++runs;
    }
    ASSERT_TRUE(opener_.WaitForCalls(runs));
    const auto calls = opener_.Calls();
    ASSERT_EQ(calls.size(), runs);
    EXPECT_EQ(calls[0].uid, "65534");
    EXPECT_EQ(calls[0].args, std::vector<std::string>{"https://example.com/clientarea.php?action=addfunds"});

    opener_.env().Set("SUDO_UID", nullptr);  // and no graphical session: no one to open it as
    EXPECT_LE(CHyperLink::GotoURL("https://example.com/"), 32);
}

TEST_F(HyperLinkTest, AClickOpensTheLinkOrBeepsAndShowsAnError) {
    CHyperLink link;
    link.setText("Register");
    link.resize(80, 20);
    int opened = 0;
    std::vector<int> failed;
    QObject::connect(&link, &CHyperLink::linkOpened, [&] { ++opened; });
    QObject::connect(&link, &CHyperLink::openFailed, [&](const QString&, int code) { failed.push_back(code); });

    link.SetURL("https://example.com/register");
    Click(link);
    EXPECT_EQ(opened, 1);
    EXPECT_TRUE(failed.empty());
    EXPECT_EQ(OpenMessageBox(), nullptr);
    ASSERT_TRUE(opener_.WaitForCalls(1));

    link.SetURL("javascript:alert(1)");
    Click(link);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_LE(failed[0], 32);
    QMessageBox* box = OpenMessageBox();
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->text().contains("javascript:alert(1)"));
    box->close();
    EXPECT_EQ(opener_.Calls().size(), 1u);  // the refused address ran nothing
}

}  // namespace
