// The grouped combo box and the node list: header sharing and order, deletion, header-skipping
// keys, clicks on headers, type-ahead, Esc, labels (cut between characters) and drawn rows.
#include "ui/group_combo.h"

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include "account/agent_config.h"
#include "account/country.h"
#include "account/node_store.h"
#include "connect/proxy_mode.h"
#include "foundation/language.h"
#include "foundation/sysutil.h"
#include "ui_wait.h"

namespace {

using uitest::WaitUntil;

// "#name" rows become headers, the rest items of the header above.
void Fill(CGroupComboBox& combo, const std::vector<std::string>& rows) {
    int header = -1;
    for (const std::string& row : rows) {
        if (row[0] == '#') {
            header = combo.AddGroup(QString::fromStdString(row.substr(1)), false);
        } else {
            combo.AddItem(new CGroupComboBoxItem(QString::fromStdString(row)), header);
        }
    }
}

std::vector<std::string> Rows(const CGroupComboBox& combo) {
    std::vector<std::string> rows;
    for (int row = 0; row < combo.count(); ++row)
        rows.push_back((combo.IsHeaderRow(row) ? "#" : "") + combo.itemText(row).toStdString());
    return rows;
}

void Key(QObject* target, int key, const QString& text = QString()) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QCoreApplication::sendEvent(target, &press);
}

int ListRow(const CGroupComboBox& combo) {
    return combo.IsPopupOpen() ? combo.view()->currentIndex().row() : combo.currentIndex();
}

TEST(GroupComboBox, GroupsShareHeadersIgnoringCaseAndKeepTheOrderTheyWereMadeIn) {
    CGroupComboBox combo;
    const int work = combo.AddGroup("Work", false);
    const int home = combo.AddGroup("Home", false);
    const int sorted = combo.AddGroup("Sorted", true);
    EXPECT_EQ(combo.AddGroup("work", false), work);
    EXPECT_EQ(combo.AddGroup("WORK", true), work);
    EXPECT_EQ(combo.GetHeaderCount(), 3);
    EXPECT_EQ(combo.count(), 0);  // headers show with their first item

    // Items arrive out of group order; unsorted groups append, the sorted one bisects.
    EXPECT_EQ(combo.AddItem(new CGroupComboBoxItem("delta"), sorted), 1);
    combo.AddItem(new CGroupComboBoxItem("w1"), work);
    combo.AddItem(new CGroupComboBoxItem("Alpha"), sorted);
    combo.AddItem(new CGroupComboBoxItem("h1"), home);
    combo.AddItem(new CGroupComboBoxItem("charlie"), sorted);
    combo.AddItem(new CGroupComboBoxItem("w2"), work);
    combo.AddItem(new CGroupComboBoxItem("Bravo"), sorted);
    combo.AddItem(new CGroupComboBoxItem("bravo"), sorted);  // equal ignoring case: goes first
    EXPECT_EQ(Rows(combo), (std::vector<std::string>{"#Work", "w1", "w2", "#Home", "h1", "#Sorted", "Alpha", "bravo",
                                                     "Bravo", "charlie", "delta"}));
    EXPECT_EQ(combo.currentIndex(), -1);  // nothing chosen by filling
    EXPECT_EQ(combo.FirstItemRow(), 1);
    EXPECT_EQ(combo.AddItem(new CGroupComboBoxItem("lost"), 7), -1);
    EXPECT_EQ(combo.GetHeader(work)->text, "Work");  // the first spelling
}

