/*
 * Draws the parts of a menu window (wrapped text, tinted icons, buttons, rows, a focus ring) and
 * keeps that window fitted to its content. Data comes in as plain models through the show()
 * methods: a row hands words and symbols to its views and its button models to a ButtonStack,
 * which passes a press back as a MenuAction. The colour functions read one shared dark flag, so it
 * has to be set before widgets that store a colour are made. FocusRing follows focus through an
 * application-wide event filter, and WindowFitter measures and moves the window from the event
 * loop, after the change that asked for it.
 */
#include "app/ui/Look.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFocusEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLayout>
#include <QLinearGradient>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QSvgRenderer>
#include <QTextLayout>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include <cmath>
#include <map>

namespace scrivlet::ui {

namespace {

// Read at each call of the colour functions below, so a colour already stored in a TextView or
// SymbolView stays as it was when this changes.
bool gDark = false;

QColor rgb(double r, double g, double b, double a = 1) { return QColor::fromRgbF(r, g, b, a); }

// The design's symbol names, each drawn from one vendored icon.
const std::map<std::string, QString>& symbolTable() {
    // The values are bare file names; symbolFile adds the folder and the extension. A symbol
    // missing here ends as a null image, not as an error.
    static const std::map<std::string, QString> table = {
        {"pencil.and.scribble", "writing"},
        {"pencil.slash", "pencil-off"},
        {"desktopcomputer", "device-desktop"},
        {"sparkles", "sparkles"},
        {"network", "network"},
        {"ipad", "device-ipad"},
        {"qrcode", "qrcode"},
        {"checkmark.circle.fill", "circle-check-filled"},
        {"exclamationmark.triangle.fill", "alert-triangle-filled"},
        {"circle.dotted", "circle-dotted"},
        {"circle", "circle"},
        {"info.circle.fill", "info-circle-filled"},
    };
    return table;
}

// Body and headline share a size; textFont sets them apart by weight.
int pixelSize(TextStyle style) {
    switch (style) {
    case TextStyle::body: return 13;
    case TextStyle::callout: return 12;
    case TextStyle::caption: return 10;
    case TextStyle::headline: return 13;
    case TextStyle::title2: return 17;
    case TextStyle::title3: return 15;
    }
    return 13;
}

// A radius of half the height makes both ends half circles: 26 pixels high gives corners of 13.
QPainterPath capsule(const QRectF& r) {
    QPainterPath path;
    path.addRoundedRect(r, r.height() / 2, r.height() / 2);
    return path;
}

}  // namespace

// Sets the flag and no more: it asks no widget to repaint.
void setDarkAppearance(bool dark) { gDark = dark; }
bool darkAppearance() { return gDark; }

namespace Ink {
QColor top() { return rgb(0.068, 0.158, 0.563); }
QColor bottom() { return rgb(0.091, 0.255, 0.802); }
QColor text() { return gDark ? rgb(0.56, 0.68, 1.0) : bottom(); }
}  // namespace Ink

QColor systemGreen() { return gDark ? QColor(48, 209, 88) : QColor(40, 170, 70); }
QColor systemOrange() { return gDark ? QColor(255, 159, 10) : QColor(235, 130, 0); }
QColor systemRed() { return gDark ? QColor(255, 69, 58) : QColor(235, 50, 40); }
QColor labelColor() { return gDark ? QColor(255, 255, 255, 230) : QColor(0, 0, 0, 220); }
QColor secondaryColor() { return gDark ? QColor(255, 255, 255, 140) : QColor(0, 0, 0, 128); }
QColor windowColor() { return gDark ? QColor(40, 40, 42) : QColor(242, 242, 243); }
QColor dividerColor() { return gDark ? QColor(255, 255, 255, 30) : QColor(0, 0, 0, 26); }

// The ink comes back in its fixed form, fit for a ground under white words. For words in ink
// PillButton::labelColor takes Ink::text() instead, which follows the appearance.
QColor tintColor(MenuTint tint) { return tint == MenuTint::red ? systemRed() : Ink::bottom(); }

QColor stateTint(RowState state) {
    switch (state) {
    case RowState::good: return systemGreen();
    case RowState::problem: return systemOrange();
    case RowState::waiting:
    case RowState::idle: return secondaryColor();
    }
    return secondaryColor();
}

// The colour functions take no argument, so the shared flag is switched to the wanted appearance
// while they are read and put back afterwards. Nothing may return in between: menuPalette(true) in
// a light application must leave darkAppearance() false.
QPalette menuPalette(bool dark) {
    bool was = gDark;
    gDark = dark;
    QPalette p;
    p.setColor(QPalette::Window, windowColor());
    p.setColor(QPalette::WindowText, labelColor());
    p.setColor(QPalette::Base, dark ? QColor(30, 30, 32) : QColor(255, 255, 255));
    p.setColor(QPalette::AlternateBase, windowColor());
    p.setColor(QPalette::Text, labelColor());
    p.setColor(QPalette::Button, windowColor());
    p.setColor(QPalette::ButtonText, labelColor());
    p.setColor(QPalette::Highlight, Ink::bottom());
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::ToolTipBase, windowColor());
    p.setColor(QPalette::ToolTipText, labelColor());
    p.setColor(QPalette::PlaceholderText, secondaryColor());
    p.setColor(QPalette::Link, Ink::text());
    gDark = was;
    return p;
}

