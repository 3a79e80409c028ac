// The login window as it is drawn: every control inside the window, the pictures clear of the
// other controls and of each other, and painted.
#include <gtest/gtest.h>

#include <QWidget>

#include <set>
#include <utility>
#include <vector>

#include "foundation/settings.h"
#include "foundation/text.h"
#include "ui/dialog_login.h"
#include "ui/dialog_quarnel_base.h"
#include "ui/picture_ex.h"
#include "ui_wait.h"

namespace {

// The number of colours in a picture, up to `enough`.
size_t Colours(const QImage& image, size_t enough = 3) {
    std::set<QRgb> seen;
    for (int y = 0; y < image.height() && seen.size() < enough; ++y)
        for (int x = 0; x < image.width() && seen.size() < enough; ++x) seen.insert(image.pixel(x, y));
    return seen.size();
}

TEST(CDialogLogin, PicturesSitInsideTheWindowClearOfTheOtherControlsAndArePainted) {
    const std::wstring saved = GetAppDir();
    SetAppDir(Utf8ToWide(ZORVANE_BUILD_DIR));  // its artwork
    *GetSettings() = AppSettings();
    {
        CDialogLogin dialog;
        dialog.show();
        ASSERT_TRUE(uitest::WaitUntil([&] { return dialog.isVisible(); }));
        const QRect client = dialog.contentsRect();
        const std::vector<std::pair<int, const char*>> controls = {
            {1194, "logo"},       {1000, "heading"},     {1111, "user name"},
            {1118, "password"},   {1112, "remember me"}, {1, "log in"},
            {1172, "register"},   {1173, "recharge"},    {1174, "forgot"},
            {1121, "banner 243"}, {1123, "banner 244"},  {CDialogQuarnelBase::kStatusEditId, "status line"}};
        for (const auto& [id, name] : controls) {
            SCOPED_TRACE(name);
            QWidget* control = FindControl<QWidget>(&dialog, id);
            ASSERT_NE(control, nullptr);
            EXPECT_TRUE(client.contains(control->geometry()));
        }
        for (const auto& [id, name] :
             std::vector<std::pair<int, const char*>>{{1194, "logo"}, {1121, "banner 243"}, {1123, "banner 244"}}) {
            SCOPED_TRACE(name);
            auto* picture = FindControl<CPictureEx>(&dialog, id);
            ASSERT_TRUE(picture->IsLoaded());
            for (const auto& [other, otherName] : controls)
                if (other != id)
                    EXPECT_FALSE(picture->geometry().intersects(FindControl<QWidget>(&dialog, other)->geometry()))
                        << "covers the " << otherName;
            EXPECT_GE(Colours(dialog.grab(picture->geometry()).toImage()), 3u) << "blank";
        }
    }
    SetAppDir(saved);
}

}  // namespace