TEST(GroupComboBox, DeletingTheLastItemOfAGroupTakesItsHeaderWhichComesBackWithTheNextItem) {
    const std::vector<std::string> start = {"#A", "a1", "a2", "#B", "b1", "#C", "c1"};
    const struct {
        const char* name;
        std::vector<int> deletes;
        std::vector<std::string> rows;
    } cases[] = {
        {"middle of a group", {1}, {"#A", "a2", "#B", "b1", "#C", "c1"}},
        {"last of a group before another", {4}, {"#A", "a1", "a2", "#C", "c1"}},
        {"last of the last group", {6}, {"#A", "a1", "a2", "#B", "b1"}},
        {"both of the first group", {1, 1}, {"#B", "b1", "#C", "c1"}},
        {"a row past the end", {7}, start},
        {"everything", {6, 4, 2, 1}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CGroupComboBox combo;
        Fill(combo, start);
        for (int row : c.deletes) combo.DeleteRow(row);
        EXPECT_EQ(Rows(combo), c.rows);
    }
    // A removed header keeps its place in the group order.
    CGroupComboBox combo;
    Fill(combo, start);
    combo.DeleteRow(4);
    combo.AddItem(new CGroupComboBoxItem("b2"), 1);
    EXPECT_EQ(Rows(combo), (std::vector<std::string>{"#A", "a1", "a2", "#B", "b2", "#C", "c1"}));
    EXPECT_EQ(combo.FirstItemRow(), 1);
    combo.ResetContent();
    EXPECT_EQ(combo.FirstItemRow(), -1);
    EXPECT_EQ(combo.GetHeaderCount(), 3);
}

TEST(GroupComboBox, NavigationKeysNeverStopOnAHeader) {
    // 0 #A, 1 a1, 2 a2, 3 #B, 4 b1, 5 b2, 6 #C, 7 c1; three rows visible.
    const std::vector<std::string> rows = {"#A", "a1", "a2", "#B", "b1", "b2", "#C", "c1"};
    const struct {
        int from;
        int key;
        int to;
    } cases[] = {
        {2, Qt::Key_Down, 4},     {1, Qt::Key_Down, 2},     {7, Qt::Key_Down, 7},     {4, Qt::Key_Up, 2},
        {7, Qt::Key_Up, 5},       {1, Qt::Key_Up, 1},       {-1, Qt::Key_Down, 1},    {-1, Qt::Key_Up, 1},
        {1, Qt::Key_PageDown, 2}, {2, Qt::Key_PageDown, 4}, {5, Qt::Key_PageDown, 7}, {4, Qt::Key_PageDown, 5},
        {5, Qt::Key_PageUp, 2},   {4, Qt::Key_PageUp, 2},   {2, Qt::Key_PageUp, 1},   {7, Qt::Key_PageUp, 5},
    };
    for (bool open : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << (open ? "open" : "closed") << " from " << c.from << " key " << c.key);
            CGroupComboBox combo;
            combo.setMaxVisibleItems(3);
            Fill(combo, rows);
            combo.SelectRow(c.from);
            if (open) combo.showPopup();
            Key(open ? static_cast<QObject*>(combo.view()) : &combo, c.key);
            EXPECT_EQ(ListRow(combo), c.to);
            EXPECT_EQ(combo.currentIndex(), c.to);
            if (c.to >= 0) {
                EXPECT_EQ(combo.EditText(), combo.itemText(c.to));
            }
            combo.hidePopup();
        }
    }
}

TEST(GroupComboBox, UpOnTheFirstItemShowsTheFirstHeaderInTheOpenList) {
    CGroupComboBox combo;
    combo.setMaxVisibleItems(5);
    std::vector<std::string> rows = {"#First"};
    for (int i = 0; i < 30; ++i) rows.push_back("item" + std::to_string(i));
    Fill(combo, rows);
    combo.SelectRow(1);
    combo.showPopup();
    ASSERT_TRUE(combo.IsPopupOpen());
    // A list shorter than its rows, whatever height the style gave it.
    combo.view()->window()->resize(combo.view()->window()->width(), 5 * 16 + 4);
    // The open list lays itself out on the event loop; then row 1 goes to its top.
    ASSERT_TRUE(WaitUntil([&] {
        combo.view()->scrollTo(combo.model()->index(1, 0), QAbstractItemView::PositionAtTop);
        return combo.view()->indexAt(QPoint(2, 2)).row() == 1;
    }));
    Key(combo.view(), Qt::Key_Up);
    EXPECT_EQ(combo.currentIndex(), 1);
    EXPECT_EQ(combo.view()->indexAt(QPoint(2, 2)).row(), 0);
}

TEST(GroupComboBox, AClickOnAHeaderKeepsTheListOpenAndChoosesNothing) {
    CGroupComboBox combo;
    combo.resize(200, 24);
    combo.show();
    Fill(combo, {"#A", "a1", "#B", "b1"});
    combo.SelectRow(1);
    combo.showPopup();
    ASSERT_TRUE(combo.IsPopupOpen());
    QWidget* viewport = combo.view()->viewport();
    const auto click = [&](int row, QEvent::Type type) {
        const QPointF at = combo.view()->visualRect(combo.model()->index(row, 0)).center();
        QMouseEvent e(type, at, viewport->mapToGlobal(at), Qt::LeftButton,
                      type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(viewport, &e);
    };
    for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease, QEvent::MouseButtonDblClick,
                              QEvent::MouseButtonRelease}) {
        click(2, type);
        EXPECT_TRUE(combo.IsPopupOpen());
        EXPECT_EQ(combo.currentIndex(), 1);
    }
    // An item row is chosen and closes the list (the list may ignore a release right after opening).
    ASSERT_TRUE(WaitUntil([&] {
        click(3, QEvent::MouseButtonPress);
        click(3, QEvent::MouseButtonRelease);
        return !combo.IsPopupOpen();
    }));
    EXPECT_EQ(combo.currentIndex(), 3);
}

