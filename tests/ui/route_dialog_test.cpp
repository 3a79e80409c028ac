// The additional-route dialog against the real route table and its file; host names go through
// the system resolver to a DNS server the test runs on 127.0.0.1 in a namespace of its own.
#include "ui/route_dialog.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QTableWidget>
#include <QTest>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "dialog_fixture.h"
#include "list_keys.h"
#include "platform/unique_fd.h"
#include "support/deadline.h"
#include "support/dns_test_server.h"
#include "support/loopback_name_server.h"
#include "support/netns.h"
#include "ui/group_combo.h"
#include "ui/skin_controls.h"
#include "ui_wait.h"

using uitest::DialogTest;
using uitest::WaitUntil;

namespace {

using Routes = CAdditionalRouteMgr::RouteTable;

class RouteDialogTest : public DialogTest {
protected:
    std::string RouteFile() const {
        std::ifstream in(appDir_ / "config/additionalroute.ini");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    bool RouteFileExists() const { return std::filesystem::exists(appDir_ / "config/additionalroute.ini"); }
    static Routes Table() { return CAdditionalRouteMgr::GetInstance()->GetRoutes(); }
    static void Seed(const Routes& routes) {
        for (const auto& [address, action] : routes) CAdditionalRouteMgr::GetInstance()->AddRoute(address, action);
        CAdditionalRouteMgr::GetInstance()->Save();
    }
    // The list's rows as "address|action".
    static std::vector<std::string> Rows(const CDialogAdditionalRouteMgr& dialog) {
        std::vector<std::string> rows;
        QTableWidget* list = dialog.routeList();
        for (int row = 0; row < list->rowCount(); ++row)
            rows.push_back((list->item(row, 0)->text() + "|" + list->item(row, 1)->text()).toStdString());
        return rows;
    }
    // Types the text, picks the action and presses Add; then waits for the answer to be used.
    static bool Add(CDialogAdditionalRouteMgr& dialog, const QString& text, int action) {
        dialog.addressEdit()->setText(text);
        dialog.actionCombo()->setCurrentIndex(action);
        dialog.addButton()->click();
        return WaitUntil([&] { return !dialog.Resolving(); });
    }
    static QPoint RowPoint(const CDialogAdditionalRouteMgr& dialog, int row) {
        return uitest::ListRowPoint(dialog.routeList(), row);
    }
    static void ClickList(CDialogAdditionalRouteMgr& dialog, const QPoint& at, Qt::MouseButton button) {
        uitest::ClickListRow(dialog.routeList(), at, button);
    }
};

TEST_F(RouteDialogTest, OpensWithItsTextsAndTheTableInStringOrder) {
    Seed({{L"9.0.0.1", 0}, {L"10.0.0.2", 1}, {L"192.0.2.7", 7}});
    CDialogAdditionalRouteMgr dialog;
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    EXPECT_EQ(dialog.windowTitle().toStdString(), "Additional route management");
    const std::pair<int, const char*> labels[] = {{CDialogAdditionalRouteMgr::kActionLabelId, "Action:"},
                                                  {CDialogAdditionalRouteMgr::kAddressLabelId, "IP Address:"},
                                                  {CDialogAdditionalRouteMgr::kWaitTextId, "Wait..."}};
    for (const auto& [id, text] : labels)
        EXPECT_EQ(dialog.findChild<QLabel*>(QString::number(id))->text().toStdString(), text) << id;
    EXPECT_EQ(dialog.addButton()->text().toStdString(), "Add");
    EXPECT_EQ(dialog.deleteButton()->text().toStdString(), "Delete");
    EXPECT_EQ(dialog.addressEdit()->placeholderText().toStdString(), "Enter IP address here");
    QTableWidget* list = dialog.routeList();
    EXPECT_EQ(list->horizontalHeaderItem(0)->text().toStdString(), "IP Addresss");
    EXPECT_EQ(list->horizontalHeaderItem(1)->text().toStdString(), "Action");
    EXPECT_EQ(list->columnWidth(0), 200);
    EXPECT_EQ(list->columnWidth(1), 100);
    EXPECT_TRUE(list->showGrid());
    EXPECT_EQ(list->selectionBehavior(), QAbstractItemView::SelectRows);
    ASSERT_EQ(dialog.actionCombo()->count(), 2);
    EXPECT_EQ(dialog.actionCombo()->itemText(0).toStdString(), "Direct");
    EXPECT_EQ(dialog.actionCombo()->itemText(1).toStdString(), "Proxify");
    EXPECT_EQ(dialog.actionCombo()->currentIndex(), 0);
    EXPECT_FALSE(dialog.deleteButton()->isEnabled());
    EXPECT_FALSE(dialog.waitText()->isVisible());
    // String order; an action other than 0 and 1 is shown as N/A.
    EXPECT_EQ(Rows(dialog), (std::vector<std::string>{"10.0.0.2|Proxify", "192.0.2.7|N/A", "9.0.0.1|Direct"}));

    // Enter does not close; Esc does.
    dialog.addressEdit()->setFocus();
    QTest::keyClick(&dialog, Qt::Key_Return);
    EXPECT_TRUE(dialog.isVisible());
    QTest::keyClick(&dialog, Qt::Key_Escape);
    EXPECT_FALSE(dialog.isVisible());
}

// Texts that are refused before anything is resolved or changed, and literal addresses that are
// added as they are.
TEST_F(RouteDialogTest, AddChecksTheTextThenAddsSavesAndShowsTheRow) {
    struct Case {
        const char* name;
        QString text;
        int action;
        const char* box;   // null: added
        Routes after;      // the table afterwards
        const char* file;  // the file afterwards
    };
    const Routes seeded = {{L"9.9.9.9", 0}};
    const char* seededFile = "[basic]\nip1=9.9.9.9\naction1=0\n";
    const Case cases[] = {
        {"proxified address",
         "8.8.8.8",
         1,
         nullptr,
         {{L"8.8.8.8", 1}, {L"9.9.9.9", 0}},
         "[basic]\nip1=8.8.8.8\naction1=1\nip2=9.9.9.9\naction2=0\n"},
        {"white space trimmed",
         " \t8.8.4.4 ",
         0,
         nullptr,
         {{L"8.8.4.4", 0}, {L"9.9.9.9", 0}},
         "[basic]\nip1=8.8.4.4\naction1=0\nip2=9.9.9.9\naction2=0\n"},
        {"empty", "", 0, "IP Address can not be empty", seeded, seededFile},
        {"blank", "   ", 1, "IP Address can not be empty", seeded, seededFile},
        {"loopback", "127.0.0.1", 1, "You can not add a loopback IP address.", seeded, seededFile},
        {"other loopback", "127.200.0.9", 0, "You can not add a loopback IP address.", seeded, seededFile},
        // Short forms are address literals: the resolver would make 1.2.0.3 and 10.0.0.1 of them.
        {"three parts", "1.2.3", 1, "Invalid IP address", seeded, seededFile},
        {"two parts", "10.1", 0, "Invalid IP address", seeded, seededFile},
        {"hexadecimal", "0x7f.0.0.1", 0, "Invalid IP address", seeded, seededFile},
        {"first part 0", "0.1.2.3", 0, "Invalid IP address", seeded, seededFile},
        // An address literal (inet_aton reads it as octal) the route manager never routes:
        // refused here, not listed as if it were.
        {"leading zero", "010.1.1.1", 0, "Invalid IP address", seeded, seededFile},
        {"IPv6", "::1", 0, "Invalid IP address", seeded, seededFile},
        {"duplicate", "9.9.9.9", 1, "This route already exists", seeded, seededFile},
        {"no action", "8.8.8.8", -1, "Please select action", seeded, seededFile},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CAdditionalRouteMgr::ReleaseInstance();
        Seed(seeded);
        boxes_.Clear();
        CDialogAdditionalRouteMgr dialog;
        dialog.show();
        ASSERT_TRUE(Add(dialog, c.text, c.action));
        EXPECT_EQ(boxes_.Texts(), c.box ? std::vector<std::string>{c.box} : std::vector<std::string>{});
        EXPECT_EQ(Table(), c.after);
        EXPECT_EQ(RouteFile(), c.file);
        std::vector<std::string> rows;
        for (const auto& [address, action] : c.after)
            rows.push_back(WideToUtf8(address) + "|" + CDialogAdditionalRouteMgr::ActionText(action).toStdString());
        EXPECT_EQ(Rows(dialog), rows);
    }
}

TEST_F(RouteDialogTest, ControlsWaitForTheAnswerThenAllComeBackWithDelete) {
    CDialogAdditionalRouteMgr dialog;
    dialog.show();
    dialog.addressEdit()->setText("203.0.113.9");
    QTest::mouseClick(dialog.addButton(), Qt::LeftButton);
    // The answer is used on this thread, so it cannot have come yet.
    ASSERT_TRUE(dialog.Resolving());
    EXPECT_TRUE(dialog.waitText()->isVisible());
    for (QWidget* control : {static_cast<QWidget*>(dialog.addressEdit()), static_cast<QWidget*>(dialog.actionCombo()),
                             static_cast<QWidget*>(dialog.addButton()), static_cast<QWidget*>(dialog.routeList()),
                             static_cast<QWidget*>(dialog.deleteButton())})
        EXPECT_FALSE(control->isEnabled()) << control->objectName().toStdString();
    // A second Add meanwhile starts nothing.
    dialog.OnAdd();
    ASSERT_TRUE(WaitUntil([&] { return !dialog.Resolving(); }));
    EXPECT_FALSE(dialog.waitText()->isVisible());
    for (QWidget* control : {static_cast<QWidget*>(dialog.addressEdit()), static_cast<QWidget*>(dialog.actionCombo()),
                             static_cast<QWidget*>(dialog.addButton()), static_cast<QWidget*>(dialog.routeList()),
                             static_cast<QWidget*>(dialog.deleteButton())})
        EXPECT_TRUE(control->isEnabled()) << control->objectName().toStdString();
    EXPECT_EQ(dialog.SelectionMark(), -1);
    EXPECT_TRUE(boxes_.Texts().empty());
    EXPECT_EQ(Table(), (Routes{{L"203.0.113.9", 0}}));
    // Delete is usable but without a marked row does nothing.
    QTest::mouseClick(dialog.deleteButton(), Qt::LeftButton);
    EXPECT_EQ(Table(), (Routes{{L"203.0.113.9", 0}}));
    EXPECT_TRUE(WaitUntil([] { return CDialogAdditionalRouteMgr::RunningResolvers() == 0; }));
}

TEST_F(RouteDialogTest, ClicksMarkARowAndDeleteRemovesOnlyThatOne) {
    Seed({{L"10.0.0.1", 0}, {L"10.0.0.2", 1}, {L"10.0.0.3", 0}});
    CDialogAdditionalRouteMgr dialog;
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    QTableWidget* list = dialog.routeList();
    const QPoint below(10, list->viewport()->height() - 2);
    ASSERT_LT(list->rowAt(below.y()), 0);

    ClickList(dialog, RowPoint(dialog, 1), Qt::LeftButton);
    EXPECT_EQ(dialog.SelectionMark(), 1);
    EXPECT_TRUE(dialog.deleteButton()->isEnabled());
    // A click below the rows takes the mark and the selection away.
    ClickList(dialog, below, Qt::LeftButton);
    EXPECT_EQ(dialog.SelectionMark(), -1);
    EXPECT_FALSE(dialog.deleteButton()->isEnabled());
    EXPECT_TRUE(list->selectedItems().isEmpty());
    // A right click marks too; a double click does nothing.
    ClickList(dialog, RowPoint(dialog, 2), Qt::RightButton);
    EXPECT_EQ(dialog.SelectionMark(), 2);
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, RowPoint(dialog, 1));
    QCoreApplication::processEvents();
    EXPECT_EQ(Table().size(), 3u);

