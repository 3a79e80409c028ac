#include "ui/skin.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/ini.h"
#include "skin_fixture.h"
#include "support/hostile_files.h"
#include "support/tempdir.h"
#include "ui/artwork.h"

using skintest::AllBitmaps;
using skintest::FullIni;
using skintest::SkinTest;

namespace {

std::string Replace(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

TEST(ParseRgb, Rows) {
    constexpr SkinColor kBefore = MakeSkinColor(7, 7, 7);
    struct Case {
        const wchar_t* text;
        bool parsed;
        SkinColor colour;
    };
    const Case cases[] = {
        {L"255,128,0", true, MakeSkinColor(255, 128, 0)},
        {L"0,0,255", true, MakeSkinColor(0, 0, 255)},
        // Only the low 8 bits of each part count.
        {L"256,0,0", true, MakeSkinColor(0, 0, 0)},
        {L"300,0,0", true, MakeSkinColor(44, 0, 0)},
        {L"-1,0,0", true, MakeSkinColor(255, 0, 0)},
        {L"99999999999,0,0", true, MakeSkinColor(255, 0, 0)},
        // Parts are decimal prefixes: blanks before, rubbish after, nothing at all gives 0.
        {L" 7, 8 ,9", true, MakeSkinColor(7, 8, 9)},
        {L"12px,0x10,a", true, MakeSkinColor(12, 0, 0)},
        {L",,", true, MakeSkinColor(0, 0, 0)},
        // Anything but three parts leaves the colour alone.
        {L"1,2", false, kBefore},
        {L"1,2,3,4", false, kBefore},
        {L"255", false, kBefore},
        {L"", false, kBefore},
        {nullptr, false, kBefore},
    };
    for (const Case& c : cases) {
        SkinColor colour = kBefore;
        EXPECT_EQ(ParseRgb(c.text, &colour), c.parsed)
            << (c.text ? QString::fromWCharArray(c.text).toStdString() : "null");
        EXPECT_EQ(colour, c.colour) << (c.text ? QString::fromWCharArray(c.text).toStdString() : "null");
    }
}

TEST_F(SkinTest, PathsAndResIni) {
    SetSkinRoot(L"/opt/zorvane/skins");
    SetSkinRoot(nullptr);
    EXPECT_EQ(LoadSkin(L"blue"), 0);
    EXPECT_EQ(GetSkinFilePath(L"res.ini"), L"/opt/zorvane/skins/blue/res.ini");
    EXPECT_FALSE(SkinResIniExists());
    EXPECT_EQ(LoadSkin(nullptr), 0);
    EXPECT_EQ(g_skin.skinName, L"blue");

    ASSERT_EQ(LoadFixture(), 1);
    EXPECT_TRUE(SkinResIniExists());
    EXPECT_EQ(g_skin.dialogUsable + g_skin.buttonUsable + g_skin.checkBoxUsable + g_skin.editUsable, 4);
    // Without res.ini nothing is loaded and the groups keep their state.
    EXPECT_EQ(LoadSkin(L"missing"), 0);
    EXPECT_EQ(g_skin.dialogUsable + g_skin.buttonUsable + g_skin.checkBoxUsable + g_skin.editUsable, 4);
}

TEST_F(SkinTest, FullSkinValues) {
    ASSERT_EQ(LoadFixture(), 1);
    const SkinDialogGroup& d = g_skin.dialog;
    EXPECT_EQ(d.TitleHeight(), 30);
    EXPECT_EQ(d.BorderWidth(), 4);
    EXPECT_EQ(d.BottomHeight(), 4);
    EXPECT_EQ(d.sysButtonCellWidth, 28);
    EXPECT_EQ(d.sysButtonCellHeight, 20);
    EXPECT_EQ(d.sysButtonOffset[0], 10 + 29);
    EXPECT_EQ(d.sysButtonOffset[1], 10 + 2 * 29);
    EXPECT_EQ(d.sysButtonOffset[2], 10 + 3 * 29);
    EXPECT_EQ(d.cornerWidth, 8);
    EXPECT_EQ(d.sysButtonTop, 5);
    EXPECT_EQ(d.titleTextColor, MakeSkinColor(255, 255, 255));
    EXPECT_TRUE(d.hasBackgroundBrush);
    EXPECT_EQ(d.backgroundColor, MakeSkinColor(10, 200, 30));

    const SkinButtonGroup& b = g_skin.button;
    EXPECT_EQ(b.cellHeight, 24);
    EXPECT_EQ(b.leftWidth + b.midWidth + b.rightWidth, 11);
    EXPECT_EQ(b.normalColor, MakeSkinColor(1, 2, 3));
    // Colours the file leaves out are the system's.
    EXPECT_EQ(b.activeColor, SystemSkinColor(SystemColorRole::kButtonText));
    EXPECT_EQ(b.disabledColor, SystemSkinColor(SystemColorRole::kGrayText));
    EXPECT_EQ(b.transparentColor, MakeSkinColor(255, 255, 255));

    EXPECT_EQ(g_skin.checkBox.cellWidth, 14);
    EXPECT_EQ(g_skin.checkBox.cellHeight, 14);
    EXPECT_EQ(g_skin.checkBox.textColor, MakeSkinColor(4, 5, 6));

    // Edit keys that are present are read; the others keep their defaults.
    EXPECT_EQ(g_skin.edit.midColor, MakeSkinColor(11, 12, 13));
    EXPECT_EQ(g_skin.edit.backgroundDisableColor, MakeSkinColor(51, 52, 53));
    EXPECT_EQ(g_skin.edit.upColor, MakeSkinColor(240, 189, 136));
    EXPECT_EQ(g_skin.edit.hoverDownColor, MakeSkinColor(252, 215, 215));
}

// Each group stands or falls on its own files and keys.
TEST_F(SkinTest, MissingFilesAndKeysLeaveOnlyTheirGroupUnusable) {
    struct Case {
        const char* name;
        const char* dropFile;     // bitmap left out, or nullptr
        const char* corruptFile;  // bitmap written as text, or nullptr
        std::string ini;
        int dialog, button, checkBox, edit;
    };
    const std::string full = FullIni();
    const Case cases[] = {
        {"complete", nullptr, nullptr, full, 1, 1, 1, 1},
        {"no title", "dialog-title.bmp", nullptr, full, 0, 1, 1, 1},
        {"no system buttons", "dialog-sysbutton.bmp", nullptr, full, 0, 1, 1, 1},
        {"no side border", "left-right-border.bmp", nullptr, full, 0, 1, 1, 1},
        {"no bottom border", "bottom-border.bmp", nullptr, full, 0, 1, 1, 1},
        {"unreadable title", nullptr, "dialog-title.bmp", full, 0, 1, 1, 1},
        {"no button bitmap", "button.bmp", nullptr, full, 1, 0, 1, 1},
        {"unreadable button bitmap", nullptr, "button.bmp", full, 1, 0, 1, 1},
        {"no check-box bitmap", "checkbox.bmp", nullptr, full, 1, 1, 0, 1},
        {"unreadable check-box bitmap", nullptr, "checkbox.bmp", full, 1, 1, 0, 1},
        {"no dialog section", nullptr, nullptr, Replace(full, "[dialog]", "[dialogue]"), 0, 1, 1, 1},
        {"no title_left_width", nullptr, nullptr, Replace(full, "title_left_width=10\n", ""), 0, 1, 1, 1},
        {"no title_mid_width", nullptr, nullptr, Replace(full, "title_mid_width=1\n", ""), 0, 1, 1, 1},
        {"no title_right_width", nullptr, nullptr, Replace(full, "title_right_width=10\n", ""), 0, 1, 1, 1},
        {"no button section", nullptr, nullptr, Replace(full, "[button]", "[buttons]"), 1, 0, 1, 1},
        {"no button_left_width", nullptr, nullptr, Replace(full, "button_left_width=5\n", ""), 1, 0, 1, 1},
        {"no button_mid_width", nullptr, nullptr, Replace(full, "button_mid_width=1\n", ""), 1, 0, 1, 1},
        {"no button_right_width", nullptr, nullptr, Replace(full, "button_right_width=5\n", ""), 1, 0, 1, 1},
        // The check-box and edit groups need no keys.
        {"no checkbox section", nullptr, nullptr, Replace(full, "[checkbox]", "[other]"), 1, 1, 1, 1},
        {"no edit section", nullptr, nullptr, Replace(full, "[edit]", "[other2]"), 1, 1, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_skin = SkinState();
        testsupport::TempDir root;
        auto bitmaps = AllBitmaps();
        if (c.dropFile) bitmaps.erase(c.dropFile);
        if (c.corruptFile) bitmaps.erase(c.corruptFile);
        skintest::WriteSkin(root.path() + "/s", bitmaps, c.ini);
        if (c.corruptFile) testsupport::WriteTextFile(root / ("s/" + std::string(c.corruptFile)), "not a bitmap");
        SetSkinRoot(QString::fromStdString(root.path()).toStdWString().c_str());
        ASSERT_EQ(LoadSkin(L"s"), 1);
        EXPECT_EQ(g_skin.dialogUsable, c.dialog);
        EXPECT_EQ(g_skin.buttonUsable, c.button);
        EXPECT_EQ(g_skin.checkBoxUsable, c.checkBox);
        EXPECT_EQ(g_skin.editUsable, c.edit);
    }
}

// The skin is loaded at start-up: a file of it that is no regular file, or is past the cap, is a
// missing file (res.ini: no skin at all; a bitmap: its group unusable), and neither blocks the
// start nor fills the memory.
TEST_F(SkinTest, FilesThatAreNoRegularFileOrTooLargeAreMissing) {
    const struct {
        const char* file;
        size_t cap;
        const char* loaded;  // LoadSkin, then the dialog, button, check-box and edit groups
    } files[] = {
        {"res.ini", kIniMaxFileBytes, "0 0000"},
        {"button.bmp", kMaxPictureFileBytes, "1 1011"},
        {"dialog-title.bmp", kMaxPictureFileBytes, "1 0111"},
    };
    for (const auto& f : files) {
        for (const testsupport::HostileFile kind : testsupport::kHostileFiles) {
            SCOPED_TRACE(std::string(f.file) + ": " + testsupport::HostileFileName(kind));
            testsupport::TempDir root;
            skintest::WriteSkin(root / "s", AllBitmaps(), FullIni());
            const std::string path = root / ("s/" + std::string(f.file));
            testsupport::PlaceHostileFile(kind, path, testsupport::ReadTextFile(path), f.cap);
            SetSkinRoot(QString::fromStdString(root.path()).toStdWString().c_str());
            const std::optional<std::string> seen = testsupport::RunForked(
                [] {
                    const int loaded = LoadSkin(L"s");
                    return std::to_string(loaded) + " " + std::to_string(g_skin.dialogUsable) +
                           std::to_string(g_skin.buttonUsable) + std::to_string(g_skin.checkBoxUsable) +
                           std::to_string(g_skin.editUsable);
                },
                20000);
            EXPECT_EQ(seen.value_or("<hung or out of memory>"), f.loaded);
        }
    }
}

TEST_F(SkinTest, NumbersAndColoursFallBackToDefaults) {
    struct Case {
        const char* name;
        const char* from;
        const char* to;
        int titleLeft, titleRight, cornerWidth, buttonTop, textTop;
        SkinColor titleText;
    };
    const SkinColor caption = SystemSkinColor(SystemColorRole::kCaptionText);
    const SkinColor white = MakeSkinColor(255, 255, 255);
    const Case cases[] = {
        {"as written", "", "", 10, 10, 8, 5, 6, white},
        {"empty width", "title_left_width=10", "title_left_width=", 1, 10, 8, 5, 6, white},
        {"digits then rubbish", "title_right_width=10", "title_right_width=12px", 10, 12, 8, 5, 6, white},
        {"no digits", "corner_width=8", "corner_width=wide", 10, 10, 0, 5, 6, white},
        {"missing button top", "system_button_top=5\n", "", 10, 10, 8, 1, 6, white},
        {"empty text top", "title_text_top=6", "title_text_top=", 10, 10, 8, 5, 8, white},
        {"blue caption", "title_text_color=255,255,255", "title_text_color=0,0,255", 10, 10, 8, 5, 6,
         MakeSkinColor(0, 0, 255)},
        {"two parts", "title_text_color=255,255,255", "title_text_color=0,0", 10, 10, 8, 5, 6, caption},
        {"empty colour", "title_text_color=255,255,255", "title_text_color=", 10, 10, 8, 5, 6, caption},
        {"low 8 bits", "title_text_color=255,255,255", "title_text_color=300,0,0", 10, 10, 8, 5, 6,
         MakeSkinColor(44, 0, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_skin = SkinState();
        testsupport::TempDir root;
        const std::string ini = *c.from ? Replace(FullIni(), c.from, c.to) : std::string(FullIni());
        skintest::WriteSkin(root.path() + "/s", AllBitmaps(), ini);
        SetSkinRoot(QString::fromStdString(root.path()).toStdWString().c_str());
        ASSERT_EQ(LoadSkin(L"s"), 1);
        ASSERT_EQ(g_skin.dialogUsable, 1);
        const SkinDialogGroup& d = g_skin.dialog;
        EXPECT_EQ(d.titleLeftWidth, c.titleLeft);
        EXPECT_EQ(d.titleRightWidth, c.titleRight);
        EXPECT_EQ(d.sysButtonOffset[0], c.titleRight + 29);
        EXPECT_EQ(d.cornerWidth, c.cornerWidth);
        EXPECT_EQ(d.sysButtonTop, c.buttonTop);
        EXPECT_EQ(d.titleTextTop, c.textTop);
        EXPECT_EQ(d.titleTextColor, c.titleText);
    }
}

TEST_F(SkinTest, BackgroundBitmapOrColour) {
    struct Case {
        const char* name;
        bool bitmap;
        const char* colourLine;
        bool brush;
        SkinColor colour;
    };
    const SkinColor window = SystemSkinColor(SystemColorRole::kWindow);
    const Case cases[] = {
        {"white colour", false, "background_color=255,255,255", true, MakeSkinColor(255, 255, 255)},
        // With a bitmap the colour is not even read.
        {"bitmap wins", true, "background_color=255,255,255", false, window},
        {"no colour", false, "", false, window},
        {"colour that does not parse", false, "background_color=255", false, window},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_skin = SkinState();
        testsupport::TempDir root;
        auto bitmaps = AllBitmaps();
        if (c.bitmap) bitmaps["background.bmp"] = skintest::Solid(40, 30, qRgb(1, 2, 3));
        skintest::WriteSkin(root.path() + "/s", bitmaps,
                            Replace(FullIni(), "background_color=10,200,30", c.colourLine));
        SetSkinRoot(QString::fromStdString(root.path()).toStdWString().c_str());
        ASSERT_EQ(LoadSkin(L"s"), 1);
        ASSERT_EQ(g_skin.dialogUsable, 1);
        EXPECT_EQ(g_skin.dialog.background.isNull(), !c.bitmap);
        EXPECT_EQ(g_skin.dialog.hasBackgroundBrush, c.brush);
        EXPECT_EQ(g_skin.dialog.backgroundColor, c.colour);
    }
}

// A second load starts each group afresh: a bitmap gone since the first load is not kept.
TEST_F(SkinTest, ReloadReleasesWhatIsGone) {
    ASSERT_EQ(LoadFixture(), 1);
    ASSERT_EQ(g_skin.buttonUsable, 1);
    auto bitmaps = AllBitmaps();
    bitmaps.erase("button.bmp");
    testsupport::TempDir other;
    skintest::WriteSkin(other.path() + "/s", bitmaps, FullIni());
    SetSkinRoot(QString::fromStdString(other.path()).toStdWString().c_str());
    ASSERT_EQ(LoadSkin(L"s"), 1);
    EXPECT_EQ(g_skin.buttonUsable, 0);
    EXPECT_TRUE(g_skin.button.bitmap.isNull());
    EXPECT_EQ(g_skin.dialogUsable, 1);
}

}  // namespace