TEST(GroupComboBox, TypingInTheOpenListFindsTheNextItemByPrefix) {
    CGroupComboBox combo;
    Fill(combo, {"#Europe", "Berlin", "Bern", "#Asia", "Bangkok", "Seoul"});
    combo.showPopup();
    const struct {
        QString typed;
        int row;  // -1: the key is not taken
        QString edit;
        int selStart, selLength;
    } steps[] = {
        {"b", 1, "Berlin", 1, 5}, {"E", 1, "Berlin", 2, 4},  // "be" still fits the current row
        {"r", 1, "Berlin", 3, 3}, {"n", 2, "Bern", 4, 0},    // "bern": the next one that starts so
        {"x", -1, "Bern", 4, 0},                             // "bernx" fits nothing
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.typed.toStdString());
        const int before = combo.currentIndex();
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, s.typed);
        QCoreApplication::sendEvent(combo.view(), &press);
        EXPECT_EQ(combo.currentIndex(), s.row < 0 ? before : s.row);
        EXPECT_EQ(combo.EditText(), s.edit);
        EXPECT_EQ(combo.EditSelectionStart(), s.selStart);
        EXPECT_EQ(combo.EditSelectionLength(), s.selLength);
    }
    // The search goes on from the current row and wraps past the end, skipping headers.
    combo.SelectRow(5);
    combo.SetEditText("", 0, 0);
    Key(combo.view(), 0, "b");
    EXPECT_EQ(combo.currentIndex(), 1);
    combo.SelectRow(2);
    combo.SetEditText("", 0, 0);
    Key(combo.view(), 0, "b");
    EXPECT_EQ(combo.currentIndex(), 2);
    combo.SetEditText("Bern", 0, 4);
    Key(combo.view(), 0, "b");  // the selection is replaced: "b" from Bern on
    EXPECT_EQ(combo.currentIndex(), 2);

    // Without type-ahead the key is left alone.
    combo.typeAhead = false;
    combo.SelectRow(1);
    combo.SetEditText("", 0, 0);
    Key(combo.view(), 0, "s");
    EXPECT_NE(combo.currentIndex(), 5);
}

TEST(GroupComboBox, EscPutsBackTheTextOfWhenTheListOpenedAndItsItem) {
    const struct {
        const char* saved;
        int row;
    } cases[] = {{"bern", 2}, {"Nowhere", -1}, {"", -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.saved);
        CGroupComboBox combo;
        Fill(combo, {"#Europe", "Berlin", "Bern", "#Asia", "Seoul"});
        combo.SetEditText(c.saved, 0, 0);
        combo.showPopup();
        combo.SelectRow(4);
        Key(combo.view(), Qt::Key_Escape);
        EXPECT_FALSE(combo.IsPopupOpen());
        EXPECT_EQ(combo.currentIndex(), c.row);
        EXPECT_EQ(combo.EditText(), c.saved);
        EXPECT_EQ(combo.EditSelectionStart(), 0);
        EXPECT_EQ(combo.EditSelectionLength(), static_cast<int>(strlen(c.saved)));
    }
}