QFont textFont(TextStyle style, QFont::Weight weight, bool monospaced) {
    QFont font = monospaced ? QFont("DejaVu Sans Mono") : QFont("DejaVu Sans");
    if (monospaced) font.setStyleHint(QFont::Monospace);
    font.setPixelSize(pixelSize(style));
    // Normal is taken as no weight given, so a headline comes out demi-bold unless the caller
    // names another weight; a headline of normal weight cannot be had here.
    if (style == TextStyle::headline && weight == QFont::Normal) weight = QFont::DemiBold;
    font.setWeight(weight);
    return font;
}

// An unknown symbol gives a null string, which symbolImage tests before it opens a file.
QString symbolFile(const std::string& symbol) {
    auto it = symbolTable().find(symbol);
    return it == symbolTable().end() ? QString() : ":/icons/" + it->second + ".svg";
}

// Renders the icon at the screen's real pixels so it stays sharp: 16 points at a ratio of 1.5 make
// an image 24 pixels wide that still counts as 16. An unknown symbol or a file that does not parse
// gives a null image. Nothing is cached, so each call reads and renders the icon again.
QImage symbolImage(const std::string& symbol, const QColor& color, qreal points, qreal pixelRatio) {
    QString file = symbolFile(symbol);
    if (file.isEmpty()) return {};
    QSvgRenderer renderer(file);
    if (!renderer.isValid()) return {};
    int px = int(std::lround(points * pixelRatio));
    QImage image(px, px, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels. The tinting below goes by the alpha it finds, so
    // whatever the icon leaves untouched must start out transparent.
    image.fill(Qt::transparent);
    {
        // The braces end this painter before the image gets its ratio and is returned.
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        renderer.render(&p, QRectF(0, 0, px, px));
        // The icons draw in one colour; paint ours over whatever they drew.
        p.setCompositionMode(QPainter::CompositionMode_SourceIn);
        p.fillRect(image.rect(), color);
    }
    // Set last, because the painter above counts in plain image pixels from 0 to px.
    image.setDevicePixelRatio(pixelRatio);
    return image;
}

// --- TextView ---

TextView::TextView(TextStyle style, QFont::Weight weight, bool monospaced, QWidget* parent)
    : QWidget(parent), font_(textFont(style, weight, monospaced)), color_(labelColor()) {
    // Layouts ask for a height to suit a width only where the policy says there is one; without
    // this flag wrapped text would get the height of its size hint.
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setAccessibleRole(this, QAccessible::StaticText);
}

// An unchanged text returns early, so the rows can pass their whole model again at each refresh
// without a new layout. A changed one needs both calls: the first for a new size, the second for a
// repaint where the size stays the same.
void TextView::setText(const std::string& text) {
    QString t = QString::fromStdString(text);
    if (t == text_) return;
    text_ = t;
    setAccessibleTexts(this, text_);
    updateGeometry();
    update();
}

void TextView::setColor(const QColor& color) {
    if (color == color_) return;
    color_ = color;
    update();
}

// Zero or less means no limit. Lines past the limit are left out with no ellipsis to show for it.
void TextView::setMaxLines(int lines) {
    maxLines_ = lines;
    updateGeometry();
}

void TextView::setSelectable(bool selectable) {
    selectable_ = selectable;
    setCursor(selectable ? Qt::IBeamCursor : Qt::ArrowCursor);
}

// The margins keep the words clear of the ring that paintEvent draws in the outermost two pixels
// of the widget.
void TextView::setFocusable() {
    setFocusPolicy(Qt::StrongFocus);
    setContentsMargins(4, 2, 4, 2);
    updateGeometry();
}

void TextView::setFontOverride(const QFont& font) {
    font_ = font;
    updateGeometry();
}

// Measures and paints with the same line breaking, so the height a layout was given fits what is
// drawn later. A null painter only counts. With a limit of 2, a text that would wrap to three
// lines makes two, draws two and returns 2.
int TextView::layoutLines(int width, QPainter* painter) const {
    QTextLayout layout(text_, font_);
    QTextOption option;
    // Breaks inside a word where the word alone is wider than the line, so a long path or address
    // is not cut off.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    QFontMetricsF metrics(font_);
    qreal y = 0;
    int lines = 0;
    layout.beginLayout();
    for (;;) {
        // Tested before the next line is created, since the painting loop below draws every line
        // the layout holds.
        if (maxLines_ > 0 && lines == maxLines_) break;
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        // Margins wider than the widget would make the width negative; one pixel is the least.
        line.setLineWidth(std::max(1, width));
        line.setPosition(QPointF(0, y));
        // Steps by the font's line spacing and not by the line's own height, because
        // heightForWidth multiplies that same spacing.
        y += metrics.lineSpacing();
        ++lines;
    }
    layout.endLayout();
    if (painter) {
        painter->setPen(color_);
        for (int i = 0; i < layout.lineCount(); ++i) layout.lineAt(i).draw(painter, QPointF(0, 0));
    }
    return lines;
}

// Takes the widget's whole width, margins included. An empty text has 0 lines, though
// heightForWidth still gives it room for one.
int TextView::lineCount(int width) const {
    QMargins m = contentsMargins();
    return text_.isEmpty() ? 0 : layoutLines(width - m.left() - m.right(), nullptr);
}

// An empty text keeps the height of one line, so a row does not jump when its words arrive. Two
// lines at a spacing of 15.2 with margins of 2 above and below give 31 + 4 = 35.
int TextView::heightForWidth(int width) const {
    QFontMetricsF metrics(font_);
    int lines = std::max(1, lineCount(width));
    return int(std::ceil(lines * metrics.lineSpacing())) + contentsMargins().top() + contentsMargins().bottom();
}

// Asks for the text on one line, up to 340 pixels; a longer one is wrapped at that width and the
// height follows. The extra pixel leaves room for rounding, which could otherwise wrap the last
// word.
QSize TextView::sizeHint() const {
    QFontMetricsF metrics(font_);
    QMargins m = contentsMargins();
    int natural = int(std::ceil(metrics.horizontalAdvance(text_))) + 1 + m.left() + m.right();
    int width = std::min(natural, 340);
    return {width, heightForWidth(width)};
}

// At most 40 pixels wide, so a layout may squeeze a long text and let it wrap instead of widening
// the window.
QSize TextView::minimumSizeHint() const {
    QFontMetricsF metrics(font_);
    int width = std::min(int(std::ceil(metrics.horizontalAdvance(text_))) + 1, 40);
    return {width, int(std::ceil(metrics.lineSpacing()))};
}

void TextView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::TextAntialiasing);
    QRect inner = contentsRect();
    // layoutLines draws from the origin, so the origin moves inside the margins for the text and
    // back for the ring, which goes by the whole widget.
    p.translate(inner.topLeft());
    layoutLines(inner.width(), &p);
    p.resetTransform();
    // A text the keyboard can reach shows where the focus is.
    if (hasFocus()) {
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(Ink::text(), 2));
        // The pen is 2 wide and centred on its path, so an inset of 1 keeps the stroke from being
        // clipped at the edge.
        p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 4, 4);
    }
}

