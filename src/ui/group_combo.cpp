#include "ui/group_combo.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCollator>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QProxyStyle>
#include <QScreen>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QStylePainter>
#include <QStyledItemDelegate>

#include "account/agent_config.h"
#include "account/country.h"
#include "account/node_store.h"
#include "connect/proxy_mode.h"
#include "foundation/language.h"
#include "foundation/sysutil.h"
#include "foundation/text.h"
#include "ui/artwork.h"

namespace {

constexpr int kItemRole = Qt::UserRole + 1;
const QColor kHeaderFill(214, 232, 254);
const QColor kFaceSelectedFill(100, 100, 100);
// The label and face texts of a 1000-byte buffer, and the group prefix of a 100-byte one.
constexpr size_t kLabelMaxBytes = 999;
constexpr size_t kPrefixMaxBytes = 99;

QColor FromColorRef(uint32_t bgr) {
    return QColor(bgr & 0xFF, (bgr >> 8) & 0xFF, (bgr >> 16) & 0xFF);
}

QString FromUtf8(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

void DrawSingleLine(QPainter& painter, const QRect& rect, const QString& text, int flags, bool ellipsis) {
    const QString shown = ellipsis ? painter.fontMetrics().elidedText(text, Qt::ElideRight, rect.width()) : text;
    painter.drawText(rect, flags | Qt::AlignVCenter | Qt::TextSingleLine, shown);
}

void DrawFlag(QPainter& painter, const QList<QImage>& images, int index, int x, const QRect& row) {
    if (index < 0 || index >= images.size()) return;
    painter.drawImage(x, row.height() == 16 ? row.top() : row.top() + 1, images[index]);
}

std::string TypeShortName(int type) {
    return GetProxyTypeNameA(type, true);
}

// The latency box of a node: its colour and figure.  A latency of 0 is not known (never
// measured, or the probe failed): it shows no figure, which "0 ms" would read as the best.
void DrawLatencyBox(QPainter& painter, const QRect& box, const CNodeInfo* node) {
    if (!node) return;
    const int latency = static_cast<int>(node->latency.load());
    painter.fillRect(box, FromColorRef(LatencyToColor(latency)));
    if (latency <= 0) return;
    painter.setPen(Qt::black);
    DrawSingleLine(painter, box.adjusted(2, 0, 0, 0), QStringLiteral("%1 ms").arg(latency), Qt::AlignLeft, false);
}

// The combo's frame and arrow without the text and icon the style would put in them: the combo
// draws its own face into the edit field, whose rectangle this returns.
QRect DrawComboFrame(QStylePainter& painter, const QComboBox* combo, QStyleOptionComboBox option) {
    option.currentText.clear();
    option.currentIcon = QIcon();
    painter.drawComplexControl(QStyle::CC_ComboBox, option);
    return combo->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, combo);
}

// The application's style, except that a combo's list is a drop-down list: Fusion and others would
// lay it over the box with the chosen row on the box.
class DropDownListStyle : public QProxyStyle {
public:
    explicit DropDownListStyle(const QString& key) : QProxyStyle(key) {}
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* data) const override {
        if (hint == SH_ComboBox_Popup) return 0;
        return QProxyStyle::styleHint(hint, option, widget, data);
    }
};

// Gives a row's text the room left of its latency box, a few pixels clear of it, and at most up
// to 50 pixels short of the row's right edge.
QRect LabelBeforeBox(const QRect& row, int left, const QRect& box) {
    QRect label(left, row.top(), row.right() - 50 - left + 1, row.height());
    label.setRight(std::min(label.right(), box.left() - 4));
    return label;
}

