// The events dialog against the real event list and its file; message boxes are recorded.
#include "ui/events_dialog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QTableWidget>
#include <QTest>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "dialog_fixture.h"
#include "list_keys.h"
#include "support/tempdir.h"
#include "ui/group_combo.h"
#include "ui/skin_controls.h"
#include "ui_wait.h"

using uitest::DialogTest;
using uitest::WaitUntil;

namespace {

class EventsDialogTest : public DialogTest {
protected:
    void SetUp() override {
        DialogTest::SetUp();
        CEventMgr::ReleaseInstance();
    }
    void TearDown() override {
        CEventMgr::ReleaseInstance();
        DialogTest::TearDown();
    }
    std::filesystem::path EventFile() const { return appDir_ / "config/event.ini"; }
    std::string EventFileText() const {
        std::ifstream in(EventFile());
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Writes event.ini and loads it as the main window's start-up does.
    void LoadFile(const std::string& text) {
        std::filesystem::create_directories(appDir_ / "config");
        testsupport::WriteTextFile(EventFile().string(), text);
        Events()->Load(Utf8ToWide(appDir_.path()).c_str());
    }
    static CEventMgr* Events() { return CEventMgr::GetInstance(); }
    // The items as "event|action|param".
    static std::vector<std::string> Items(const CEventMgr& events = *Events()) {
        std::vector<std::string> out;
        for (const EventItem& item : events.GetItems())
            out.push_back(std::to_string(item.eventType) + "|" + std::to_string(item.actionType) + "|" +
                          WideToUtf8(item.param));
        return out;
    }
    // The items as event.ini holds them now.
    std::vector<std::string> FileItems() const {
        CEventMgr reread;
        reread.Load(Utf8ToWide(appDir_.path()).c_str());
        return Items(reread);
    }
    static std::vector<std::string> Rows(const CDialogEventsMgr& dialog) {
        std::vector<std::string> rows;
        QTableWidget* list = dialog.eventList();
        for (int row = 0; row < list->rowCount(); ++row)
            rows.push_back(
                (list->item(row, 0)->text() + "|" + list->item(row, 1)->text() + "|" + list->item(row, 2)->text())
                    .toStdString());
        return rows;
    }
    static QPoint RowPoint(const CDialogEventsMgr& dialog, int row) {
        return uitest::ListRowPoint(dialog.eventList(), row);
    }
    static void ClickList(CDialogEventsMgr& dialog, const QPoint& at, Qt::MouseButton button = Qt::LeftButton) {
        uitest::ClickListRow(dialog.eventList(), at, button);
    }
};

TEST_F(EventsDialogTest, OpensWithItsTextsPreselectionsAndTheListAsLoaded) {
    // A type outside the table is listed with an empty name.
    LoadFile(
        "[basic]\neventtype1=0\nactiontype1=1\nparam1=game.exe\n"
        "eventtype2=9\nactiontype2=0\nparam2=odd.exe\n");
    CDialogEventsMgr dialog;
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    EXPECT_EQ(dialog.windowTitle().toStdString(), "Events management");
    const std::pair<int, const char*> labels[] = {{CDialogEventsMgr::kAddGroupId, "Add Events"},
                                                  {CDialogEventsMgr::kEventLabelId, "Event Type:"},
                                                  {CDialogEventsMgr::kActionLabelId, "Action Type:"},
                                                  {CDialogEventsMgr::kParamLabelId, "Action Param:"}};
    for (const auto& [id, text] : labels)
        EXPECT_EQ(dialog.findChild<QLabel*>(QString::number(id))->text().toStdString(), text) << id;
    EXPECT_EQ(dialog.addButton()->text().toStdString(), "Add");
    EXPECT_EQ(dialog.deleteButton()->text().toStdString(), "Delete");
    EXPECT_FALSE(dialog.deleteButton()->isEnabled());

    const std::vector<std::string> eventNames = {"Before Connect", "After Connect", "Before DisConnect",
                                                 "After DisConnect"};
    ASSERT_EQ(dialog.eventCombo()->count(), 4);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(dialog.eventCombo()->itemText(i).toStdString(), eventNames[i]);
    EXPECT_EQ(dialog.eventCombo()->currentText().toStdString(), "After DisConnect");
    ASSERT_EQ(dialog.actionCombo()->count(), 2);
    EXPECT_EQ(dialog.actionCombo()->itemText(0).toStdString(), "Terminatae process");
    EXPECT_EQ(dialog.actionCombo()->itemText(1).toStdString(), "Notify terminatae process");
    EXPECT_EQ(dialog.actionCombo()->currentText().toStdString(), "Terminatae process");

    QTableWidget* list = dialog.eventList();
    EXPECT_EQ(list->horizontalHeaderItem(0)->text().toStdString(), "Event Type");
    EXPECT_EQ(list->horizontalHeaderItem(1)->text().toStdString(), "Action Type");
    EXPECT_EQ(list->horizontalHeaderItem(2)->text().toStdString(), "Action Param");
    EXPECT_EQ(list->columnWidth(0), 120);
    EXPECT_EQ(list->columnWidth(1), 150);
    EXPECT_EQ(list->columnWidth(2), list->contentsRect().width() - 290);
    EXPECT_TRUE(list->showGrid());
    EXPECT_EQ(Rows(dialog), (std::vector<std::string>{"Before Connect|Notify terminatae process|game.exe",
                                                      "|Terminatae process|odd.exe"}));

    dialog.paramEdit()->setFocus();
    QTest::keyClick(&dialog, Qt::Key_Return);
    EXPECT_TRUE(dialog.isVisible());
    QTest::keyClick(&dialog, Qt::Key_Escape);
    EXPECT_FALSE(dialog.isVisible());
}

TEST_F(EventsDialogTest, AddSavesAtOnceAndPassesOverIncompleteInputAndDuplicates) {
    LoadFile("");
    struct Case {
        const char* name;
        int eventIndex;
        int actionIndex;
        const char* text;
        std::vector<std::string> items;  // afterwards
        const char* editAfter;
    };
    const Case cases[] = {
        {"defaults", 3, 0, "game.exe", {"3|0|game.exe"}, ""},
        {"trimmed", 0, 1, "  chat.exe\t", {"3|0|game.exe", "0|1|chat.exe"}, ""},
        {"same triple in other letters", 3, 0, " GAME.EXE ", {"3|0|game.exe", "0|1|chat.exe"}, ""},
        {"same name, other event", 2, 0, "game.exe", {"3|0|game.exe", "0|1|chat.exe", "2|0|game.exe"}, ""},
        {"empty", 1, 1, "", {"3|0|game.exe", "0|1|chat.exe", "2|0|game.exe"}, ""},
        {"blank", 1, 1, "   ", {"3|0|game.exe", "0|1|chat.exe", "2|0|game.exe"}, "   "},
        {"no event type", -1, 1, "x.exe", {"3|0|game.exe", "0|1|chat.exe", "2|0|game.exe"}, "x.exe"},
        {"no action type", 1, -1, "x.exe", {"3|0|game.exe", "0|1|chat.exe", "2|0|game.exe"}, "x.exe"},
    };
    CDialogEventsMgr dialog;
    dialog.show();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dialog.eventCombo()->setCurrentIndex(c.eventIndex);
        dialog.actionCombo()->setCurrentIndex(c.actionIndex);
        dialog.paramEdit()->setText(c.text);
        QTest::mouseClick(dialog.addButton(), Qt::LeftButton);
        EXPECT_EQ(Items(), c.items);
        EXPECT_EQ(dialog.paramEdit()->text().toStdString(), c.editAfter);
        EXPECT_EQ(dialog.eventList()->rowCount(), static_cast<int>(c.items.size()));
        // What the file holds comes back as the list.
        EXPECT_EQ(FileItems(), c.items);
    }
    EXPECT_TRUE(boxes_.Texts().empty());
    EXPECT_EQ(Rows(dialog), (std::vector<std::string>{"After DisConnect|Terminatae process|game.exe",
                                                      "Before Connect|Notify terminatae process|chat.exe",
                                                      "Before DisConnect|Terminatae process|game.exe"}));
}

TEST_F(EventsDialogTest, DeleteTakesOnlyTheMarkedRowAndTheLastTakesTheFile) {
    LoadFile(
        "[basic]\neventtype1=0\nactiontype1=0\nparam1=a.exe\n"
        "eventtype2=1\nactiontype2=0\nparam2=b.exe\n"
        "eventtype3=2\nactiontype3=1\nparam3=c.exe\n");
    CDialogEventsMgr dialog;
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    QTableWidget* list = dialog.eventList();
    const QPoint below(10, list->viewport()->height() - 2);
    ASSERT_LT(list->rowAt(below.y()), 0);

    // Without a mark Delete does nothing.
    dialog.OnDelete();
    EXPECT_EQ(Items().size(), 3u);
    ClickList(dialog, RowPoint(dialog, 1));
    EXPECT_EQ(dialog.SelectionMark(), 1);
    EXPECT_TRUE(dialog.deleteButton()->isEnabled());
    ClickList(dialog, below);
    EXPECT_EQ(dialog.SelectionMark(), -1);
    EXPECT_TRUE(list->selectedItems().isEmpty());
    EXPECT_FALSE(dialog.deleteButton()->isEnabled());
    ClickList(dialog, RowPoint(dialog, 1), Qt::RightButton);
    QTest::mouseClick(dialog.deleteButton(), Qt::LeftButton);
    EXPECT_EQ(Items(), (std::vector<std::string>{"0|0|a.exe", "2|1|c.exe"}));
    EXPECT_EQ(EventFileText(),
              "[basic]\neventtype1=0\nactiontype1=0\nparam1=a.exe\n"
              "eventtype2=2\nactiontype2=1\nparam2=c.exe\n");
    EXPECT_EQ(Rows(dialog), (std::vector<std::string>{"Before Connect|Terminatae process|a.exe",
                                                      "Before DisConnect|Notify terminatae process|c.exe"}));

    for (int left = 2; left > 0; --left) {
        ClickList(dialog, RowPoint(dialog, 0));
        QTest::mouseClick(dialog.deleteButton(), Qt::LeftButton);
    }
    EXPECT_TRUE(Items().empty());
    EXPECT_EQ(list->rowCount(), 0);
    EXPECT_FALSE(std::filesystem::exists(EventFile()));
}

// However the selection moved (keys after a click, keys alone once the list has the focus), the
// mark is the row shown selected, Delete takes that event and event.ini is written without it.
TEST_F(EventsDialogTest, KeysMoveTheMarkAndDeleteTakesTheRowShownSelected) {
    const std::vector<std::string> all = {"0|0|a.exe", "1|0|b.exe", "2|1|c.exe", "3|1|d.exe"};
    for (const uitest::KeyMove& move : uitest::KeyMovesInFourRows()) {
        SCOPED_TRACE(move.name);
        CEventMgr::ReleaseInstance();
        LoadFile(
            "[basic]\neventtype1=0\nactiontype1=0\nparam1=a.exe\n"
            "eventtype2=1\nactiontype2=0\nparam2=b.exe\n"
            "eventtype3=2\nactiontype3=1\nparam3=c.exe\n"
            "eventtype4=3\nactiontype4=1\nparam4=d.exe\n");
        ASSERT_EQ(Items(), all);
        CDialogEventsMgr dialog;
        dialog.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
        ASSERT_TRUE(uitest::MoveSelection(&dialog, dialog.eventList(), move));
        // What the user sees selected is what is marked.
        EXPECT_EQ(dialog.SelectionMark(), move.selected);
        ASSERT_TRUE(dialog.deleteButton()->isEnabled());
        QTest::mouseClick(dialog.deleteButton(), Qt::LeftButton);

        std::vector<std::string> left = all;
        left.erase(left.begin() + move.selected);
        EXPECT_EQ(Items(), left);
        EXPECT_EQ(FileItems(), left);
    }
}

// A row's event is the row's own copy: a list changed behind the dialog's back (here by Load of
// another file) leaves it intact, and Delete takes out the event the row shows.
TEST_F(EventsDialogTest, RowsKeepTheirOwnCopiesOfTheEvents) {
    LoadFile("[basic]\neventtype1=1\nactiontype1=0\nparam1=first.exe\n");
    CDialogEventsMgr dialog;
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    for (int i = 0; i < 64; ++i) Events()->Add(EventItem(0, 0, L"filler" + std::to_wstring(i) + L".exe"));
    Events()->Remove(EventItem(1, 0, L"first.exe"));
    Events()->Add(EventItem(1, 0, L"first.exe"));
    ASSERT_NE(dialog.RowItem(0), nullptr);
    EXPECT_EQ(dialog.RowItem(0)->param, L"first.exe");
    ClickList(dialog, RowPoint(dialog, 0));
    dialog.OnDelete();
    EXPECT_FALSE(Events()->Exists(EventItem(1, 0, L"first.exe")));
    EXPECT_EQ(Items().size(), 64u);
    EXPECT_EQ(dialog.eventList()->rowCount(), 64);
}

// The connect worker fires events the whole time the user adds and deletes them.
TEST_F(EventsDialogTest, EditsWhileAWorkerFiresEventsInALoop) {
    LoadFile("");
    // Names no process has: the actions look for processes and find none.
    const std::wstring prefix = L"zorvane-absent-" + std::to_wstring(getpid()) + L"-";
    CDialogEventsMgr dialog;
    dialog.show();
    std::atomic<bool> stop{false};
    std::atomic<long> fired{0};
    std::atomic<int> rounds{0};
    std::thread worker([&] {
        while (!stop) {
            for (int type = kEventBeforeConnect; type <= kEventAfterDisconnect; ++type) fired += Events()->Fire(type);
            ++rounds;
        }
    });
    constexpr int kEdits = 40;
    for (int i = 0; i < kEdits; ++i) {
        dialog.eventCombo()->setCurrentIndex(i % 4);
        dialog.actionCombo()->setCurrentIndex(i % 2);
        dialog.paramEdit()->setText(QString::fromStdWString(prefix + std::to_wstring(i) + L".exe"));
        dialog.OnAdd();
        if (i % 3 == 2) {
            ClickList(dialog, RowPoint(dialog, 0));
            dialog.OnDelete();
        }
    }
    // The worker went round while the list changed.  A round looks through every process for
    // each event, which takes seconds on a busy machine: the deadline only bounds a failure.
    EXPECT_TRUE(WaitUntil([&] { return rounds.load() > 2; }, 60000));
    stop = true;
    worker.join();
    EXPECT_GT(fired.load(), 0);
    EXPECT_TRUE(boxes_.Texts().empty());
    const size_t kept = kEdits - kEdits / 3;
    EXPECT_EQ(Items().size(), kept);
    EXPECT_EQ(dialog.eventList()->rowCount(), static_cast<int>(kept));
    CEventMgr reread;
    reread.Load(Utf8ToWide(appDir_.path()).c_str());
    EXPECT_EQ(reread.GetItems().size(), kept);
}

}  // namespace