    ClickList(dialog, RowPoint(dialog, 1), Qt::LeftButton);
    QTest::mouseClick(dialog.deleteButton(), Qt::LeftButton);
    EXPECT_EQ(Table(), (Routes{{L"10.0.0.1", 0}, {L"10.0.0.3", 0}}));
    EXPECT_EQ(RouteFile(), "[basic]\nip1=10.0.0.1\naction1=0\nip2=10.0.0.3\naction2=0\n");
    EXPECT_EQ(Rows(dialog), (std::vector<std::string>{"10.0.0.1|Direct", "10.0.0.3|Direct"}));
    // The list was filled anew: no row is marked, so Delete does nothing.
    EXPECT_EQ(dialog.SelectionMark(), -1);
    QTest::mouseClick(dialog.deleteButton(), Qt::LeftButton);
    EXPECT_EQ(Table().size(), 2u);

    for (int left = 2; left > 0; --left) {
        ClickList(dialog, RowPoint(dialog, 0), Qt::LeftButton);
        dialog.OnDelete();
    }
    EXPECT_TRUE(Table().empty());
    EXPECT_EQ(list->rowCount(), 0);
    EXPECT_FALSE(RouteFileExists());
}

// However the selection moved (keys after a click, keys alone once the list has the focus), the
// mark is the row shown selected, Delete takes that route and the file is written without it.
TEST_F(RouteDialogTest, KeysMoveTheMarkAndDeleteTakesTheRowShownSelected) {
    const Routes seeded = {{L"10.0.0.1", 0}, {L"10.0.0.2", 1}, {L"10.0.0.3", 0}, {L"10.0.0.4", 1}};
    for (const uitest::KeyMove& move : uitest::KeyMovesInFourRows()) {
        SCOPED_TRACE(move.name);
        CAdditionalRouteMgr::ReleaseInstance();
        std::filesystem::remove(appDir_ / "config/additionalroute.ini");
        Seed(seeded);
        CDialogAdditionalRouteMgr dialog;
        dialog.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
        ASSERT_TRUE(uitest::MoveSelection(&dialog, dialog.routeList(), move));
        // What the user sees selected is what is marked.
        EXPECT_EQ(dialog.SelectionMark(), move.selected);
        ASSERT_TRUE(dialog.deleteButton()->isEnabled());
        const std::wstring address = dialog.routeList()->item(move.selected, 0)->text().toStdWString();
        QTest::mouseClick(dialog.deleteButton(), Qt::LeftButton);

        Routes left = seeded;
        left.erase(address);
        EXPECT_EQ(Table(), left);
        CAdditionalRouteMgr reread;
        reread.Load();
        EXPECT_EQ(reread.GetRoutes(), left);
    }
}

// ---- Names, through a resolver the test runs ----

// Answers DNS queries on 127.0.0.1:53 from a DnsTestServer's table.  Names in the held set are
// answered once Release() is called, or after two seconds.
class Port53Resolver {
public:
    explicit Port53Resolver(testsupport::DnsTestServer& table) : table_(table) {}
    ~Port53Resolver() {
        Release();
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    void Hold(const std::string& name) { held_.insert(name); }
    void Release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        wake_.notify_all();
    }
    bool HeldQueryArrived() const { return heldQueries_ > 0; }