void TextView::focusInEvent(QFocusEvent* event) {
    QWidget::focusInEvent(event);
    update();
}

void TextView::focusOutEvent(QFocusEvent* event) {
    QWidget::focusOutEvent(event);
    update();
}

void TextView::contextMenuEvent(QContextMenuEvent* event) {
    if (!selectable_) return QWidget::contextMenuEvent(event);
    QMenu menu(this);
    // Copy takes the whole text. It is held by value because the menu runs its own event loop,
    // during which setText may change text_.
    QString copied = text_;
    menu.addAction("Copy", [copied] { QGuiApplication::clipboard()->setText(copied); });
    menu.exec(event->globalPos());
}

// --- SymbolView ---

SymbolView::SymbolView(qreal points, QWidget* parent) : QWidget(parent), points_(points) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void SymbolView::setSymbol(const std::string& symbol, const QColor& color) {
    if (symbol == symbol_ && color == color_) return;
    symbol_ = symbol;
    color_ = color;
    update();
}

// Fixes the widget to a square of this side. The ground behind the symbol takes the symbol's own
// colour, thinned by the opacity; at opacity 0 the frame stays but no ground is drawn.
void SymbolView::setBadge(int frame, qreal radius, qreal opacity) {
    frame_ = frame;
    radius_ = radius;
    badgeOpacity_ = opacity;
    setFixedSize(frame, frame);
}