// Draws rows through the items' own Draw; row heights from the items.
class GroupRowDelegate : public QStyledItemDelegate {
public:
    explicit GroupRowDelegate(CGroupComboBox* combo) : QStyledItemDelegate(combo), combo_(combo) {}
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const CGroupComboBoxItem* item = combo_->GetItem(index.row());
        painter->save();
        painter->fillRect(option.rect, option.palette.color(QPalette::Base));
        if (item) item->Draw(*painter, option);
        painter->restore();
    }
    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const override {
        const CGroupComboBoxItem* item = combo_->GetItem(index.row());
        if (!item) return QSize(100, 16);
        QSize size = item->Measure();
        if (item->rowHeight > 0) size.setHeight(item->rowHeight);
        return size;
    }

private:
    CGroupComboBox* combo_;
};

class IconRowDelegate : public QStyledItemDelegate {
public:
    explicit IconRowDelegate(CComboBoxIcon* combo) : QStyledItemDelegate(combo), combo_(combo) {}
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        painter->save();
        combo_->DrawRow(*painter, option.rect, index.row(),
                        option.state & (QStyle::State_Selected | QStyle::State_HasFocus));
        painter->restore();
    }
    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override { return QSize(100, 20); }

private:
    CComboBoxIcon* combo_;
};

}  // namespace

QFont GroupHeaderFont(bool bold) {
    QFont font(QStringLiteral("MS Shell Dlg 2"));
    font.setPointSize(8);
    font.setWeight(bold ? QFont::Bold : QFont::Normal);
    return font;
}

void UseDropDownList(QComboBox* combo) {
    // One for the application's life; a new application gets a new one.
    static QPointer<QStyle> style;
    if (!style) {
        style = new DropDownListStyle(QApplication::style()->name());
        style->setParent(qApp);
    }
    combo->setStyle(style);
}

std::string CutUtf8(const std::string& text, size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    size_t end = maxBytes;
    // Back to the first byte of the character the cut would split.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

// ---- items ----

CGroupComboBoxItem::CGroupComboBoxItem(const QString& t, void* d) : text(t), data(d) {
}

CGroupComboBoxItem::~CGroupComboBoxItem() = default;

void CGroupComboBoxItem::Draw(QPainter& painter, const QStyleOptionViewItem& option) const {
    const bool selected = option.state & (QStyle::State_Selected | QStyle::State_HasFocus);
    painter.fillRect(option.rect, selected ? option.palette.color(QPalette::Highlight) : QColor(Qt::white));
    painter.setPen(selected ? option.palette.color(QPalette::HighlightedText) : QColor(Qt::black));
    painter.setFont(GroupHeaderFont(false));
    DrawSingleLine(painter, option.rect.adjusted(4, 0, 0, 0), text, Qt::AlignLeft, true);
}

QSize CGroupComboBoxItem::Measure() const {
    const QFontMetrics metrics(GroupHeaderFont(false));
    return QSize(metrics.horizontalAdvance(text) + 26, std::max(metrics.height(), 16));
}

int CComboBoxItemCompare::Compare(const CGroupComboBoxItem& a, const CGroupComboBoxItem& b) const {
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    return collator.compare(a.text, b.text);
}

CGroupComboBoxHeader::CGroupComboBoxHeader(const QString& t, bool s) : CGroupComboBoxItem(t), sorted(s) {
    header = true;
    if (sorted) compare = std::make_unique<CComboBoxItemCompare>();
}

void CGroupComboBoxHeader::Draw(QPainter& painter, const QStyleOptionViewItem& option) const {
    painter.fillRect(option.rect, kHeaderFill);
    painter.setPen(Qt::black);
    painter.setFont(GroupHeaderFont(true));
    DrawSingleLine(painter, option.rect, text, Qt::AlignHCenter, true);
}

QSize CGroupComboBoxHeader::Measure() const {
    const QFontMetrics metrics(GroupHeaderFont(true));
    return QSize(metrics.horizontalAdvance(text) + 8, metrics.height() * 2);
}

// ---- the grouped combo box ----

CGroupComboBox::CGroupListBox::CGroupListBox(CGroupComboBox* owner) : owner_(owner) {
}

bool CGroupComboBox::CGroupListBox::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if (watched == viewport() && (type == QEvent::MouseButtonPress || type == QEvent::MouseButtonRelease ||
                                  type == QEvent::MouseButtonDblClick)) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::LeftButton) {
            const QModelIndex index = indexAt(mouse->position().toPoint());
            if (index.isValid() && owner_->IsHeaderRow(index.row())) return true;
        }
    }
    return QListView::eventFilter(watched, event);
}