    bool Start() {
        fd_.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (!fd_ || bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
        thread_ = std::thread([this] { Serve(); });
        return true;
    }

private:
    void Serve() {
        char buffer[1500];
        while (!stop_) {
            pollfd p{fd_.get(), POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = recvfrom(fd_.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) continue;
            const std::string query(buffer, static_cast<size_t>(n));
            if (held_.count(testsupport::ParseDnsQuery(query).name)) {
                ++heldQueries_;
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait_for(lock, std::chrono::seconds(2), [&] { return released_; });
            }
            const std::string reply = table_.Answer(query);
            if (!reply.empty())
                sendto(fd_.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }

    testsupport::DnsTestServer& table_;
    std::set<std::string> held_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool released_ = false;
    std::atomic<int> heldQueries_{0};
    UniqueFd fd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Runs body in a child of its own whose /etc/resolv.conf names 127.0.0.1, where the resolver
// serves table and holds the answers for the held names.  The child has only the forking thread,
// so its dialogs stay unshown: painting would wait for the parent's raster threads.  body's result, kNoOverlay, or 90
// when port 53 could not be had.
int WithResolver(testsupport::DnsTestServer& table, const std::set<std::string>& held,
                 const std::function<int(Port53Resolver&)>& body) {
    return testsupport::RunWithEtcOverlay(true, [&](const std::string&) {
        testsupport::UseLoopbackNameServer("timeout:5 attempts:1");
        Port53Resolver resolver(table);
        for (const std::string& name : held) resolver.Hold(name);
        if (!resolver.Start()) return 90;
        return body(resolver);
    });
}

TEST_F(RouteDialogTest, NamesAddTheirFirstAddressUnlessLoopbackKnownOrUnresolved) {
    REQUIRE_NETNS();
    testsupport::DnsTestServer table;
    table.AddA("two.test", "198.51.100.20");
    table.AddA("two.test", "198.51.100.10");
    table.AddA("loop.test", "127.0.0.5");
    table.AddA("known.test", "192.0.2.1");
    struct Case {
        const char* text;
        int action;
        const char* box;
        Routes after;
    };
    const Routes seeded = {{L"192.0.2.1", 0}};
    const Case cases[] = {
        {"two.test", 1, nullptr, {{L"192.0.2.1", 0}, {L"198.51.100.20", 1}}},
        {"loop.test", 0, nullptr, seeded},
        {"known.test", 1, "This route already exists", seeded},
        {"nowhere.test", 0, "Can not resolve your domain name.", seeded},
        // No address literal (inet_aton refuses it), so it is looked up as a name.
        {"256.1.1.1", 0, "Can not resolve your domain name.", seeded},
    };
    // Messages come from the GUI thread, not from the resolver's.
    uitest::GuiThreadBoxes guiBoxes(boxes_);
    SetMessageBoxHandler(&guiBoxes);
    // Each case's failures are numbered 10 * (case + 1) + check.
    const int rc = WithResolver(table, {}, [&](Port53Resolver&) {
        int number = 0;
        for (const Case& c : cases) {
            number += 10;
            CAdditionalRouteMgr::ReleaseInstance();
            Seed(seeded);
            boxes_.Clear();
            CDialogAdditionalRouteMgr dialog;
            dialog.OnInitDialog();
            if (!Add(dialog, c.text, c.action)) return number + 1;
            const std::vector<std::string> boxes = c.box ? std::vector<std::string>{c.box} : std::vector<std::string>{};
            if (boxes_.Texts() != boxes) return number + 2;
            if (Table() != c.after) return number + 3;
            if (dialog.routeList()->rowCount() != static_cast<int>(c.after.size())) return number + 4;
            if (!dialog.addButton()->isEnabled() || !dialog.deleteButton()->isEnabled()) return number + 5;
            if (guiBoxes.offGuiThread != 0) return number + 6;
        }
        // A resolved name stays in the host cache.
        std::string cached;
        if (!DnsCacheLookup("two.test", cached) || cached != "198.51.100.20") return 98;
        return WaitUntil([] { return CDialogAdditionalRouteMgr::RunningResolvers() == 0; }) ? 0 : 99;
    });
    SetMessageBoxHandler(&boxes_);
    if (rc == testsupport::kNoOverlay) GTEST_SKIP() << "no overlay for /etc";
    EXPECT_EQ(rc, 0);
}

// The dialog goes while the resolver still waits for the DNS server (which answers when
// released or after two seconds): the answer, when it comes, changes nothing, whether the dialog
// was closed and destroyed, only closed, or destroyed by its owner without being closed.
TEST_F(RouteDialogTest, ClosingDuringAResolveDropsTheAnswer) {
    REQUIRE_NETNS();
    testsupport::DnsTestServer table;
    table.AddA("slow.test", "198.51.100.77");
    const struct {
        const char* name;
        bool closed;
        bool destroyed;
    } cases[] = {{"closed and destroyed", true, true}, {"closed", true, false}, {"destroyed", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int rc = WithResolver(table, {"slow.test"}, [&](Port53Resolver& resolver) {
            Seed({{L"192.0.2.1", 1}});
            const std::string before = RouteFile();
            auto dialog = std::make_unique<CDialogAdditionalRouteMgr>();
            dialog->OnInitDialog();
            dialog->addressEdit()->setText("slow.test");
            dialog->actionCombo()->setCurrentIndex(1);
            dialog->addButton()->click();
            if (!dialog->Resolving()) return 1;
            if (!WaitUntil([&] { return resolver.HeldQueryArrived(); })) return 2;
            if (c.closed) {
                dialog->reject();  // what Esc and the close box do
                if (dialog->Resolving() || !dialog->addButton()->isEnabled()) return 3;
            }
            if (c.destroyed) dialog.reset();
            resolver.Release();
            if (!WaitUntil([] { return CDialogAdditionalRouteMgr::RunningResolvers() == 0; })) return 4;
            QCoreApplication::processEvents();
            if (RouteFile() != before) return 5;
            if (Table() != Routes{{L"192.0.2.1", 1}}) return 6;
            if (!boxes_.Texts().empty()) return 7;
            if (dialog && dialog->routeList()->rowCount() != 1) return 8;
            return 0;
        });
        if (rc == testsupport::kNoOverlay) GTEST_SKIP() << "no overlay for /etc";
        EXPECT_EQ(rc, 0);
    }
}

// The name goes to a name server that never answers, with the resolver's own time-outs: closing
// or destroying the dialog calls the lookup off and joins its thread within a second, so no
// resolver is left to store into the host cache when the program ends.
TEST_F(RouteDialogTest, ClosingDuringAStalledLookupLeavesNoResolverRunning) {
    REQUIRE_NETNS();
    const struct {
        const char* name;
        bool closed;
    } cases[] = {{"closed", true}, {"destroyed", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int rc = testsupport::RunWithEtcOverlay(true, [&](const std::string&) {
            testsupport::UseLoopbackNameServer();
            testsupport::DnsTestServer table;
            testsupport::Port53Server names(table);
            names.Silence("silent-route.test");
            if (!names.Start()) return 90;
            auto dialog = std::make_unique<CDialogAdditionalRouteMgr>();
            dialog->OnInitDialog();
            dialog->addressEdit()->setText("silent-route.test");
            dialog->addButton()->click();
            if (!dialog->Resolving()) return 1;
            if (!WaitUntil([&] { return names.SilentQueries() > 0; }, 10000)) return 2;
            const bool quick = testsupport::ReturnsWithin(1000, [&] {
                if (c.closed) {
                    dialog->reject();
                } else {
                    dialog.reset();
                }
            });
            if (!quick) return 3;
            if (CDialogAdditionalRouteMgr::RunningResolvers() != 0) return 4;
            if (dialog && (dialog->Resolving() || !dialog->addButton()->isEnabled())) return 5;
            dialog.reset();
            return DnsCacheContains("silent-route.test") ? 6 : 0;
        });
        if (rc == testsupport::kNoOverlay) GTEST_SKIP() << "no overlay for /etc";
        EXPECT_EQ(rc, 0);
    }
}

}  // namespace