// Takes precedence over a badge in paintEvent and turns the symbol white, whatever colour
// setSymbol was given.
void SymbolView::setGradientTile(int frame, qreal radius) {
    gradient_ = true;
    frame_ = frame;
    radius_ = radius;
    setFixedSize(frame, frame);
}

QSize SymbolView::sizeHint() const {
    int side = frame_ > 0 ? frame_ : int(std::ceil(points_));
    return {side, side};
}

void SymbolView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QRectF r = rect();
    if (gradient_) {
        QLinearGradient g(r.topLeft(), r.bottomRight());
        g.setColorAt(0, Ink::top());
        g.setColorAt(1, Ink::bottom());
        QPainterPath path;
        path.addRoundedRect(r, radius_, radius_);
        p.fillPath(path, g);
    } else if (frame_ > 0 && badgeOpacity_ > 0) {
        QColor fill = color_;
        // Multiplied, not replaced, so a colour that is already half transparent stays fainter
        // than a solid one: at 0.14 a solid tint gives 0.14 and a half transparent one 0.07.
        fill.setAlphaF(fill.alphaF() * badgeOpacity_);
        QPainterPath path;
        path.addRoundedRect(r, radius_, radius_);
        p.fillPath(path, fill);
    }
    qreal ratio = p.device()->devicePixelRatioF();
    QImage image = symbolImage(symbol_, gradient_ ? QColor(Qt::white) : color_, points_, ratio);
    // The ground is painted by now, so a badge with an unknown symbol shows as an empty tile.
    if (image.isNull()) return;
    // Centres the symbol: 16 points in a frame of 30 start at 7, 7.
    QPointF at((r.width() - points_) / 2, (r.height() - points_) / 2);
    p.drawImage(QRectF(at, QSizeF(points_, points_)), image);
}

// --- PillButton ---

PillButton::PillButton(QWidget* parent) : QAbstractButton(parent) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
}

void PillButton::setLook(bool prominent, bool large, MenuTint tint) {
    if (prominent == prominent_ && large == large_ && tint == tint_) return;
    prominent_ = prominent;
    large_ = large;
    tint_ = tint;
    updateGeometry();
    update();
}

void PillButton::setSymbol(const std::string& symbol) {
    symbol_ = symbol;
    updateGeometry();
    update();
}

// Hides QWidget::show(), so this fills in the button and does not make it visible; ButtonStack
// does that through the base class.
void PillButton::show(const MenuButton& model) {
    setLook(model.prominent, model.large, model.tint);
    if (text() != QString::fromStdString(model.label)) setText(QString::fromStdString(model.label));
    if (symbol_ != model.symbol) setSymbol(model.symbol);
    setEnabled(model.enabled);
    updateGeometry();
}

// Hides QWidget::font(), so sizeHint and paintEvent both go by the look and not by a font set on
// the widget.
QFont PillButton::font() const {
    return large_ ? textFont(TextStyle::headline) : textFont(TextStyle::callout, QFont::Medium);
}

QColor PillButton::labelColor() const {
    if (prominent_) return Qt::white;
    // The brand blue shows in its appearance-following form.
    return tint_ == MenuTint::ink ? Ink::text() : tintColor(tint_);
}

qreal PillButton::drawnOpacity() const {
    if (!isEnabled()) return 0.45;
    return isDown() ? 0.75 : 1.0;
}

// The symbol is a square as high as the font, with a gap of 6. Large, with a font height of 16 and
// a label 60 wide, it comes to 60 + 22 + 32 = 114 by 16 + 20 = 36.
QSize PillButton::sizeHint() const {
    QFontMetrics metrics(font());
    int h = large_ ? 10 : 5;
    int w = large_ ? 16 : 11;
    int textWidth = metrics.horizontalAdvance(text());
    int symbolWidth = symbol_.empty() ? 0 : metrics.height() + 6;
    return {textWidth + symbolWidth + 2 * w, metrics.height() + 2 * h};
}

void PillButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(drawnOpacity());
    QRectF r = rect();
    QPainterPath path = capsule(r);
    if (prominent_) {
        if (tint_ == MenuTint::ink) {
            QLinearGradient g(r.topLeft(), r.bottomRight());
            g.setColorAt(0, Ink::top());
            g.setColorAt(1, Ink::bottom());
            p.fillPath(path, g);
        } else {
            p.fillPath(path, tintColor(tint_));
        }
    } else {
        QColor fill = labelColor();
        // A button that is not prominent sits on a pale wash of its own label colour.
        fill.setAlphaF(0.16);
        p.fillPath(path, fill);
    }
    QFont f = font();
    p.setFont(f);
    QFontMetricsF metrics(f);
    qreal textWidth = metrics.horizontalAdvance(text());
    qreal symbolSide = symbol_.empty() ? 0 : metrics.height();
    // The same sum as in sizeHint without the padding, so the label and its symbol are centred as
    // one.
    qreal total = textWidth + (symbol_.empty() ? 0 : symbolSide + 6);
    qreal x = (r.width() - total) / 2;
    if (!symbol_.empty()) {
        QImage image = symbolImage(symbol_, labelColor(), symbolSide, p.device()->devicePixelRatioF());
        p.drawImage(QRectF(x, (r.height() - symbolSide) / 2, symbolSide, symbolSide), image);
        x += symbolSide + 6;
    }
    p.setPen(labelColor());
    // drawText clips to its rectangle; the spare pixel keeps rounding from cutting the last
    // letter.
    p.drawText(QRectF(x, 0, textWidth + 1, r.height()), Qt::AlignVCenter | Qt::AlignLeft, text());
}

// Leaves the corners outside the rounded ends to whatever lies behind, so a click there does not
// press the button.
bool PillButton::hitButton(const QPoint& pos) const { return capsule(rect()).contains(pos); }

// --- QuietButton ---

QuietButton::QuietButton(QWidget* parent) : QAbstractButton(parent) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
}

void QuietButton::show(const MenuButton& model) {
    if (text() != QString::fromStdString(model.label)) {
        setText(QString::fromStdString(model.label));
        updateGeometry();
    }
    setEnabled(model.enabled);
}

qreal QuietButton::drawnOpacity() const {
    if (!isEnabled()) return 0.45;
    return isDown() ? 0.6 : 1.0;
}

QSize QuietButton::sizeHint() const {
    QFontMetrics metrics(textFont(TextStyle::callout));
    return {metrics.horizontalAdvance(text()) + 1, metrics.height()};
}

void QuietButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setOpacity(drawnOpacity());
    p.setFont(textFont(TextStyle::callout));
    p.setPen(Ink::text());
    p.drawText(rect(), Qt::AlignVCenter | Qt::AlignLeft, text());
}

// --- ButtonStack ---