CGroupComboBox::CGroupComboBox(QWidget* parent) : QComboBox(parent), listBox_(new CGroupListBox(this)) {
    UseDropDownList(this);
    setView(listBox_);
    // After the combo's own filters, so these see the events first.
    listBox_->viewport()->installEventFilter(listBox_);
    listBox_->installEventFilter(this);
    setItemDelegate(new GroupRowDelegate(this));
    connect(model(), &QAbstractItemModel::rowsAboutToBeRemoved, this, [this](const QModelIndex&, int first, int last) {
        // Item rows own their items; headers belong to the headers vector.
        for (int row = first; row <= last; ++row) {
            CGroupComboBoxItem* item = GetItem(row);
            if (item && !item->header) delete item;
        }
    });
    connect(this, qOverload<int>(&QComboBox::currentIndexChanged), this, &CGroupComboBox::OnSelectionChanged);
}

CGroupComboBox::~CGroupComboBox() {
    ResetContent();
}

CGroupComboBoxItem* CGroupComboBox::GetItem(int row) const {
    if (row < 0 || row >= count()) return nullptr;
    return reinterpret_cast<CGroupComboBoxItem*>(itemData(row, kItemRole).value<quintptr>());
}

bool CGroupComboBox::IsHeaderRow(int row) const {
    const CGroupComboBoxItem* item = GetItem(row);
    return item && item->header;
}

CGroupComboBoxHeader* CGroupComboBox::GetHeader(int index) const {
    if (index < 0 || index >= static_cast<int>(headers_.size())) return nullptr;
    return headers_[index].get();
}

int CGroupComboBox::HeaderRow(const CGroupComboBoxHeader* header) const {
    for (int row = 0; row < count(); ++row) {
        if (GetItem(row) == header) return row;
    }
    return -1;
}

int CGroupComboBox::AddGroup(const QString& name, bool sorted) {
    for (size_t i = 0; i < headers_.size(); ++i) {
        if (headers_[i]->text.compare(name, Qt::CaseInsensitive) == 0) return static_cast<int>(i);
    }
    headers_.push_back(std::make_unique<CGroupComboBoxHeader>(name, sorted));
    headers_.back()->number = static_cast<int>(headers_.size()) - 1;
    headers_.back()->owner = this;
    return headers_.back()->number;
}