TEST(GroupComboBox, SelectByTextPrefersTheWholeTextThenTheFirstPrefix) {
    const struct {
        const char* text;
        int row;
    } cases[] = {{"bra", 3}, {"BRAZ", 2}, {"b", 2}, {"#A", -1}, {"Asia", -1}, {"", -1}, {"q", -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        CGroupComboBox combo;
        Fill(combo, {"#A", "Andorra", "Brazil", "Bra", "#Asia", "Chile"});
        combo.SelectRow(5);
        combo.SetEditText(c.text, 0, 0);
        EXPECT_EQ(combo.SelectByText(), c.row);
        EXPECT_EQ(combo.currentIndex(), c.row < 0 ? 5 : c.row);
    }
    // Down with no selection selects by the edit text first.
    CGroupComboBox combo;
    Fill(combo, {"#A", "Andorra", "Brazil"});
    combo.SetEditText("br", 0, 2);
    Key(&combo, Qt::Key_Down);
    EXPECT_EQ(combo.currentIndex(), 2);
}

TEST(GroupComboBox, BackspaceInTheOpenListGoesToRowZeroKeepingTheEditSelection) {
    CGroupComboBox combo;
    Fill(combo, {"#A", "Andorra", "Brazil"});
    combo.SelectRow(2);
    combo.showPopup();
    combo.SetEditText("Brazil", 2, 3);
    Key(combo.view(), Qt::Key_Backspace);
    EXPECT_EQ(combo.currentIndex(), 0);
    EXPECT_EQ(combo.EditText(), "Brazil");
    EXPECT_EQ(combo.EditSelectionStart(), 2);
    EXPECT_EQ(combo.EditSelectionLength(), 3);
}

TEST(NodeLabels, CutBetweenCharactersNeverInsideOne) {
    const struct {
        std::string text;
        size_t max;
        std::string cut;
    } cases[] = {
        {"abc", 5, "abc"},
        {"abcdef", 3, "abc"},
        {"a\xC3\xA9", 2, "a"},  // é would be split
        {"a\xC3\xA9", 3, "a\xC3\xA9"},
        {"\xE4\xB8\xAD\xE6\x96\x87", 5, "\xE4\xB8\xAD"},  // 中文
        {"\xF0\x9F\x98\x80x", 3, ""},                     // a four-byte character
        {"\xF0\x9F\x98\x80x", 4, "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(CutUtf8(c.text, c.max), c.cut);
    }

    // Long remarks and groups of two- and three-byte characters stay whole characters.
    NodeFields node;
    node.type = kNodeTypeShadowsocks;
    node.remarks.clear();
    for (int i = 0; i < 600; ++i) node.remarks += "\xC3\xA9";
    for (int i = 0; i < 40; ++i) node.group += "\xE4\xB8\xAD";
    for (const std::string& label : {CProxyListGroupComboBoxWithIcons::ListLabel(node, false),
                                     CProxyListGroupComboBoxWithIcons::FaceLabel(node, false)}) {
        EXPECT_LE(label.size(), 999u);
        EXPECT_GE(label.size(), 997u);
        EXPECT_FALSE(QString::fromUtf8(label.c_str()).contains(QChar::ReplacementCharacter));
    }
    const std::string face = CProxyListGroupComboBoxWithIcons::FaceLabel(node, false);
    // The group prefix is 33 whole characters (99 bytes): " -> " no longer fits.
    EXPECT_EQ(face.substr(0, 5 + 99 + 2), "[SR] " + node.group.substr(0, 99) + "\xC3\xA9");
}

TEST(NodeLabels, ListAndFaceTexts) {
    const struct {
        int type;
        const char* remarks;
        const char* group;
        bool hidden;
        const char* list;
        const char* face;
    } cases[] = {
        {6, "HK 1", "Asia", false, "[SR] HK 1", "[SR] Asia -> HK 1"},
        {6, "HK 1", "", false, "[SR] HK 1", "[SR] Default Group -> HK 1"},
        {5, "", "Work", false, "[S5] node.example:1080", "[S5] Work -> node.example:1080"},
        {4, "", "", true, "[-] -:-", "[-] -:-"},
        {3, "Office", "", true, "[HTTP] Office", "[HTTP] Default Group -> Office"},
        {9, "", "", false, "[N/A] node.example:1080", "[N/A] Default Group -> node.example:1080"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        NodeFields node;
        node.type = c.type;
        node.remarks = c.remarks;
        node.group = c.group;
        node.host = "node.example";
        node.port = 1080;
        EXPECT_EQ(CProxyListGroupComboBoxWithIcons::ListLabel(node, c.hidden), c.list);
        EXPECT_EQ(CProxyListGroupComboBoxWithIcons::FaceLabel(node, c.hidden), c.face);
    }
}

class NodeListTest : public ::testing::Test {
protected:
    void SetUp() override {
        CNodeMgr::ReleaseInstance();
        ResetAgentConfigForTest();
        store_ = CNodeMgr::GetInstance();
    }
    void TearDown() override {
        CNodeMgr::ReleaseInstance();
        ResetAgentConfigForTest();
    }
    CNodeInfo* Add(const char* host, const char* group, const char* remarks = "", int type = kNodeTypeSocks5,
                   int country = -1) {
        NodeParams p;
        p.type = type;
        p.host = host;
        p.port = 1080;
        p.group = group;
        p.remarks = remarks;
        p.countryIndex = country;
        return store_->AddNodeFromRecord(kNodeSourceLocal, p);
    }
    CNodeMgr* store_ = nullptr;
};

TEST_F(NodeListTest, FillsGroupsFromTheStoreAndTheFaceShowsTheGroup) {
    Add("a.example", "Work", "HK 1", kNodeTypeShadowsocks);  // id 0
    Add("b.example", "");                                    // id 1
    Add("c.example", "work");                                // id 2
    Add("d.example", "Asia");                                // id 3
    CProxyListGroupComboBoxWithIcons combo;
    combo.LoadNodes(3);
    EXPECT_EQ(Rows(combo), (std::vector<std::string>{"#Work", "[SR] HK 1", "[S5] c.example:1080", "#Default Group",
                                                     "[S5] b.example:1080", "#Asia", "[S5] d.example:1080"}));
    EXPECT_FALSE(combo.autoWidth);
    EXPECT_EQ(combo.currentIndex(), 6);
    EXPECT_EQ(combo.FaceText(), "[S5] Asia -> d.example:1080");
    EXPECT_EQ(combo.GetItemNode(6)->GetId(), 3);
    EXPECT_EQ(combo.GetItemNode(0), nullptr);
    EXPECT_EQ(combo.GetItemNode(99), nullptr);
    EXPECT_EQ(combo.SelectNodeById(0), 1);
    EXPECT_EQ(combo.FaceText(), "[SR] Work -> HK 1");
    EXPECT_EQ(combo.SelectNodeById(42), -1);

    // A refill keeps the group order of the first load, even for a group now shown first.
    store_->RemoveNode(0);
    store_->RemoveNode(2);
    combo.LoadNodes(1);
    EXPECT_EQ(Rows(combo),
              (std::vector<std::string>{"#Default Group", "[S5] b.example:1080", "#Asia", "[S5] d.example:1080"}));
    EXPECT_EQ(combo.GetHeaderCount(), 3);

    // Hidden addresses, once the provider asks for it.
    ASSERT_EQ(ParseAgentConfigText(R"({"hidden_ip_port": 1})"), 1);
    combo.LoadNodes(1);
    EXPECT_EQ(combo.itemText(1), "[-] -:-");
    EXPECT_EQ(combo.FaceText(), "[-] -:-");
}

TEST_F(NodeListTest, WhichNodeIsSelectedAfterALoad) {
    const struct {
        const char* name;
        int nodes;
        int current;  // -1: none
        int argument;
        int selectedId;  // -1: no selection
    } cases[] = {
        {"-1 picks id 0", 3, 2, -1, 0},
        {"-1 without id 0 picks the current", 3, 2, -1, 2},
        {"an id", 3, 2, 1, 1},
        {"an unknown id falls back to the current", 3, 2, 7, 2},
        {"no current: nothing", 3, -1, 7, -1},
        {"empty store", 0, -1, -1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CNodeMgr::ReleaseInstance();
        store_ = CNodeMgr::GetInstance();
        for (int i = 0; i < c.nodes; ++i) Add(("n" + std::to_string(i) + ".example").c_str(), "G");
        if (std::string(c.name) == "-1 without id 0 picks the current") store_->RemoveNode(0);
        if (c.current >= 0) store_->SelectNode(c.current);
        CProxyListGroupComboBoxWithIcons combo;
        combo.LoadNodes(c.argument);
        const CNodeInfo* node = combo.GetItemNode(combo.currentIndex());
        EXPECT_EQ(node ? node->GetId() : -1, c.selectedId);
    }
}

QImage Solid(QColor colour) {
    QImage image(16, 16, QImage::Format_ARGB32);
    image.fill(colour);
    return image;
}

QColor ColorRef(uint32_t bgr) {
    return QColor(bgr & 0xFF, (bgr >> 8) & 0xFF, (bgr >> 16) & 0xFF);
}

// A node row of the open list as its item draws it, over a cyan background.
QImage DrawRow(const CProxyListGroupComboBoxItemWithIcon& item, const QComboBox& combo, const QRect& rowRect,
               bool selected = false) {
    QImage image(rowRect.size(), QImage::Format_ARGB32);
    image.fill(Qt::cyan);
    QPainter painter(&image);
    QStyleOptionViewItem option;
    option.rect = rowRect;
    option.palette = combo.palette();
    if (selected) option.state |= QStyle::State_Selected;
    item.Draw(painter, option);
    painter.end();
    return image;
}

TEST_F(NodeListTest, NodeRowsShowFlagFillAndTheLatencyColour) {
    CNodeInfo* node = Add("a.example", "G", "", kNodeTypeSocks5, 1);
    CProxyListGroupComboBoxWithIcons combo;
    combo.ImageList() = {Solid(Qt::red), Solid(Qt::green)};
    const QRect rowRect(0, 0, 300, 20);
    const int boxLeft = 300 - 300 * 18 / 100;
    const struct {
        uint32_t latency;
        bool selected;
    } cases[] = {{0, false}, {35, false}, {180, true}, {900, false}, {5000, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.latency);
        node->latency = c.latency;
        CProxyListGroupComboBoxItemWithIcon item("x", node->GetCountryIndex(), node);
        item.owner = &combo;
        const QImage image = DrawRow(item, combo, rowRect, c.selected);
        // Flag 1 at x 4, one pixel down in a 20-pixel row.
        EXPECT_EQ(image.pixelColor(4, 1), QColor(Qt::green));
        EXPECT_EQ(image.pixelColor(19, 16), QColor(Qt::green));
        EXPECT_EQ(image.pixelColor(4, 0), QColor(Qt::cyan));
        // The text area's fill, at its edge where no text reaches.
        EXPECT_EQ(image.pixelColor(31, 0), c.selected ? combo.palette().color(QPalette::Highlight) : QColor(Qt::white));
        EXPECT_EQ(image.pixelColor(boxLeft - 1, 19),
                  c.selected ? combo.palette().color(QPalette::Highlight) : QColor(Qt::white));
        // The latency box: the colour of the latency, whatever the selection.
        EXPECT_EQ(image.pixelColor(299, 0), ColorRef(LatencyToColor(static_cast<int>(c.latency))));
        EXPECT_EQ(image.pixelColor(boxLeft, 19), ColorRef(LatencyToColor(static_cast<int>(c.latency))));
    }
    EXPECT_NE(ColorRef(LatencyToColor(35)), ColorRef(LatencyToColor(900)));
}

TEST_F(NodeListTest, TheClosedFaceShowsTheChosenNodesFlagAndLatency) {
    Add("a.example", "G", "", kNodeTypeSocks5, 0)->latency = 300;
    CProxyListGroupComboBoxWithIcons combo;
    combo.resize(400, 30);
    combo.LoadNodes(0);
    combo.ImageList() = {Solid(Qt::blue)};
    ASSERT_EQ(combo.currentIndex(), 1);
    const QImage face = combo.grab().toImage();
    // The flag at x 4 on the face row; the latency box at the right of the face.
    bool flagFound = false;
    for (int y = 0; y < face.height() && !flagFound; ++y) flagFound = face.pixelColor(6, y) == QColor(Qt::blue);
    EXPECT_TRUE(flagFound);
    bool boxFound = false;
    const QColor box = ColorRef(LatencyToColor(300));
    for (int x = 200; x < face.width() && !boxFound; ++x) boxFound = face.pixelColor(x, 15) == box;
    EXPECT_TRUE(boxFound);
}

// Whether anything but the fill was drawn inside a box.
bool DrawnOn(const QImage& image, const QRect& box, const QColor& fill) {
    for (int y = box.top(); y <= box.bottom(); ++y)
        for (int x = box.left(); x <= box.right(); ++x)
            if (image.pixelColor(x, y) != fill) return true;
    return false;
}

// A latency of 0 is not known (never measured, or the probe failed): the list row and the closed
// face show no figure, which "0 ms" would read as the best value; a measured one shows its figure.
TEST_F(NodeListTest, AnUnknownLatencyShowsNoFigure) {
    CNodeInfo* node = Add("a.example", "G");
    struct : CProxyListGroupComboBoxWithIcons {
        using CGroupComboBox::FaceRect;
    } combo;
    combo.resize(400, 30);
    combo.LoadNodes(0);
    ASSERT_EQ(combo.currentIndex(), 1);
    const struct {
        const char* name;
        uint32_t latency;
        bool figure;
    } cases[] = {{"never measured or failed", 0, false}, {"measured", 35, true}, {"slow", 900, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        node->latency = c.latency;
        const QColor fill = ColorRef(LatencyToColor(static_cast<int>(c.latency)));

        // A row of the open list.
        const QRect rowRect(0, 0, 300, 20);
        const QRect box(300 - 300 * 18 / 100, 0, 300 * 18 / 100, 20);
        CProxyListGroupComboBoxItemWithIcon item("x", -1, node);
        item.owner = &combo;
        const QImage row = DrawRow(item, combo, rowRect);
        EXPECT_EQ(row.pixelColor(box.right(), 0), fill);
        EXPECT_EQ(DrawnOn(row, box, fill), c.figure);

        // The closed face: the right-most 18 % of its text field, less the flag's 30 pixels.
        const QImage face = combo.grab().toImage();
        const QRect field = combo.FaceRect().adjusted(30, 0, 0, 0);
        const int width = field.width() * 18 / 100;
        const QRect faceBox(field.right() - width + 1, field.top(), width, field.height());
        EXPECT_EQ(face.pixelColor(faceBox.right() - 1, faceBox.top() + 1), fill);
        EXPECT_EQ(DrawnOn(face, faceBox, fill), c.figure);
    }

    // A row without a node has no latency to show.
    const CProxyListGroupComboBoxItemWithIcon empty("x", -1, nullptr);
    EXPECT_FALSE(DrawnOn(DrawRow(empty, combo, QRect(0, 0, 300, 20)), QRect(300 - 54, 0, 54, 20), QColor(Qt::cyan)));
}

TEST(IconCombos, ModesAndCountriesFillTheirListsAndDrawTheirIcons) {
    CComboBoxRundiMode modes;
    modes.LoadModes();
    // In place of bitmap 156 (not loaded here), one colour per mode type.
    const QColor typeColours[] = {Qt::red, Qt::green, Qt::blue, Qt::yellow, Qt::gray};
    modes.ImageList().clear();
    for (const QColor& colour : typeColours) modes.ImageList().push_back(Solid(colour));
    const auto& all = CProxyModeMgr::GetInstance()->GetModes();
    ASSERT_EQ(modes.count(), static_cast<int>(all.size()));
    EXPECT_EQ(modes.currentIndex(), 0);
    for (int row = 0; row < modes.count(); ++row) {
        const std::wstring& name = IsSimplifiedChineseLocale() ? all[row]->name2 : all[row]->name;
        EXPECT_EQ(modes.itemText(row).toStdWString(), name);
        EXPECT_EQ(modes.IconIndex(row), all[row]->type);
    }

    CComboBoxRundiAddProxy countries;
    countries.LoadCountries();
    ASSERT_EQ(countries.count(), GetCountryCount());
    for (int row = 0; row < countries.count(); ++row)
        EXPECT_EQ(countries.itemText(row).toStdString(), GetCountryName(row));
    EXPECT_EQ(countries.currentIndex(), -1);

    // Rows: selected 100,100,100, others white; icons at x 4 where the class has them.
    CComboBoxRundiText text;
    text.AddItem("plain", nullptr);
    CComboBoxIcon base;
    base.AddItem("plain", nullptr);
    countries.ImageList() = {Solid(Qt::red), Solid(Qt::green)};
    const struct {
        const char* name;
        CComboBoxIcon* combo;
        int row;
        QColor icon;  // invalid: none
    } cases[] = {
        {"mode", &modes, 1, typeColours[all[1]->type]},
        {"country", &countries, 1, Qt::green},
        {"text", &text, 0, QColor()},
        {"icon base", &base, 0, QColor()},
    };
    for (const auto& c : cases) {
        for (bool selected : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.name << (selected ? " selected" : ""));
            QImage image(120, 20, QImage::Format_ARGB32);
            image.fill(Qt::cyan);
            QPainter painter(&image);
            c.combo->DrawRow(painter, image.rect(), c.row, selected);
            painter.end();
            const QColor fill = selected ? QColor(100, 100, 100) : QColor(Qt::white);
            EXPECT_EQ(image.pixelColor(1, 10), fill);
            EXPECT_EQ(image.pixelColor(119, 0), fill);
            EXPECT_EQ(image.pixelColor(10, 10), c.icon.isValid() ? c.icon : fill);
        }
    }
}

}  // namespace
