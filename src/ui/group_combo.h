// Owner-drawn combo boxes: the grouped combo box (header rows that are never chosen, items kept
// under their header, header-skipping keys, type-ahead), the node list built on it, and the small
// icon combos for proxy modes, countries and plain text.
#pragma once

#include <QComboBox>
#include <QFont>
#include <QImage>
#include <QList>
#include <QListView>
#include <QString>
#include <QStyleOptionViewItem>

#include <memory>
#include <string>
#include <vector>

class CGroupComboBox;
class CNodeInfo;
struct NodeFields;

// The font of every row and face: "MS Shell Dlg 2" (whatever stands in for it) at 8 points,
// weight 400 or 700.
QFont GroupHeaderFont(bool bold);

// The combo's list drops down under its box (above it where the screen has no room below), as
// the program's lists always have, whatever the style would do; the combos here do it themselves.
void UseDropDownList(QComboBox* combo);

class CGroupComboBoxItem {
public:
    explicit CGroupComboBoxItem(const QString& text = QString(), void* data = nullptr);
    virtual ~CGroupComboBoxItem();
    CGroupComboBoxItem(const CGroupComboBoxItem&) = delete;
    CGroupComboBoxItem& operator=(const CGroupComboBoxItem&) = delete;

    // Draws the row into option.rect (the background is already filled).
    virtual void Draw(QPainter& painter, const QStyleOptionViewItem& option) const;
    // Text extent in weight 400, width + 26, height at least 16.
    virtual QSize Measure() const;

    int number = -1;  // a header's index in the headers; an item's row when it was inserted
    QString text;
    bool header = false;
    void* data = nullptr;  // a node item's CNodeInfo
    CGroupComboBox* owner = nullptr;
    int rowHeight = 0;  // set: the row's height instead of Measure's
};

class CComboBoxItemCompare {
public:
    // Negative, zero or positive: a's text against b's, in the user's locale, ignoring case.
    int Compare(const CGroupComboBoxItem& a, const CGroupComboBoxItem& b) const;
};

class CGroupComboBoxHeader : public CGroupComboBoxItem {
public:
    CGroupComboBoxHeader(const QString& text, bool sorted);
    // Filled with 214,232,254, bold text centred with an ellipsis.
    void Draw(QPainter& painter, const QStyleOptionViewItem& option) const override;
    // Bold text extent, width + 8, height doubled.
    QSize Measure() const override;

    bool sorted = false;
    std::unique_ptr<CComboBoxItemCompare> compare;  // with sorted
};

class CGroupComboBox : public QComboBox {
    Q_OBJECT

public:
    // The drop-down list: a click on a header row is swallowed, so the list stays open and the
    // header is never chosen.
    class CGroupListBox : public QListView {
    public:
        explicit CGroupListBox(CGroupComboBox* owner);
        bool eventFilter(QObject* watched, QEvent* event) override;

    private:
        CGroupComboBox* owner_;
    };

    explicit CGroupComboBox(QWidget* parent = nullptr);
    ~CGroupComboBox() override;

    // The index of the header with that name (ignoring case), else a new one's (not shown until
    // an item joins it).
    int AddGroup(const QString& name, bool sorted);
    // Inserts the item (taken over) under its header, the header row first when it is not shown;
    // the row, -1 for a bad header index.
    int AddItem(CGroupComboBoxItem* item, int headerIndex);
    int FirstItemRow() const;
    // Deletes the row, and its header's row when the group is left empty.
    void DeleteRow(int row);
    // Selects the row (kept visible in the open list); the edit text becomes the row's, all selected.
    void SelectRow(int row);
    virtual int FirstVisibleRow(int row) const;
    virtual int LastVisibleRow(int row) const;
    // Removes every row; the headers stay, so groups keep the order they first appeared in.
    void ResetContent();

    CGroupComboBoxItem* GetItem(int row) const;
    bool IsHeaderRow(int row) const;
    int GetHeaderCount() const { return static_cast<int>(headers_.size()); }
    CGroupComboBoxHeader* GetHeader(int index) const;

    // The edit field's text and selection (the line edit's when editable, else kept here).
    QString EditText() const;
    int EditSelectionStart() const;
    int EditSelectionLength() const;
    void SetEditText(const QString& text, int selectionStart, int selectionLength);
    // The item whose text equals the edit text, else the first that starts with it (ignoring
    // case); nothing changes when none does.  The row, or -1.
    int SelectByText();

    bool autoWidth = true;
    bool typeAhead = true;
    bool restoreOnEsc = true;

    void showPopup() override;
    bool IsPopupOpen() const;
    QList<QImage>& ImageList() { return images_; }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    // The closed face: filled with 100,100,100 and the row's text.
    virtual void DrawFace(QPainter& painter, const QRect& face);
    QRect FaceRect() const;