int CGroupComboBox::AddItem(CGroupComboBoxItem* item, int headerIndex) {
    if (!item) return -1;
    CGroupComboBoxHeader* header = GetHeader(headerIndex);
    if (!header) {
        delete item;
        return -1;
    }
    item->owner = this;
    const auto insertRow = [this](int row, CGroupComboBoxItem* rowItem) {
        const bool wasEmpty = count() == 0;
        insertItem(row, rowItem->text);
        setItemData(row, QVariant::fromValue(reinterpret_cast<quintptr>(rowItem)), kItemRole);
        if (rowItem->header) {
            if (auto* standard = qobject_cast<QStandardItemModel*>(model()))
                standard->item(row)->setFlags(Qt::ItemIsEnabled);
        }
        // A new list has no selection until one is made.
        if (wasEmpty) setCurrentIndex(-1);
    };
    int headerRow = HeaderRow(header);
    if (headerRow < 0) {
        headerRow = count();
        for (size_t k = headerIndex + 1; k < headers_.size(); ++k) {
            const int row = HeaderRow(headers_[k].get());
            if (row >= 0) {
                headerRow = row;
                break;
            }
        }
        insertRow(headerRow, header);
    }
    const int first = headerRow + 1;
    int end = first;
    while (end < count() && !IsHeaderRow(end)) ++end;
    int at = end;
    if (header->sorted && header->compare) {
        int lo = first, hi = end;
        while (lo < hi) {
            const int mid = lo + (hi - lo) / 2;
            if (header->compare->Compare(*GetItem(mid), *item) < 0) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        at = lo;
    }
    insertRow(at, item);
    item->number = at;
    return at;
}

int CGroupComboBox::FirstItemRow() const {
    for (int row = 0; row < count(); ++row) {
        if (!IsHeaderRow(row)) return row;
    }
    return -1;
}

void CGroupComboBox::DeleteRow(int row) {
    if (row < 0 || row >= count()) return;
    removeItem(row);
    if ((row >= count() || IsHeaderRow(row)) && row - 1 >= 0 && IsHeaderRow(row - 1)) removeItem(row - 1);
}

void CGroupComboBox::ResetContent() {
    while (count() > 0) removeItem(count() - 1);
}

void CGroupComboBox::SelectRow(int row) {
    setCurrentIndex(row);
    if (row >= 0 && row < count()) {
        const QModelIndex index = model()->index(row, modelColumn(), rootModelIndex());
        view()->setCurrentIndex(index);
        if (IsPopupOpen()) view()->scrollTo(index);
        const QString text = itemText(row);
        SetEditText(text, 0, static_cast<int>(text.size()));
    }
}

int CGroupComboBox::FirstVisibleRow(int row) const {
    return std::max(row - maxVisibleItems() + 1, 0);
}

int CGroupComboBox::LastVisibleRow(int row) const {
    return std::min(row + maxVisibleItems() - 1, count() - 1);
}

QString CGroupComboBox::EditText() const {
    return lineEdit() ? lineEdit()->text() : editText_;
}

int CGroupComboBox::EditSelectionStart() const {
    if (lineEdit()) return lineEdit()->hasSelectedText() ? lineEdit()->selectionStart() : lineEdit()->cursorPosition();
    return editSelStart_;
}

int CGroupComboBox::EditSelectionLength() const {
    return lineEdit() ? static_cast<int>(lineEdit()->selectedText().size()) : editSelLength_;
}

void CGroupComboBox::SetEditText(const QString& text, int selectionStart, int selectionLength) {
    editText_ = text;
    editSelStart_ = std::clamp(selectionStart, 0, static_cast<int>(text.size()));
    editSelLength_ = std::clamp(selectionLength, 0, static_cast<int>(text.size()) - editSelStart_);
    if (QLineEdit* edit = lineEdit()) {
        edit->setText(text);
        edit->setSelection(editSelStart_, editSelLength_);
    }
    update();
}

int CGroupComboBox::SelectByText() {
    const QString text = EditText();
    if (text.isEmpty()) return -1;
    int found = -1;
    for (int row = 0; row < count() && found < 0; ++row) {
        if (!IsHeaderRow(row) && itemText(row).compare(text, Qt::CaseInsensitive) == 0) found = row;
    }
    for (int row = 0; row < count() && found < 0; ++row) {
        if (!IsHeaderRow(row) && itemText(row).startsWith(text, Qt::CaseInsensitive)) found = row;
    }
    if (found >= 0) SelectRow(found);
    return found;
}

void CGroupComboBox::OnSelectionChanged(int row) {
    const CGroupComboBoxItem* item = GetItem(row);
    if (item && !item->header) SetEditText(itemText(row), 0, static_cast<int>(itemText(row).size()));
}

bool CGroupComboBox::IsPopupOpen() const {
    return view()->isVisible();
}

void CGroupComboBox::showPopup() {
    setCursor(Qt::ArrowCursor);
    savedText_ = EditText();
    QComboBox::showPopup();
    // No selection stays none in the open list.
    if (currentIndex() < 0) view()->setCurrentIndex(QModelIndex());
    if (autoWidth) {
        int widest = 0;
        for (int row = 0; row < count(); ++row) {
            if (const CGroupComboBoxItem* item = GetItem(row)) widest = std::max(widest, item->Measure().width());
        }
        widest += 2 * style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, this);
        if (count() > maxVisibleItems()) widest += style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
        QWidget* popup = view()->window();
        if (popup && widest > popup->width()) {
            QRect geometry = popup->geometry();
            geometry.setWidth(widest);
            // Its right edge stays on the screen.
            if (const QScreen* screen = this->screen()) {
                const QRect area = screen->availableGeometry();
                if (geometry.right() > area.right()) geometry.moveRight(area.right());
                if (geometry.left() < area.left()) geometry.moveLeft(area.left());
            }
            popup->setGeometry(geometry);
        }
    }
    if (!EditText().isEmpty() && currentIndex() < 0) SelectByText();
}