ButtonStack::ButtonStack(Qt::Orientation orientation, int spacing, QWidget* parent) : QWidget(parent) {
    // Whichever way it runs, the layout is a QBoxLayout; show() casts it back to one on that
    // ground.
    QBoxLayout* layout = orientation == Qt::Vertical ? static_cast<QBoxLayout*>(new QVBoxLayout(this))
                                                     : static_cast<QBoxLayout*>(new QHBoxLayout(this));
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// Updates the buttons in place while their number, kinds and actions match the last call in order,
// and builds them anew otherwise. A label or an enabled state that changes thus leaves focus and a
// press under way alone.
void ButtonStack::show(const std::vector<MenuButton>& buttons, const std::function<void(MenuAction)>& press) {
    // Stored even when the buttons are kept: their handlers read press_ at the click, so an old
    // button calls the newest function.
    press_ = press;
    bool sameKinds = buttons.size() == shown_.size();
    for (size_t i = 0; sameKinds && i < buttons.size(); ++i)
        sameKinds = buttons[i].quiet == shown_[i].quiet && buttons[i].action == shown_[i].action;
    // The place of the focused button, noted before the buttons go, since focus goes with a
    // deleted widget.
    std::optional<size_t> focused;
    if (!sameKinds) {
        for (size_t i = 0; i < buttons_.size(); ++i)
            if (buttons_[i]->hasFocus()) focused = i;
        // A deleted widget leaves its layout by itself, so only the list needs clearing.
        for (auto* b : buttons_) delete b;
        buttons_.clear();
        auto* box = static_cast<QBoxLayout*>(layout());
        for (const auto& model : buttons) {
            QAbstractButton* b = model.quiet ? static_cast<QAbstractButton*>(new QuietButton(this))
                                             : static_cast<QAbstractButton*>(new PillButton(this));
            // Copied for the handler, which outlives the model it is built from.
            MenuAction action = model.action;
            QObject::connect(b, &QAbstractButton::clicked, [this, action] {
                if (press_) press_(action);
            });
            box->addWidget(b, 0, box->direction() == QBoxLayout::TopToBottom ? Qt::AlignRight : Qt::Alignment());
            // The layout would show it only later, and a hidden button takes no focus.
            b->show();
            buttons_.push_back(b);
        }
    }
    // The casts hold because a changed quiet flag has had the buttons rebuilt above: buttons_[i]
    // is of the class that buttons[i] asks for.
    for (size_t i = 0; i < buttons.size(); ++i) {
        if (buttons[i].quiet)
            static_cast<QuietButton*>(buttons_[i])->show(buttons[i]);
        else
            static_cast<PillButton*>(buttons_[i])->show(buttons[i]);
    }
    // Kept in step with buttons_, as the next call compares against it to decide whether the
    // widgets fit.
    shown_ = buttons;
    setVisible(!buttons.empty());
    updateGeometry();
    // Focus returns to the same place or to the last button: with the third of three focused and
    // one left, index 2 becomes 0. It comes after setVisible because a hidden stack takes no
    // focus. FocusRing counts the Tab reason as the keyboard, so the ring shows.
    if (focused && !buttons_.empty()) buttons_[std::min(*focused, buttons_.size() - 1)]->setFocus(Qt::TabFocusReason);
}

QAbstractButton* ButtonStack::button(size_t index) const {
    return index < buttons_.size() ? buttons_[index] : nullptr;
}

// --- StatusRow ---

StatusRow::StatusRow(QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    badge_ = new SymbolView(16, this);
    badge_->setBadge(30, 8, 0.14);
    row->addWidget(badge_, 0, Qt::AlignTop);

    // The views and layouts made below without a parent get this row as theirs once texts joins
    // its layout, and are deleted with it.
    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    auto* titleLine = new QHBoxLayout;
    titleLine->setSpacing(6);
    title_ = new TextView(TextStyle::callout, QFont::DemiBold);
    // Never wider than its words, so the state glyph stands right behind the title and the stretch
    // takes the rest of the line.
    title_->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
    glyph_ = new SymbolView(11);
    titleLine->addWidget(title_, 0, Qt::AlignVCenter);
    titleLine->addWidget(glyph_, 0, Qt::AlignVCenter);
    titleLine->addStretch(1);
    texts->addLayout(titleLine);
    detail_ = new TextView(TextStyle::caption);
    detail_->setColor(secondaryColor());
    texts->addWidget(detail_);
    row->addLayout(texts, 1);

    row->addSpacing(6);
    trailing_ = new ButtonStack(Qt::Vertical, 6, this);
    row->addWidget(trailing_, 0, Qt::AlignTop);
    setAccessibleRole(this, QAccessible::StaticText);
}

// Only the buttons: the title and detail are already told as the row's own text, and would be read
// twice as children.
std::vector<QWidget*> StatusRow::accessibleChildren() const {
    std::vector<QWidget*> buttons;
    for (size_t i = 0; i < trailing_->count(); ++i) buttons.push_back(trailing_->button(i));
    return buttons;
}

void StatusRow::show(const StatusRowModel& model, const std::function<void(MenuAction)>& press) {
    QColor tint = stateTint(model.state);
    // In a good row the badge is ink and only the small glyph is green; in the other states both
    // share the tint.
    badge_->setSymbol(model.symbol, model.state == RowState::good ? Ink::text() : tint);
    const char* glyph = model.state == RowState::good      ? "checkmark.circle.fill"
                        : model.state == RowState::problem ? "exclamationmark.triangle.fill"
                                                           : "circle.dotted";
    glyph_->setSymbol(glyph, tint);
    title_->setText(model.title);
    detail_->setText(model.detail);
    // The row's words as one, as it reads.
    setAccessibleTexts(this, QString::fromStdString(model.title + ", " + model.detail));
    trailing_->show(model.trailing, press);
}

// --- SetupRow ---

SetupRow::SetupRow(QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    mark_ = new SymbolView(16, this);
    row->addWidget(mark_, 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    title_ = new TextView(TextStyle::callout, QFont::DemiBold);
    detail_ = new TextView(TextStyle::caption);
    detail_->setColor(secondaryColor());
    texts->addWidget(title_);
    texts->addWidget(detail_);
    row->addLayout(texts, 1);
    row->addSpacing(6);
    action_ = new ButtonStack(Qt::Horizontal, 0, this);
    row->addWidget(action_, 0, Qt::AlignVCenter);
}

void SetupRow::show(const SetupRowModel& model, const std::function<void(MenuAction)>& press) {
    if (model.done)
        mark_->setSymbol("checkmark.circle.fill", systemGreen());
    else
        mark_->setSymbol("circle", secondaryColor());
    title_->setText(model.title);
    detail_->setText(model.detail);
    // A list of one, so the stack keeps its button, and the focus on it, for as long as the action
    // and the kind stay the same.
    action_->show({model.button}, press);
}

// --- FocusRing ---

namespace {
// The ring's stroke and its distance outside the button's edge.
constexpr qreal kRingWidth = 2;
// With the stroke this makes a margin of 3 on each side in place(): a button of 60 by 26 gets a
// ring widget of 66 by 32.
constexpr int kRingGap = 1;
}  // namespace

// The base class lets the mouse through, so the ring takes no clicks from what it overlaps. The
// button to surround is followed in target_ and not handed to the base class.
FocusRing::FocusRing(QWidget* container) : QFocusFrame(container), container_(container) {
    hide();
    // Focus changes carry their reason only in the events themselves.
    qApp->installEventFilter(this);
}

FocusRing::~FocusRing() {
    // The application object may be gone before the last widgets are.
    if (qApp) qApp->removeEventFilter(this);
}

// True for the focused button and each widget between it and the container. When a row moves, the
// button inside it gets no move event of its own, yet its place in the container changes.
bool FocusRing::onTheWay(QObject* object) const {
    for (QWidget* w = target_; w && w != container_; w = w->parentWidget())
        if (w == object) return true;
    return false;
}

// Sees the events of the whole application, so each case first checks that the object concerns
// this container. It returns false throughout: it watches and holds nothing back.
bool FocusRing::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::FocusIn: {
        auto* widget = qobject_cast<QWidget*>(watched);
        if (!widget || !container_->isAncestorOf(widget)) break;
        // Focus on something other than these buttons drops the ring; a focusable TextView draws
        // its own.
        if (!dynamic_cast<PillButton*>(widget) && !dynamic_cast<QuietButton*>(widget)) {
            target_ = nullptr;
            place();
            break;
        }
        // Anything but the mouse counts as the keyboard. After a click, switching to another
        // window and back leaves byKeyboard_ false, so no ring appears on return.
        Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
        // Coming back to the window keeps the way the focus got there.
        if (reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason)
            byKeyboard_ = reason != Qt::MouseFocusReason;
        target_ = widget;
        place();
        break;
    }
    case QEvent::FocusOut:
        // A window losing focus or a popup opening keeps the target, since focus comes back to the
        // same button afterwards.
        if (watched == target_ && static_cast<QFocusEvent*>(event)->reason() != Qt::ActiveWindowFocusReason &&
            static_cast<QFocusEvent*>(event)->reason() != Qt::PopupFocusReason) {
            target_ = nullptr;
            place();
        }
        break;
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::Show:
    case QEvent::Hide:
        if (target_ && onTheWay(watched)) place();
        break;
    case QEvent::MouseButtonPress:
        // A click on the focused button itself says the pointer is in use.
        if (watched == target_) {
            byKeyboard_ = false;
            place();
        }
        break;
    default: break;
    }
    return false;
}