    QList<QImage> images_;
    bool imagesLoaded_ = false;

private:
    friend class CGroupListBox;
    // Handles a navigation, Backspace/Delete, character or Esc key as the grouped list does;
    // false when the key is left to the default handling.
    bool HandleKey(QKeyEvent* event, bool popupOpen);
    int RowAfterMove(int key, int current, bool* scrollToTop) const;
    int HeaderRow(const CGroupComboBoxHeader* header) const;
    void OnSelectionChanged(int row);

    CGroupListBox* listBox_;
    std::vector<std::unique_ptr<CGroupComboBoxHeader>> headers_;
    QString savedText_;
    QString editText_;
    int editSelStart_ = 0;
    int editSelLength_ = 0;
};

class CProxyListGroupComboBoxItemWithIcon : public CGroupComboBoxItem {
public:
    CProxyListGroupComboBoxItemWithIcon(const QString& text, int countryIndex, CNodeInfo* node);
    // Flag, label and latency box, from a copy of the node's fields taken under its lock.
    void Draw(QPainter& painter, const QStyleOptionViewItem& option) const override;

    int imageIndex = -1;
    int countryIndex = -1;
};

class CProxyListGroupComboBoxWithIcons : public CGroupComboBox {
    Q_OBJECT

public:
    explicit CProxyListGroupComboBoxWithIcons(QWidget* parent = nullptr);

    // Refills the list from the node store and selects the node (-1: the node with id 0 when it
    // exists), else the current node.
    void LoadNodes(int nodeId);
    int SelectNodeById(int nodeId);
    // Null for a header, an empty row or a row without a node.
    CNodeInfo* GetItemNode(int row) const;
    // Once: 16 x 16 images, magenta transparent.  A missing bitmap leaves the list empty.
    virtual void LoadImageList(int bitmapId);

    // The text the closed face shows for the current row ("" with no selection).
    QString FaceText() const;

    // "[S5] remarks", "[S5] host:port" or "[-] -:-", at most 999 bytes of UTF-8 cut between characters.
    static std::string ListLabel(const NodeFields& node, bool hideAddress);
    // The same with "group -> " (the prefix at most 99 bytes) before the remarks or host.
    static std::string FaceLabel(const NodeFields& node, bool hideAddress);
    // Whether the provider asks to hide node addresses.
    static bool HideAddresses();

protected:
    void DrawFace(QPainter& painter, const QRect& face) override;
};

// Cuts UTF-8 text to at most maxBytes, never inside a character.
std::string CutUtf8(const std::string& text, size_t maxBytes);

class CComboBoxIcon : public QComboBox {
    Q_OBJECT

public:
    explicit CComboBoxIcon(QWidget* parent = nullptr);

    virtual void AddItem(const QString& text, void* data);
    // Once: 16 x 16 images; white transparent here, magenta in the derived combos.
    virtual void LoadImageList(int bitmapId);
    QList<QImage>& ImageList() { return images_; }

    // Draws one row (the face too): selected rows 100,100,100 with white text, others white and black.
    void DrawRow(QPainter& painter, const QRect& rect, int row, bool selected) const;
    virtual int TextLeft() const { return 18; }
    // The image a row shows; -1 none.
    virtual int IconIndex(int row) const;

protected:
    void paintEvent(QPaintEvent* event) override;
    virtual QRgb KeyColour() const;
    virtual int RowHeight() const { return 20; }

    QList<QImage> images_;
    bool imagesLoaded_ = false;
};

class CComboBoxRundiMode : public CComboBoxIcon {
    Q_OBJECT

public:
    using CComboBoxIcon::CComboBoxIcon;
    // The proxy modes in list order (name2 in Simplified Chinese), the mode as data; row 0 chosen.
    void LoadModes();
    int TextLeft() const override { return 30; }
    int IconIndex(int row) const override;  // the mode's type

protected:
    QRgb KeyColour() const override;
};

class CComboBoxRundiAddProxy : public CComboBoxIcon {
    Q_OBJECT

public:
    using CComboBoxIcon::CComboBoxIcon;
    // Every country of the table: the row is the country index.
    void LoadCountries();
    int TextLeft() const override { return 30; }
    int IconIndex(int row) const override { return row; }

protected:
    QRgb KeyColour() const override;
};

class CComboBoxRundiText : public CComboBoxIcon {
    Q_OBJECT

public:
    using CComboBoxIcon::CComboBoxIcon;
    int TextLeft() const override { return 6; }
    int IconIndex(int) const override { return -1; }

protected:
    QRgb KeyColour() const override;
};
