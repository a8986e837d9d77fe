#pragma once
// The menu's shared look: colours, text styles, symbols, rows, buttons and
// the window fitter. One point of the design is one logical pixel.

#include "app/MenuView.h"
#include "app/ui/Accessible.h"

#include <QAbstractButton>
#include <QColor>
#include <QFocusFrame>
#include <QFont>
#include <QImage>
#include <QPalette>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <string>

class QHBoxLayout;
class QVBoxLayout;

namespace scrivlet::ui {

// Light or dark for everything drawn from here on; the application sets it once.
void setDarkAppearance(bool dark);
bool darkAppearance();
QPalette menuPalette(bool dark);

namespace Ink {
QColor top();
QColor bottom();
QColor text();  // follows the appearance
}  // namespace Ink

QColor systemGreen();
QColor systemOrange();
QColor systemRed();
QColor labelColor();
QColor secondaryColor();
QColor windowColor();
QColor dividerColor();
QColor tintColor(MenuTint tint);
QColor stateTint(RowState state);

enum class TextStyle { body, callout, caption, headline, title2, title3 };
QFont textFont(TextStyle style, QFont::Weight weight = QFont::Normal, bool monospaced = false);

// A symbol of the design, tinted, as an image of size points at the given pixel ratio.
// An unknown name gives an empty image.
QImage symbolImage(const std::string& symbol, const QColor& color, qreal points, qreal pixelRatio);
// The icon file a symbol name is drawn from; empty when unknown.
QString symbolFile(const std::string& symbol);

// Text that wraps anywhere, a Serve address having no break points, with an
// optional line limit after which it is cut. Assistive technology reads it as
// a label with the text as its name.
class TextView : public QWidget {
public:
    TextView(TextStyle style, QFont::Weight weight = QFont::Normal, bool monospaced = false,
             QWidget* parent = nullptr);
    void setText(const std::string& text);
    QString text() const { return text_; }
    void setColor(const QColor& color);
    void setMaxLines(int lines);
    // The whole text can be copied from its context menu.
    void setSelectable(bool selectable);
    // A stop for the keyboard, with room around the text for the ring that shows the focus.
    void setFocusable();
    void setFontOverride(const QFont& font);
    int lineCount(int width) const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    int layoutLines(int width, QPainter* painter) const;
    QString text_;
    QFont font_;
    QColor color_;
    int maxLines_ = 0;
    bool selectable_ = false;
};

// A symbol drawn in a colour, optionally on a rounded badge of the same colour.
class SymbolView : public QWidget {
public:
    SymbolView(qreal points, QWidget* parent = nullptr);
    void setSymbol(const std::string& symbol, const QColor& color);
    // A badge: frame of frame points, rounded by radius, filled with the symbol's colour at opacity.
    void setBadge(int frame, qreal radius, qreal opacity);
    // A gradient tile from Ink.top to Ink.bottom behind a white symbol.
    void setGradientTile(int frame, qreal radius);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    std::string symbol_;
    QColor color_;
    qreal points_;
    int frame_ = 0;
    qreal radius_ = 0;
    qreal badgeOpacity_ = 0;
    bool gradient_ = false;
};

// A capsule button: filled with a white label when prominent, else a tinted
// label on a pale capsule. Drawn at 0.45 opacity while disabled.
class PillButton : public QAbstractButton {
public:
    explicit PillButton(QWidget* parent = nullptr);
    void setLook(bool prominent, bool large, MenuTint tint);
    void setSymbol(const std::string& symbol);
    void setStretched(bool stretched) { stretched_ = stretched; updateGeometry(); }
    void show(const MenuButton& model);
    bool prominent() const { return prominent_; }
    bool large() const { return large_; }
    MenuTint tint() const { return tint_; }
    qreal drawnOpacity() const;
    QColor labelColor() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
    bool hitButton(const QPoint& pos) const override;

private:
    QFont font() const;
    bool prominent_ = false;
    bool large_ = false;
    bool stretched_ = false;
    MenuTint tint_ = MenuTint::ink;
    std::string symbol_;
};

// A plain text button in Ink.text.
class QuietButton : public QAbstractButton {
public:
    explicit QuietButton(QWidget* parent = nullptr);
    void show(const MenuButton& model);
    qreal drawnOpacity() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
};

// One row's trailing buttons, rebuilt in place: buttons are kept and relabelled
// while their kinds stay the same; a button that takes the place of one with
// the focus takes the focus.
class ButtonStack : public QWidget {
public:
    ButtonStack(Qt::Orientation orientation, int spacing, QWidget* parent = nullptr);
    void show(const std::vector<MenuButton>& buttons, const std::function<void(MenuAction)>& press);
    QAbstractButton* button(size_t index) const;
    size_t count() const { return buttons_.size(); }

private:
    std::vector<QAbstractButton*> buttons_;
    std::vector<MenuButton> shown_;
    std::function<void(MenuAction)> press_;
};

// One element for assistive technology that reads its title and detail, with
// only its buttons inside.
class StatusRow : public QWidget, public AccessibleGroup {
public:
    explicit StatusRow(QWidget* parent = nullptr);
    void show(const StatusRowModel& model, const std::function<void(MenuAction)>& press);
    TextView* detail() const { return detail_; }
    ButtonStack* trailing() const { return trailing_; }
    std::vector<QWidget*> accessibleChildren() const override;

private:
    SymbolView* badge_;
    TextView* title_;
    SymbolView* glyph_;
    TextView* detail_;
    ButtonStack* trailing_;
};

class SetupRow : public QWidget {
public:
    explicit SetupRow(QWidget* parent = nullptr);
    void show(const SetupRowModel& model, const std::function<void(MenuAction)>& press);
    ButtonStack* action() const { return action_; }

private:
    SymbolView* mark_;
    TextView* title_;
    TextView* detail_;
    ButtonStack* action_;
};

// Where the keyboard's focus is: a ring around the menu button inside the
// container that has the focus, unless a click put it there. Drawn over the
// container's other children, never in the pointer's way, and, as a focus
// frame, left out of what assistive technology reads.
class FocusRing : public QFocusFrame {
public:
    explicit FocusRing(QWidget* container);
    ~FocusRing() override;
    // The button ringed now; nothing while no ring shows.
    QWidget* ringed() const { return isVisible() ? target_.data() : nullptr; }

protected:
    void paintEvent(QPaintEvent*) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void place();
    bool onTheWay(QObject* object) const;
    QWidget* container_;
    QPointer<QWidget> target_;
    bool byKeyboard_ = true;
};

class Divider : public QWidget {
public:
    explicit Divider(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {0, 1}; }

protected:
    void paintEvent(QPaintEvent*) override;
};

// Keeps a window exactly as tall as its content, its top edge in place (or
// where a placement puts it). The window asks for a fit each time its layout
// has taken in a change below it: only then is every size cache on the way up
// renewed. The resize runs after that pass, never inside it.
class WindowFitter {
public:
    // Where the window goes for a content height.
    using Placement = std::function<QRect(int height)>;

    explicit WindowFitter(QWidget* content) : content_(content) {}
    // The content's height at its window's fixed width.
    int contentHeight() const;
    // Queues one fitting step for the content's current height.
    void fitSoon();
    // The window is being shown: its layouts are active from now on, and it
    // fits once they have laid it out.
    void windowShown();
    // One fitting step for a height: nothing for 0 or less or without a window;
    // a change of half a point or less changes nothing.
    static void fit(QWidget* window, qreal height);
    // From now on the window is put where placement says instead of keeping its top edge.
    void setPlacement(Placement placement);
    // The window system reports the window at another place or size than
    // asked (the window manager left it there): it is put back, a few times
    // at most for one placement.
    void placedElsewhere();

private:
    QWidget* content_;
    Placement placement_;
    bool shown_ = false;
    QRect asked_;
    int refits_ = 0;
};

}  // namespace scrivlet::ui