void FocusRing::place() {
    // Asks whether the button would be visible once its window is, so the ring can be put in place
    // before the window is first shown.
    bool shown = target_ && byKeyboard_ && target_->isVisibleTo(container_->window());
    if (!shown) {
        hide();
        return;
    }
    int margin = int(std::ceil(kRingWidth)) + kRingGap;
    // The ring is a child of the container, so the button's corner is mapped there through however
    // many rows lie between.
    QRect around(target_->mapTo(container_, QPoint(0, 0)), target_->size());
    setGeometry(around.adjusted(-margin, -margin, margin, margin));
    // Buttons made since the last call would otherwise lie above the ring.
    raise();
    show();
    update();
}

void FocusRing::paintEvent(QPaintEvent*) {
    if (!target_) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Half the stroke inwards, so the whole of it stays inside the widget and the gap to the
    // button remains.
    QRectF ring = QRectF(rect()).adjusted(kRingWidth / 2, kRingWidth / 2, -kRingWidth / 2, -kRingWidth / 2);
    // A capsule around a capsule; softly rounded around a text button.
    qreal radius = dynamic_cast<PillButton*>(target_.data()) ? ring.height() / 2 : 5;
    p.setPen(QPen(Ink::text(), kRingWidth));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(ring, radius, radius);
}