int CGroupComboBox::RowAfterMove(int key, int current, bool* scrollToTop) const {
    const int n = count();
    if (n == 0) return current;
    const auto itemAbove = [this](int from) {
        for (int row = from; row >= 0; --row) {
            if (!IsHeaderRow(row)) return row;
        }
        return -1;
    };
    const auto itemBelow = [this, n](int from) {
        for (int row = from; row < n; ++row) {
            if (!IsHeaderRow(row)) return row;
        }
        return -1;
    };
    int target;
    bool down;
    switch (key) {
    case Qt::Key_Down:
        target = current + 1;
        down = true;
        break;
    case Qt::Key_PageDown:
        target = current < 0 ? 0 : LastVisibleRow(current);
        down = true;
        break;
    case Qt::Key_Up:
        target = current - 1;
        down = false;
        break;
    case Qt::Key_PageUp:
        target = current < 0 ? 0 : FirstVisibleRow(current);
        down = false;
        break;
    default: return current;
    }
    if (target < 0 || target >= n) return current;
    if (!IsHeaderRow(target)) return target;
    if (down) {
        // Page Down stops on the item before the header at the bottom of the page.
        if (key == Qt::Key_PageDown && target - 1 > current && !IsHeaderRow(target - 1)) return target - 1;
        const int row = itemBelow(target + 1);
        return row >= 0 ? row : current;
    }
    const int row = itemAbove(target - 1);
    if (row >= 0) return row;
    // Nothing above: show the first header, on the first item.
    *scrollToTop = true;
    return FirstItemRow();
}

bool CGroupComboBox::HandleKey(QKeyEvent* event, bool popupOpen) {
    const int key = event->key();
    if (key == Qt::Key_Up || key == Qt::Key_Down || key == Qt::Key_PageUp || key == Qt::Key_PageDown) {
        if (event->modifiers() & Qt::AltModifier) return false;  // opens or closes the list
        const int current = popupOpen ? view()->currentIndex().row() : currentIndex();
        if (current < 0 && (key == Qt::Key_Up || key == Qt::Key_Down) && !EditText().isEmpty() && SelectByText() >= 0)
            return true;
        if (current < 0 && key == Qt::Key_Up) {
            SelectRow(FirstItemRow());
            return true;
        }
        bool scrollToTop = false;
        const int row = RowAfterMove(key, current, &scrollToTop);
        if (row != current && row >= 0) SelectRow(row);
        if (scrollToTop && popupOpen) view()->scrollToTop();
        return true;
    }
    if (!popupOpen) return false;
    if (key == Qt::Key_Backspace || key == Qt::Key_Delete) {
        const QString text = EditText();
        const int start = EditSelectionStart();
        const int length = EditSelectionLength();
        setCurrentIndex(0);
        view()->setCurrentIndex(model()->index(0, modelColumn(), rootModelIndex()));
        SetEditText(text, start, length);
        if (lineEdit()) QCoreApplication::sendEvent(lineEdit(), event);
        return true;
    }
    if (key == Qt::Key_Escape && restoreOnEsc) {
        hidePopup();
        int found = -1;
        for (int row = 0; row < count() && found < 0; ++row) {
            if (!IsHeaderRow(row) && itemText(row).compare(savedText_, Qt::CaseInsensitive) == 0) found = row;
        }
        setCurrentIndex(found);
        SetEditText(savedText_, 0, static_cast<int>(savedText_.size()));
        return true;
    }
    const QString typed = event->text();
    if (typeAhead && typed.size() == 1 && typed[0].isPrint() && count() > 0) {
        QString text = EditText();
        text.replace(EditSelectionStart(), EditSelectionLength(), typed);
        const int current = view()->currentIndex().row();
        const int start = current < 0 ? 0 : current;
        for (int i = 0; i < count(); ++i) {
            const int row = (start + i) % count();
            if (IsHeaderRow(row) || !itemText(row).startsWith(text, Qt::CaseInsensitive)) continue;
            SelectRow(row);
            const QString found = itemText(row);
            SetEditText(found, static_cast<int>(text.size()), static_cast<int>(found.size() - text.size()));
            return true;
        }
        return false;
    }
    return false;
}

