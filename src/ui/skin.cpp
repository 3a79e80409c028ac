#include "ui/skin.h"

#include <unistd.h>

#include <QGuiApplication>
#include <QPalette>
#include <QString>

#include <climits>
#include <cwchar>
#include <vector>

#include "foundation/ini.h"
#include "foundation/text.h"
#include "ui/artwork.h"

SkinState g_skin;
NamedLock g_skinLock(L"Unspecific");

namespace {

bool FileExists(const std::wstring& path) {
    return access(WideToUtf8(path).c_str(), F_OK) == 0;
}

QImage LoadBitmap(const std::wstring& path) {
    return QImage::fromData(ReadPictureFile(QString::fromStdWString(path)));
}

// A number of the skin file: leading decimal digits, empty or missing gives the default.
int ReadNumber(const CIni& ini, const wchar_t* section, const wchar_t* key, int def) {
    return static_cast<int>(ini.GetUInt(section, key, static_cast<unsigned>(def), 10));
}

// A colour of the skin file; one that does not parse keeps its value.
void ReadColor(const CIni& ini, const wchar_t* section, const wchar_t* key, SkinColor* colour) {
    wchar_t buffer[100];
    ini.GetStringToBuffer(section, key, L"", buffer, 100);
    ParseRgb(buffer, colour);
}

// A group drawn from a left, a stretched middle and a right part is usable only when the skin file
// has its section with all three widths.
bool HasPartWidths(const CIni& ini, const wchar_t* section, const wchar_t* left, const wchar_t* mid,
                   const wchar_t* right) {
    return ini.IsSectionExist(section) && ini.IsKeyExist(section, left) && ini.IsKeyExist(section, mid) &&
           ini.IsKeyExist(section, right);
}

// As the C library's decimal conversion to int: leading blanks, a sign, digits; overflow clamps.
int SignedDecimal(const std::wstring& text) {
    size_t i = 0;
    while (i < text.size() && std::iswspace(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
    long long value = 0;
    for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
        value = value * 10 + (text[i] - L'0');
        if (value > static_cast<long long>(INT_MAX) + 1) break;
    }
    if (negative) value = -value;
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

}  // namespace

SkinColor SystemSkinColor(SystemColorRole role) {
    if (QGuiApplication::instance() == nullptr) {
        switch (role) {
        case SystemColorRole::kCaptionText: return MakeSkinColor(0, 0, 0);
        case SystemColorRole::kWindow: return MakeSkinColor(255, 255, 255);
        case SystemColorRole::kButtonText: return MakeSkinColor(0, 0, 0);
        case SystemColorRole::kGrayText: return MakeSkinColor(109, 109, 109);
        }
        return 0;
    }
    const QPalette palette = QGuiApplication::palette();
    QColor c;
    switch (role) {
    case SystemColorRole::kCaptionText: c = palette.color(QPalette::Active, QPalette::WindowText); break;
    case SystemColorRole::kWindow: c = palette.color(QPalette::Active, QPalette::Window); break;
    case SystemColorRole::kButtonText: c = palette.color(QPalette::Active, QPalette::ButtonText); break;
    case SystemColorRole::kGrayText: c = palette.color(QPalette::Disabled, QPalette::ButtonText); break;
    }
    return MakeSkinColor(c.red(), c.green(), c.blue());
}

SkinState::SkinState() {
    dialog.titleTextColor = SystemSkinColor(SystemColorRole::kCaptionText);
    dialog.backgroundColor = SystemSkinColor(SystemColorRole::kWindow);
    button.normalColor = button.activeColor = button.pushColor = SystemSkinColor(SystemColorRole::kButtonText);
    button.disabledColor = SystemSkinColor(SystemColorRole::kGrayText);
}

void SetSkinRoot(const wchar_t* folder) {
    if (folder != nullptr) g_skin.skinsRoot = folder;
}

int LoadSkin(const wchar_t* name) {
    if (name == nullptr) return 0;
    g_skin.skinName = name;
    if (!SkinResIniExists()) return 0;
    g_skin.dialogUsable = 0;
    g_skin.buttonUsable = 0;
    g_skin.checkBoxUsable = 0;
    g_skin.editUsable = 0;
    if (LoadDialogSkin() == 1) g_skin.dialogUsable = 1;
    if (LoadButtonSkin() == 1) g_skin.buttonUsable = 1;
    if (LoadCheckBoxSkin() == 1) g_skin.checkBoxUsable = 1;
    if (LoadEditSkin() == 1) g_skin.editUsable = 1;
    return 1;
}

std::wstring GetSkinFilePath(const wchar_t* file) {
    return g_skin.skinsRoot + L"/" + g_skin.skinName + L"/" + (file != nullptr ? file : L"");
}

bool SkinResIniExists() {
    // A res.ini that reads as missing (no regular file, or too large) is none.
    return CIni(GetSkinFilePath(L"res.ini").c_str()).HoldContents();
}

bool ParseRgb(const wchar_t* text, SkinColor* colour) {
    if (text == nullptr || *text == L'\0' || colour == nullptr) return false;
    std::vector<std::wstring> parts;
    SplitW(text, L",", parts, true);
    if (parts.size() != 3) return false;
    *colour = MakeSkinColor(SignedDecimal(parts[0]), SignedDecimal(parts[1]), SignedDecimal(parts[2]));
    return true;
}

int LoadDialogSkin() {
    ScopedLock guard(&g_skinLock);
    SkinDialogGroup& d = g_skin.dialog;
    d.title = QImage();
    d.sysButton = QImage();
    d.border = QImage();
    d.bottom = QImage();
    d.background = QImage();
    d.hasBackgroundBrush = false;
    d.sysButtonCellWidth = 0;
    d.sysButtonCellHeight = 0;

    const std::wstring titlePath = GetSkinFilePath(L"dialog-title.bmp");
    const std::wstring sysButtonPath = GetSkinFilePath(L"dialog-sysbutton.bmp");
    const std::wstring borderPath = GetSkinFilePath(L"left-right-border.bmp");
    const std::wstring bottomPath = GetSkinFilePath(L"bottom-border.bmp");
    const std::wstring backgroundPath = GetSkinFilePath(L"background.bmp");
    if (!FileExists(titlePath) || !FileExists(sysButtonPath) || !FileExists(borderPath) || !FileExists(bottomPath))
        return 0;
    d.title = LoadBitmap(titlePath);
    d.sysButton = LoadBitmap(sysButtonPath);
    d.border = LoadBitmap(borderPath);
    d.bottom = LoadBitmap(bottomPath);
    if (FileExists(backgroundPath)) d.background = LoadBitmap(backgroundPath);
    if (d.title.isNull() || d.sysButton.isNull() || d.border.isNull() || d.bottom.isNull()) return 0;
    d.sysButtonCellWidth = d.sysButton.width() / 4;
    d.sysButtonCellHeight = d.sysButton.height() / 3;

    d.cornerWidth = 0;
    d.cornerHeight = 0;
    d.sysButtonTop = 1;
    d.titleTextTop = 8;
    d.titleTextColor = SystemSkinColor(SystemColorRole::kCaptionText);
    d.backgroundColor = SystemSkinColor(SystemColorRole::kWindow);

    CIni ini(GetSkinFilePath(L"res.ini").c_str());
    if (!HasPartWidths(ini, L"dialog", L"title_left_width", L"title_mid_width", L"title_right_width")) return 0;
    d.cornerWidth = ReadNumber(ini, L"dialog", L"corner_width", 0);
    d.cornerHeight = ReadNumber(ini, L"dialog", L"corner_height", 0);
    d.sysButtonTop = ReadNumber(ini, L"dialog", L"system_button_top", 1);
    d.titleTextTop = ReadNumber(ini, L"dialog", L"title_text_top", 8);
    d.titleLeftWidth = ReadNumber(ini, L"dialog", L"title_left_width", 1);
    d.titleMidWidth = ReadNumber(ini, L"dialog", L"title_mid_width", 1);
    d.titleRightWidth = ReadNumber(ini, L"dialog", L"title_right_width", 1);
    for (int k = 0; k < 3; ++k) d.sysButtonOffset[k] = d.titleRightWidth + (k + 1) * (d.sysButtonCellWidth + 1);
    ReadColor(ini, L"dialog", L"title_text_color", &d.titleTextColor);
    if (d.background.isNull()) {
        wchar_t buffer[100];
        ini.GetStringToBuffer(L"dialog", L"background_color", L"", buffer, 100);
        if (ParseRgb(buffer, &d.backgroundColor)) d.hasBackgroundBrush = true;
    }
    return 1;
}

namespace {

// A picture of the skin folder into *bitmap; false (and *bitmap empty) when it is missing or unreadable.
bool LoadSkinBitmap(const wchar_t* file, QImage* bitmap) {
    *bitmap = QImage();
    const std::wstring path = GetSkinFilePath(file);
    if (!FileExists(path)) return false;
    *bitmap = LoadBitmap(path);
    return !bitmap->isNull();
}

}  // namespace

int LoadButtonSkin() {
    SkinButtonGroup& b = g_skin.button;
    if (!LoadSkinBitmap(L"button.bmp", &b.bitmap)) return 0;
    b.cellHeight = b.bitmap.height() / 4;
    b.leftWidth = b.midWidth = b.rightWidth = 0;
    b.normalColor = b.activeColor = b.pushColor = SystemSkinColor(SystemColorRole::kButtonText);
    b.disabledColor = SystemSkinColor(SystemColorRole::kGrayText);
    b.transparentColor = MakeSkinColor(255, 255, 255);

    CIni ini(GetSkinFilePath(L"res.ini").c_str());
    if (!HasPartWidths(ini, L"button", L"button_left_width", L"button_mid_width", L"button_right_width")) return 0;
    b.leftWidth = ReadNumber(ini, L"button", L"button_left_width", 5);
    b.midWidth = ReadNumber(ini, L"button", L"button_mid_width", 1);
    b.rightWidth = ReadNumber(ini, L"button", L"button_right_width", 5);
    b.centerText = ini.GetBool(L"button", L"button_center_text", true);
    ReadColor(ini, L"button", L"button_normal_color", &b.normalColor);
    ReadColor(ini, L"button", L"button_active_color", &b.activeColor);
    ReadColor(ini, L"button", L"button_push_color", &b.pushColor);
    ReadColor(ini, L"button", L"button_disabled_color", &b.disabledColor);
    ReadColor(ini, L"button", L"button_transparent_color", &b.transparentColor);
    return 1;
}

int LoadCheckBoxSkin() {
    SkinCheckBoxGroup& c = g_skin.checkBox;
    if (!LoadSkinBitmap(L"checkbox.bmp", &c.bitmap)) return 0;
    c.cellWidth = c.bitmap.width() / 8;
    c.cellHeight = c.bitmap.height();
    CIni ini(GetSkinFilePath(L"res.ini").c_str());
    if (ini.IsSectionExist(L"checkbox") && ini.IsKeyExist(L"checkbox", L"checkbox_text_color"))
        ReadColor(ini, L"checkbox", L"checkbox_text_color", &c.textColor);
    return 1;
}

int LoadEditSkin() {
    CIni ini(GetSkinFilePath(L"res.ini").c_str());
    if (!ini.IsSectionExist(L"edit")) return 1;
    SkinEditGroup& e = g_skin.edit;
    const struct {
        const wchar_t* key;
        SkinColor* colour;
    } keys[] = {
        {L"edit_up_color", &e.upColor},
        {L"edit_mid_color", &e.midColor},
        {L"edit_down_color", &e.downColor},
        {L"edit_hover_up_color", &e.hoverUpColor},
        {L"edit_hover_mid_color", &e.hoverMidColor},
        {L"edit_hover_down_color", &e.hoverDownColor},
        {L"edit_background_normal_color", &e.backgroundNormalColor},
        {L"edit_background_hover_color", &e.backgroundHoverColor},
        {L"edit_background_disable_color", &e.backgroundDisableColor},
    };
    for (const auto& k : keys) {
        if (ini.IsKeyExist(L"edit", k.key)) ReadColor(ini, L"edit", k.key, k.colour);
    }
    return 1;
}