// --- Divider ---

Divider::Divider(QWidget* parent) : QWidget(parent) {
    setFixedHeight(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void Divider::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), dividerColor());
}

// --- WindowFitter ---

namespace {

// Until a window is first shown none of the layouts under it is active, and a
// changed text renews only the sizes its own layout caches, not those cached
// above it since the content was first measured: every one is renewed before
// the height is read.
void renewCachedSizes(QWidget* content) {
    // Comes first, since a style may still change fonts, and with them the sizes.
    content->ensurePolished();
    for (QWidget* widget : content->findChildren<QWidget*>()) widget->updateGeometry();
    for (QLayout* layout : content->findChildren<QLayout*>()) layout->invalidate();
}

// How often the window is put back for one placement when the window manager
// leaves it elsewhere; one that always places windows itself gets its way.
constexpr int kMostRefits = 3;

}  // namespace

// The height the content needs at the window's present width, 372 standing in while the window has
// none. It may come out at zero or below where the layout has no such height; both ways of fitting
// then leave the window alone.
int WindowFitter::contentHeight() const {
    QLayout* layout = content_->layout();
    if (!layout) return content_->sizeHint().height();
    // At the window's width: a scroll bar shown for now takes nothing from it.
    QWidget* window = content_->window();
    if (!shown_) renewCachedSizes(content_);
    return layout->totalHeightForWidth(window->width() > 0 ? window->width() : 372);
}

// Waits for the event loop, so the texts changed in one go are all in place when the height is
// read. The timer belongs to content_ and does not fire once that is gone. Further calls each
// queue a run, and one that finds the window in place does nothing.
void WindowFitter::fitSoon() {
    QPointer<QWidget> content = content_;
    QTimer::singleShot(0, content_, [this, content] {
        if (!content) return;
        QWidget* window = content->window();
        int height = contentHeight();
        if (!placement_) return fit(window, height);
        QRect target = placement_(height);
        // Another rectangle is another placement, with its own count of attempts; the same one
        // asked for again goes on counting.
        if (target != asked_) refits_ = 0;
        asked_ = target;
        if (height <= 0 || !window->isWindow()) return;
        // Where the window system last reported the window, not where Qt's
        // widget believes it is: a window manager that took a move but not a
        // resize leaves the widget with the size it asked for.
        QWindow* handle = window->windowHandle();
        QRect real = handle && window->isVisible() ? handle->geometry() : window->geometry();
        if (target == real) return;
        // Setting a widget to the geometry it already believes in does nothing, so the request
        // then goes straight to the window system's handle. That handle exists here: real can
        // differ from the widget's geometry only where it was read from the handle.
        if (window->geometry() != target)
            window->setGeometry(target);
        else
            handle->setGeometry(target);
    });
}

void WindowFitter::windowShown() {
    // Set before the height is read again: from now on the layouts are active and renew their own
    // sizes.
    shown_ = true;
    fitSoon();
}

// Forgets the last request and its count but moves nothing; the next fitSoon() applies it.
void WindowFitter::setPlacement(Placement placement) {
    placement_ = std::move(placement);
    asked_ = QRect();
    refits_ = 0;
}

// For when the window turns up somewhere other than asked. The first three calls for one target
// each try again, a fourth does nothing, and a new target from the placement function starts the
// count over.
void WindowFitter::placedElsewhere() {
    if (!placement_ || refits_ >= kMostRefits) return;
    ++refits_;
    fitSoon();
}

// Changes the height alone and leaves the width to the window.
void WindowFitter::fit(QWidget* window, qreal height) {
    if (height <= 0 || !window || !window->isWindow()) return;
    QRect frame = window->frameGeometry();
    QRect inner = window->geometry();
    // Frame height for this content height: the title bar and border stay as they are.
    qreal target = height + (frame.height() - inner.height());
    // With a frame of 430 around an inside of 400, a content height of 450 makes a target of 480,
    // so the window is resized. Half a pixel or less counts as equal, which spares a resize for
    // mere rounding.
    if (std::abs(frame.height() - target) <= 0.5) return;
    // Qt counts y downwards from the top, so keeping y keeps the top edge.
    window->setGeometry(inner.x(), inner.y(), inner.width(), int(std::lround(height)));
    window->update();
}

}  // namespace scrivlet::ui