bool CGroupComboBox::eventFilter(QObject* watched, QEvent* event) {
    if (watched == listBox_ && event->type() == QEvent::KeyPress) {
        if (HandleKey(static_cast<QKeyEvent*>(event), true)) return true;
    }
    return QComboBox::eventFilter(watched, event);
}

void CGroupComboBox::keyPressEvent(QKeyEvent* event) {
    if (HandleKey(event, IsPopupOpen())) return;
    QComboBox::keyPressEvent(event);
}

QRect CGroupComboBox::FaceRect() const {
    QStyleOptionComboBox option;
    initStyleOption(&option);
    return style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this);
}

void CGroupComboBox::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    QStyleOptionComboBox option;
    initStyleOption(&option);
    DrawComboFrame(painter, this, option);
    if (!isEditable()) DrawFace(painter, FaceRect());
}

void CGroupComboBox::DrawFace(QPainter& painter, const QRect& face) {
    painter.fillRect(face, kFaceSelectedFill);
    const int row = currentIndex();
    if (row < 0) return;
    painter.setPen(Qt::white);
    painter.setFont(GroupHeaderFont(false));
    DrawSingleLine(painter, face, itemText(row), Qt::AlignLeft, false);
}

// ---- the node list ----

CProxyListGroupComboBoxItemWithIcon::CProxyListGroupComboBoxItemWithIcon(const QString& t, int country, CNodeInfo* node)
    : CGroupComboBoxItem(t, node), countryIndex(country) {
}

void CProxyListGroupComboBoxItemWithIcon::Draw(QPainter& painter, const QStyleOptionViewItem& option) const {
    const QRect r = option.rect;
    const int boxWidth = r.width() * 18 / 100;
    const QRect box(r.right() - boxWidth + 1, r.top(), boxWidth, r.height());
    QRect textArea = r.adjusted(30, 0, 0, 0);
    textArea.setRight(box.left() - 1);
    const bool selected = option.state & (QStyle::State_Selected | QStyle::State_HasFocus);
    painter.fillRect(textArea, selected ? option.palette.color(QPalette::Highlight) : QColor(Qt::white));
    painter.setPen(selected ? option.palette.color(QPalette::HighlightedText) : QColor(Qt::black));
    if (owner) DrawFlag(painter, owner->ImageList(), countryIndex, r.left() + 4, r);

    auto* node = static_cast<CNodeInfo*>(data);
    painter.setFont(GroupHeaderFont(false));
    QString label = text;
    if (node) {
        // One consistent copy of the node's fields: an edit on another thread never shows half-done.
        label = FromUtf8(CProxyListGroupComboBoxWithIcons::ListLabel(
            node->GetFields(), CProxyListGroupComboBoxWithIcons::HideAddresses()));
    }
    DrawSingleLine(painter, LabelBeforeBox(r, r.left() + 30, box), label, Qt::AlignLeft, true);

    DrawLatencyBox(painter, box, node);
}

