// The skin: a folder "<skins root>/<name>" with a res.ini and bitmaps that give the dialogs'
// frame, the push buttons, the check boxes and the edit fields their look.  LoadSkin fills the one
// process-wide record g_skin in four groups, each usable or not on its own: a group that did not
// load leaves its windows and controls with the style's look.  Plain code, no widgets.
#pragma once

#include <QColor>
#include <QImage>

#include <cstdint>
#include <string>

#include "foundation/lock.h"

// Colours are kept as the skin file writes them: red in the low byte, then green, then blue.
using SkinColor = uint32_t;

constexpr SkinColor MakeSkinColor(int r, int g, int b) {
    return static_cast<SkinColor>(r & 0xFF) | static_cast<SkinColor>(g & 0xFF) << 8 |
           static_cast<SkinColor>(b & 0xFF) << 16;
}
inline QColor ToQColor(SkinColor c) {
    return QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF);
}

// The desktop's colours that stand in where the skin names none: the application palette's when
// a GUI application exists, else fixed light-theme values.
enum class SystemColorRole { kCaptionText, kWindow, kButtonText, kGrayText };
SkinColor SystemSkinColor(SystemColorRole role);

struct SkinDialogGroup {
    QImage title;  // "dialog-title.bmp": left | middle (stretched) | right; its height is the caption's
    QImage
        sysButton;  // "dialog-sysbutton.bmp": columns minimise, maximise, restore, close; rows normal, hover, pressed
    QImage border;  // "left-right-border.bmp": left half, right half; only the top row is used
    QImage bottom;  // "bottom-border.bmp": left corner | one stretched column | right corner
    QImage background;  // "background.bmp", optional: stretched over the client area
    int cornerWidth = 0;
    int cornerHeight = 0;
    int titleLeftWidth = 1;
    int titleMidWidth = 1;
    int titleRightWidth = 1;
    int sysButtonCellWidth = 0;
    int sysButtonCellHeight = 0;
    // From the window's right edge to the left edge of system-button slot 0, 1 and 2.
    int sysButtonOffset[3] = {0, 0, 0};
    int sysButtonTop = 1;
    int titleTextTop = 8;
    SkinColor titleTextColor = 0;
    SkinColor backgroundColor = 0;
    // A solid background of backgroundColor, only when the skin names one and has no background bitmap.
    bool hasBackgroundBrush = false;

    int BorderWidth() const { return border.width() / 2; }
    int TitleHeight() const { return title.height(); }
    int BottomHeight() const { return bottom.height(); }
};

struct SkinButtonGroup {
    QImage bitmap;  // "button.bmp": rows normal, hover, pressed, disabled
    int cellHeight = 21;
    int leftWidth = 5;
    int midWidth = 1;
    int rightWidth = 5;
    bool centerText = true;
    SkinColor normalColor = 0;
    SkinColor activeColor = 0;
    SkinColor pushColor = 0;
    SkinColor disabledColor = 0;
    // Read but not used: buttons are copied opaque.
    SkinColor transparentColor = MakeSkinColor(255, 255, 255);
};

struct SkinCheckBoxGroup {
    QImage bitmap;  // "checkbox.bmp": eight cells, unchecked then checked, each normal, hover, pressed, disabled
    int cellWidth = 14;
    int cellHeight = 14;
    SkinColor textColor = MakeSkinColor(1, 1, 1);
};

struct SkinEditGroup {
    SkinColor upColor = MakeSkinColor(240, 189, 136);
    SkinColor midColor = MakeSkinColor(243, 204, 163);
    SkinColor downColor = MakeSkinColor(250, 229, 207);
    SkinColor hoverUpColor = MakeSkinColor(250, 147, 147);
    SkinColor hoverMidColor = MakeSkinColor(252, 184, 184);
    SkinColor hoverDownColor = MakeSkinColor(252, 215, 215);
    SkinColor backgroundNormalColor = MakeSkinColor(255, 255, 255);
    SkinColor backgroundHoverColor = MakeSkinColor(252, 239, 226);
    SkinColor backgroundDisableColor = MakeSkinColor(233, 233, 233);
};

struct SkinState {
    SkinState();

    std::wstring skinsRoot;
    std::wstring skinName;
    int dialogUsable = 0;
    int buttonUsable = 0;
    int checkBoxUsable = 0;
    int editUsable = 0;
    SkinDialogGroup dialog;
    SkinButtonGroup button;
    SkinCheckBoxGroup checkBox;
    SkinEditGroup edit;
};

extern SkinState g_skin;
// Guards g_skin.dialog: its loader holds it for its whole run, the dialog painters while they read.
extern NamedLock g_skinLock;

// A null folder changes nothing.
void SetSkinRoot(const wchar_t* folder);
// 0 for a null name or a skin without res.ini (the groups keep their state); else reloads the
// four groups, sets each one's usable flag from its loader, and returns 1.
int LoadSkin(const wchar_t* name);
// "<skins root>/<skin name>/<file>".
std::wstring GetSkinFilePath(const wchar_t* file);
bool SkinResIniExists();
// "r,g,b": each part a signed decimal of which the low 8 bits count.  Empty text or other than
// three parts: false, colour unchanged.
bool ParseRgb(const wchar_t* text, SkinColor* colour);

int LoadDialogSkin();
int LoadButtonSkin();
int LoadCheckBoxSkin();
int LoadEditSkin();
