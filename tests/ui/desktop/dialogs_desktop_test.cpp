// The dialogs as a user meets them: opened over the main window on a desktop with a window
// manager, in the program's own skin.  Where the X server shows a drop-down list against its box,
// what a field shows of what was typed, what the link bar covers, how the node list cuts a long
// name, and how much of each dialog is left empty.  Screenshots go to test-artifacts/.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QCursor>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QTest>
#include <QWindow>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop_environment.h"
#include "dialog_fixture.h"
#include "empty_band.h"
#include "main_window_stage.h"
#include "program_skin.h"
#include "support/desktop_session.h"
#include "ui/dialog_quarnel_base.h"
#include "ui/events_dialog.h"
#include "ui/group_combo.h"
#include "ui/link_dialogs.h"
#include "ui/node_dialogs.h"
#include "ui/route_dialog.h"
#include "ui/settings_dialog.h"
#include "ui/skin.h"
#include "ui/skin_controls.h"

namespace {

using uidesktop::Screenshot;
using uidesktop::Shown;
using uitest::WaitUntil;

// The X server's word on where a window is.
std::optional<QPoint> OnScreen(const QWidget& window) {
    const QWindow* handle = window.windowHandle();
    if (handle == nullptr) return std::nullopt;
    const auto place = uidesktop::Desktop().PlaceOnScreen(handle->winId());
    if (!place || !place->viewable) return std::nullopt;
    return QPoint(place->x, place->y);
}

// The visible controls of a dialog, in its coordinates.
std::vector<QWidget*> ShownControls(const QWidget& dialog, const QWidget* except = nullptr) {
    std::vector<QWidget*> controls;
    for (QWidget* control : dialog.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
        if (control->isVisible() && control != except && !control->isWindow()) controls.push_back(control);
    return controls;
}

void ExpectNoEmptyBand(const QWidget& dialog, const std::string& what) {
    std::vector<QRect> covered;
    for (const QWidget* control : ShownControls(dialog)) {
        EXPECT_TRUE(dialog.contentsRect().contains(control->geometry()))
            << what << ": " << control->metaObject()->className() << " " << control->objectName().toStdString();
        covered.push_back(control->geometry());
    }
    EXPECT_LE(uitest::LargestEmptyBand(dialog, covered), 24) << what;
}

bool Dark(QRgb pixel, QRgb background) {
    return std::abs(qRed(pixel) - qRed(background)) + std::abs(qGreen(pixel) - qGreen(background)) +
               std::abs(qBlue(pixel) - qBlue(background)) >
           90;
}

// Columns of an image area holding ink (pixels far from the background colour).
std::vector<bool> InkColumns(const QImage& image, const QRect& area, QRgb background) {
    std::vector<bool> ink(area.width(), false);
    for (int x = 0; x < area.width(); ++x)
        for (int y = area.top(); y <= area.bottom() && !ink[x]; ++y)
            ink[x] = Dark(image.pixel(area.left() + x, y), background);
    return ink;
}

// From the first to the last inked column, 0 when there is no ink.
int InkWidth(const std::vector<bool>& ink) {
    const auto first = std::find(ink.begin(), ink.end(), true);
    if (first == ink.end()) return 0;
    const auto last = std::find(ink.rbegin(), ink.rend(), true);
    return static_cast<int>((ink.rend() - last) - (first - ink.begin()));
}

// The program's skin from the build, the main window of a node store shown on the desktop, message
// boxes recorded.  The skin the other desktop tests see is put back afterwards.
class DialogsOnADesktop : public ::testing::Test {
protected:
    void SetUp() override {
        SetMessageBoxHandler(&boxes_);
        QCursor::setPos(0, 0);  // no row follows the mouse
        ASSERT_TRUE(skin_.Load());
        if (prepareStore) prepareStore();
        ASSERT_TRUE(stage_.Open());
        ASSERT_TRUE(Shown(*stage_.window));
    }
    void TearDown() override {
        stage_.window.reset();
        SetMessageBoxHandler(nullptr);
    }
    QWidget* Owner() { return stage_.window.get(); }

    // Shows the dialog over its owner as running it does, and waits until it is on the screen.
    // The events of its showing are taken as they come, as the program's loop takes them: a wait
    // that keeps the loop from them for a while (asking the window manager, say) can let the
    // window manager finish its placement first and hide a mistake about the window's place.
    static void Open(QDialog& dialog) {
        dialog.setWindowModality(Qt::ApplicationModal);
        dialog.show();
        ASSERT_TRUE(WaitUntil([&] { return dialog.windowHandle() && dialog.windowHandle()->isExposed(); }, 15000));
        ASSERT_TRUE(Shown(dialog));
    }

    std::function<void()> prepareStore;
    // The skin outlives the stage, whose window paints with it.
    uidesktop::ProgramSkin skin_;
    uitest::MainWindowStage stage_;
    uitest::MessageBoxRecorder boxes_;
};

struct DialogCase {
    const char* name;
    std::function<std::unique_ptr<QDialog>(QWidget* owner)> make;
};

const DialogCase kDialogs[] = {
    {"node-socks-dialog", [](QWidget* o) { return std::make_unique<CDialogAddNewSOCKSProxy>(0, o); }},
    {"node-ssr-dialog", [](QWidget* o) { return std::make_unique<CDialogAddNewSSRProxy>(0, o); }},
    {"settings-dialog", [](QWidget* o) { return std::make_unique<CDialogSettings>(o); }},
    // The main window runs it without an owner.
    {"route-dialog", [](QWidget*) { return std::make_unique<CDialogAdditionalRouteMgr>(nullptr); }},
    {"events-dialog", [](QWidget* o) { return std::make_unique<CDialogEventsMgr>(o); }},
};

// Every list of every dialog drops down right under its box, where the X server shows the box,
// with the dialog wherever it was placed (well away from the screen's origin).
TEST_F(DialogsOnADesktop, EveryListDropsDownUnderItsBox) {
    for (const DialogCase& c : kDialogs) {
        SCOPED_TRACE(c.name);
        const std::unique_ptr<QDialog> dialog = c.make(Owner());
        Open(*dialog);
        Screenshot(*dialog, c.name);
        const std::optional<QPoint> origin = OnScreen(*dialog);
        ASSERT_TRUE(origin.has_value());
        EXPECT_GE(origin->x(), 100);
        int lists = 0;
        for (QComboBox* combo : dialog->findChildren<QComboBox*>()) {
            if (!combo->isVisible() || combo->count() == 0) continue;
            SCOPED_TRACE(combo->metaObject()->className() + (" " + combo->objectName().toStdString()) + " at " +
                         std::to_string(combo->y()));
            ++lists;
            const QPoint box = *origin + combo->mapTo(dialog.get(), QPoint(0, combo->height()));
            combo->showPopup();
            QWidget* popup = combo->view()->window();
            std::optional<QPoint> list;
            ASSERT_TRUE(WaitUntil([&] { return popup->isVisible() && (list = OnScreen(*popup)).has_value(); }));
            EXPECT_LE(std::abs(list->x() - box.x()), 3) << "list at " << list->x() << " box at " << box.x();
            EXPECT_LE(std::abs(list->y() - box.y()), 3) << "list at " << list->y() << " box bottom at " << box.y();
            combo->hidePopup();
            ASSERT_TRUE(WaitUntil([&] { return !popup->isVisible(); }));
        }
        EXPECT_GT(lists, 0);
    }
}

// A typed address of your own stays in the fields while you look at other presets; it reaches the
// settings only with Save.
TEST_F(DialogsOnADesktop, TheDnsAddressYouTypedSurvivesAVisitToAnotherPreset) {
    GetSettings()->networkSettings.public_dns1 = L"8.8.8.8";
    GetSettings()->networkSettings.public_dns2 = L"8.8.4.4";
    CDialogSettings dialog(Owner());
    Open(dialog);
    QComboBox* presets = dialog.dnsCombo();
    ASSERT_EQ(presets->currentIndex(), 1);
    const auto choose = [&](int row) {
        presets->showPopup();
        QAbstractItemView* list = presets->view();
        ASSERT_TRUE(WaitUntil([&] { return list->window()->isVisible(); }));
        const QModelIndex index = list->model()->index(row, 0);
        list->scrollTo(index);
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(index).center());
        ASSERT_TRUE(WaitUntil([&] { return !list->window()->isVisible(); }));
        ASSERT_EQ(presets->currentIndex(), row);
    };
    // Each key where the focus is: a "." moves on to the next part as in the program.
    const auto type = [&](const char* keys) {
        for (const char* k = keys; *k; ++k) QTest::keyClick(dialog.focusWidget(), *k);
    };

    choose(kOwnDnsRow);
    QTest::mouseClick(dialog.primaryDns()->Field(0), Qt::LeftButton);
    type("9.9.9.9");
    QTest::mouseClick(dialog.secondaryDns()->Field(0), Qt::LeftButton);
    type("10.20");
    Screenshot(dialog, "settings-dialog-own-dns");
    choose(1);
    EXPECT_EQ(dialog.primaryDns()->Text().toStdString(), "8.8.8.8");
    choose(kOwnDnsRow);
    EXPECT_EQ(dialog.primaryDns()->Text().toStdString(), "9.9.9.9");
    // Half an address comes back as it was typed, its empty parts empty.
    EXPECT_EQ(dialog.secondaryDns()->Field(0)->text().toStdString(), "10");
    EXPECT_EQ(dialog.secondaryDns()->Field(1)->text().toStdString(), "20");
    EXPECT_TRUE(dialog.secondaryDns()->Field(2)->text().isEmpty());
    EXPECT_TRUE(dialog.primaryDns()->isEnabled());
    EXPECT_EQ(GetSettings()->networkSettings.public_dns1, L"8.8.8.8") << "stored before Save";
    dialog.done(QDialog::Rejected);
}

// The address field of the route dialog at its normal size shows a whole dotted address and its
// cue text, both as the text itself would be drawn.
TEST_F(DialogsOnADesktop, TheRouteDialogsAddressFieldShowsAWholeAddress) {
    CDialogAdditionalRouteMgr dialog(nullptr);
    Open(dialog);
    CSkinEdit* address = dialog.addressEdit();
    const struct {
        const char* what;
        QString typed;
        QString shown;
    } cases[] = {
        {"cue", QString(), address->placeholderText()},
        {"address", "255.255.255.255", "255.255.255.255"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        address->setText(c.typed);
        dialog.actionCombo()->setFocus();  // the edit draws its own text without the focus
        ASSERT_TRUE(WaitUntil([&] { return !address->hasFocus(); }));
        const QImage shot = Screenshot(dialog, std::string("route-dialog-") + c.what);
        const QRect inside = QRect(address->mapTo(&dialog, QPoint(0, 0)), address->size()).adjusted(3, 3, -3, -3);
        const QRgb background = shot.pixel(inside.topLeft());
        const int shown = InkWidth(InkColumns(shot, inside, background));

        QImage whole(QSize(600, address->height()), QImage::Format_RGB32);
        whole.fill(background);
        {
            QPainter painter(&whole);
            painter.setFont(address->font());
            painter.setPen(Qt::black);
            painter.drawText(whole.rect(), Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, c.shown);
        }
        const int full = InkWidth(InkColumns(whole, whole.rect(), background));
        EXPECT_GT(full, 0);
        EXPECT_LE(std::abs(shown - full), 2) << "the field shows " << shown << " px of the text's " << full;
    }
}

// The link bar takes a place of its own in the Shadowsocks and SOCKS forms: nothing of the form
// lies under it, and the form closes up again once it is gone.
TEST_F(DialogsOnADesktop, TheLinkBarNeverLiesOverTheForm) {
    for (const DialogCase& c : {kDialogs[1], kDialogs[0]}) {
        SCOPED_TRACE(c.name);
        const std::unique_ptr<QDialog> made = c.make(Owner());
        auto& dialog = static_cast<CNodeDialogBase&>(*made);
        Open(dialog);
        const int height = dialog.height();
        QTest::mouseClick(dialog.linkButton(), Qt::LeftButton);
        CDialogAddFromLink* bar = dialog.linkBar();
        ASSERT_TRUE(WaitUntil([&] { return bar->isVisible() && dialog.focusWidget() == bar->linkEdit(); }));
        ASSERT_TRUE(WaitUntil([&] { return dialog.contentsRect().contains(bar->geometry()); }));
        Screenshot(dialog, std::string(c.name) + "-link-bar");
        for (const QWidget* control : ShownControls(dialog, bar))
            EXPECT_FALSE(control->geometry().intersects(bar->geometry()))
                << control->metaObject()->className() << " " << control->objectName().toStdString() << " under the bar";
        const QWidget* below = dialog.linkButton();
        EXPECT_GE(bar->geometry().top(), below->geometry().bottom()) << "the bar starts under its button";

        QTest::mouseClick(&dialog, Qt::LeftButton, {}, dialog.contentsRect().bottomLeft() + QPoint(2, -2));
        ASSERT_TRUE(WaitUntil([&] { return !bar->isVisible(); }));
        ASSERT_TRUE(WaitUntil([&] { return dialog.height() == height; })) << dialog.height() << " after " << height;
        ExpectNoEmptyBand(dialog, "the bar gone");
    }
}

// No empty band across the settings dialog or the node dialogs, added or edited.
TEST_F(DialogsOnADesktop, TheSettingsAndNodeDialogsHaveNoEmptyBand) {
    CNodeInfo* node = CNodeMgr::GetInstance()->GetNodes().front();
    for (const DialogCase& c : {kDialogs[0], kDialogs[1], kDialogs[2]}) {
        SCOPED_TRACE(c.name);
        const std::unique_ptr<QDialog> dialog = c.make(Owner());
        Open(*dialog);
        ExpectNoEmptyBand(*dialog, c.name);
    }
    CDialogAddNewSSRProxy edit(1, Owner());
    edit.SetEditNode(node);
    Open(edit);
    Screenshot(edit, "node-ssr-dialog-edit");
    ExpectNoEmptyBand(edit, "editing a node");
}

class NodeListOnADesktop : public DialogsOnADesktop {
protected:
    void SetUp() override {
        prepareStore = [] {
            uitest::MainWindowStage::AddNode("192.0.2.7",
                                             "Frankfurt Westend Datacenter Rack Fourteen Premium Gaming Line", 123);
        };
        DialogsOnADesktop::SetUp();
    }
};

// Where a name runs into the latency box: the last thing before the box is an ellipsis, clear of
// the box (the row's background between them), and the box shows its figure.
void ExpectCutWithEllipsis(const QImage& shot, const QRect& row, QRgb background, QRgb boxFill) {
    const int middle = row.center().y();
    int boxLeft = -1;
    for (int x = row.left(); x <= row.right() && boxLeft < 0; ++x)
        if (shot.pixel(x, middle) == boxFill) boxLeft = x;
    ASSERT_GT(boxLeft, row.left() + 100) << "no latency box";
    const QRect text(row.left() + 30, row.top(), boxLeft - row.left() - 30, row.height());
    const std::vector<bool> ink = InkColumns(shot, text, background);
    const auto last = std::find(ink.rbegin(), ink.rend(), true);
    ASSERT_NE(last, ink.rend()) << "no name";
    const int lastInk = text.left() + static_cast<int>(ink.rend() - last) - 1;
    EXPECT_LE(lastInk, boxLeft - 3) << "the name runs into the box";
    // Three dots: the last three marks are low and flat.
    int x = lastInk;
    for (int dot = 0; dot < 3; ++dot) {
        SCOPED_TRACE("dot " + std::to_string(dot));
        while (x > text.left() && !InkColumns(shot, QRect(x, row.top(), 1, row.height()), background)[0]) --x;
        int top = row.bottom(), bottom = row.top();
        for (; x > text.left() && InkColumns(shot, QRect(x, row.top(), 1, row.height()), background)[0]; --x)
            for (int y = row.top(); y <= row.bottom(); ++y)
                if (Dark(shot.pixel(x, y), background)) top = std::min(top, y), bottom = std::max(bottom, y);
        EXPECT_LE(bottom - top, 3) << "a mark " << bottom - top + 1 << " px high";
        EXPECT_GT(top, middle - 3) << "a mark above the baseline";
    }
    const QRect box(boxLeft, row.top() + 2, row.right() - boxLeft - 1, row.height() - 4);
    EXPECT_GT(InkWidth(InkColumns(shot, box, boxFill)), 10) << "the latency figure";
}

// A long node name under the latency column ends in an ellipsis before the box, in the open list
// and in the closed box, and the latency stays readable.
TEST_F(NodeListOnADesktop, ALongNameEndsInAnEllipsisBeforeTheLatency) {
    auto* nodes = FindControl<CProxyListGroupComboBoxWithIcons>(stage_.window.get(), 1124);
    ASSERT_NE(nodes, nullptr);
    const QRgb boxFill =
        QColor(LatencyToColor(123) & 0xFF, (LatencyToColor(123) >> 8) & 0xFF, (LatencyToColor(123) >> 16) & 0xFF).rgb();
    int row = -1;
    for (int r = 0; r < nodes->count() && row < 0; ++r) {
        const CNodeInfo* node = nodes->GetItemNode(r);
        if (node && node->GetHost() == "192.0.2.7") row = r;
    }
    ASSERT_GE(row, 0);
    ASSERT_NE(nodes->currentIndex(), row);

    nodes->showPopup();
    QWidget* popup = nodes->view()->window();
    ASSERT_TRUE(WaitUntil(
        [&] { return popup->isVisible() && popup->windowHandle()->isExposed() && OnScreen(*popup).has_value(); }));
    const QImage list = Screenshot(*popup, "node-list");
    const QRect rowRect = nodes->view()->visualRect(nodes->view()->model()->index(row, 0));
    ExpectCutWithEllipsis(list, QRect(nodes->view()->viewport()->mapTo(popup, rowRect.topLeft()), rowRect.size()),
                          qRgb(255, 255, 255), boxFill);
    nodes->hidePopup();
    ASSERT_TRUE(WaitUntil([&] { return !popup->isVisible(); }));

    // The closed box shows the chosen node, white while it has no focus.
    nodes->setCurrentIndex(row);
    stage_.window->setFocus();
    ASSERT_TRUE(WaitUntil([&] { return !nodes->hasFocus(); }));
    const QImage window = Screenshot(*stage_.window, "main-window-long-node-name");
    ExpectCutWithEllipsis(window,
                          QRect(nodes->mapTo(stage_.window.get(), QPoint(0, 0)), nodes->size()).adjusted(0, 3, 0, -3),
                          qRgb(255, 255, 255), boxFill);
}

}  // namespace