CProxyListGroupComboBoxWithIcons::CProxyListGroupComboBoxWithIcons(QWidget* parent) : CGroupComboBox(parent) {
}

bool CProxyListGroupComboBoxWithIcons::HideAddresses() {
    return IsAgentConfigLoaded() && IsHiddenIpPort();
}

std::string CProxyListGroupComboBoxWithIcons::ListLabel(const NodeFields& node, bool hideAddress) {
    std::string label;
    const std::string type = TypeShortName(node.type);
    if (!node.remarks.empty()) {
        label = "[" + type + "] " + node.remarks;
    } else if (hideAddress) {
        label = "[-] -:-";
    } else {
        label = "[" + type + "] " + node.host + ":" + std::to_string(node.port);
    }
    return CutUtf8(label, kLabelMaxBytes);
}

std::string CProxyListGroupComboBoxWithIcons::FaceLabel(const NodeFields& node, bool hideAddress) {
    const std::string group = node.group.empty() ? std::string(Gettext("Default Group")) : node.group;
    const std::string prefix = CutUtf8(group + " -> ", kPrefixMaxBytes);
    const std::string type = TypeShortName(node.type);
    std::string label;
    if (!node.remarks.empty()) {
        label = "[" + type + "] " + prefix + node.remarks;
    } else if (hideAddress) {
        label = "[-] -:-";
    } else {
        label = "[" + type + "] " + prefix + node.host + ":" + std::to_string(node.port);
    }
    return CutUtf8(label, kLabelMaxBytes);
}

void CProxyListGroupComboBoxWithIcons::LoadImageList(int bitmapId) {
    if (imagesLoaded_) return;
    imagesLoaded_ = true;
    images_ = SplitImageStrip(LoadArtworkImage(ArtworkKind::kBitmap, bitmapId), kImageListKeyColour);
}

void CProxyListGroupComboBoxWithIcons::LoadNodes(int nodeId) {
    autoWidth = false;
    LoadImageList(139);
    ResetContent();
    CNodeMgr* store = CNodeMgr::GetInstance();
    const bool hide = HideAddresses();
    for (CNodeInfo* node : store->GetNodes()) {
        if (!node) continue;
        const NodeFields fields = node->GetFields();
        const QString group =
            fields.group.empty() ? QString::fromUtf8(Gettext("Default Group")) : FromUtf8(fields.group);
        const int header = AddGroup(group, false);
        auto* item =
            new CProxyListGroupComboBoxItemWithIcon(FromUtf8(ListLabel(fields, hide)), fields.countryIndex, node);
        item->rowHeight = 20;
        AddItem(item, header);
    }
    if (count() == 0) return;
    int id = nodeId == -1 ? 0 : nodeId;
    if (!store->HasNodeId(id)) id = store->GetCurrentNodeId();
    if (id != -1) SelectNodeById(id);
}

int CProxyListGroupComboBoxWithIcons::SelectNodeById(int nodeId) {
    for (int row = 0; row < count(); ++row) {
        const CNodeInfo* node = GetItemNode(row);
        if (node && node->GetId() == nodeId) {
            SelectRow(row);
            return row;
        }
    }
    return -1;
}

CNodeInfo* CProxyListGroupComboBoxWithIcons::GetItemNode(int row) const {
    const CGroupComboBoxItem* item = GetItem(row);
    if (!item || item->header) return nullptr;
    return static_cast<CNodeInfo*>(item->data);
}

QString CProxyListGroupComboBoxWithIcons::FaceText() const {
    const int row = currentIndex();
    const CGroupComboBoxItem* item = GetItem(row);
    if (!item) return QString();
    if (item->header) return item->text;
    const CNodeInfo* node = GetItemNode(row);
    return node ? FromUtf8(FaceLabel(node->GetFields(), HideAddresses())) : item->text;
}

void CProxyListGroupComboBoxWithIcons::DrawFace(QPainter& painter, const QRect& faceRect) {
    QRect face = faceRect.adjusted(30, 0, 0, 0);
    const int boxWidth = face.width() * 18 / 100;
    const QRect box(face.right() - boxWidth + 1, face.top(), boxWidth, face.height());
    const bool focused = hasFocus();
    painter.fillRect(face, focused ? kFaceSelectedFill : QColor(Qt::white));
    const int row = currentIndex();
    if (row < 0) return;
    painter.setPen(focused ? QColor(Qt::white) : QColor(Qt::black));
    painter.setFont(GroupHeaderFont(false));
    DrawSingleLine(painter, LabelBeforeBox(face, face.left(), box), FaceText(), Qt::AlignLeft, true);
    const CNodeInfo* node = GetItemNode(row);
    if (!node) return;
    DrawLatencyBox(painter, box, node);
    const auto* item = static_cast<const CProxyListGroupComboBoxItemWithIcon*>(GetItem(row));
    DrawFlag(painter, images_, item->countryIndex, 4, faceRect);
}

// ---- icon combos ----

CComboBoxIcon::CComboBoxIcon(QWidget* parent) : QComboBox(parent) {
    UseDropDownList(this);
    setItemDelegate(new IconRowDelegate(this));
}

void CComboBoxIcon::AddItem(const QString& text, void* data) {
    const bool wasEmpty = count() == 0;
    addItem(text, data ? QVariant::fromValue(reinterpret_cast<quintptr>(data)) : QVariant());
    if (wasEmpty) setCurrentIndex(-1);
}

QRgb CComboBoxIcon::KeyColour() const {
    return qRgb(255, 255, 255);
}

void CComboBoxIcon::LoadImageList(int bitmapId) {
    if (imagesLoaded_) return;
    imagesLoaded_ = true;
    images_ = SplitImageStrip(LoadArtworkImage(ArtworkKind::kBitmap, bitmapId), KeyColour());
}

int CComboBoxIcon::IconIndex(int) const {
    return -1;
}

void CComboBoxIcon::DrawRow(QPainter& painter, const QRect& rect, int row, bool selected) const {
    painter.fillRect(rect, selected ? kFaceSelectedFill : QColor(Qt::white));
    if (row < 0 || row >= count()) return;
    DrawFlag(painter, images_, IconIndex(row), rect.left() + 4, rect);
    painter.setPen(selected ? QColor(Qt::white) : QColor(Qt::black));
    painter.setFont(GroupHeaderFont(false));
    DrawSingleLine(painter, rect.adjusted(TextLeft(), 0, 0, 0), itemText(row), Qt::AlignLeft, false);
}

void CComboBoxIcon::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    QStyleOptionComboBox option;
    initStyleOption(&option);
    DrawRow(painter, DrawComboFrame(painter, this, option), currentIndex(), hasFocus());
}

QRgb CComboBoxRundiMode::KeyColour() const {
    return kImageListKeyColour;
}

QRgb CComboBoxRundiAddProxy::KeyColour() const {
    return kImageListKeyColour;
}

QRgb CComboBoxRundiText::KeyColour() const {
    return kImageListKeyColour;
}

int CComboBoxRundiMode::IconIndex(int row) const {
    if (row < 0 || row >= count()) return -1;
    const auto* mode = reinterpret_cast<const ProxyMode*>(itemData(row).value<quintptr>());
    return mode ? mode->type : -1;
}

void CComboBoxRundiMode::LoadModes() {
    LoadImageList(156);
    clear();
    const bool chinese = IsSimplifiedChineseLocale();
    for (const auto& mode : CProxyModeMgr::GetInstance()->GetModes()) {
        AddItem(QString::fromStdWString(chinese ? mode->name2 : mode->name), mode.get());
    }
    setCurrentIndex(count() > 0 ? 0 : -1);
}

void CComboBoxRundiAddProxy::LoadCountries() {
    LoadImageList(139);
    clear();
    for (int i = 0; i < GetCountryCount(); ++i) AddItem(QString::fromUtf8(GetCountryName(i).c_str()), nullptr);
}
