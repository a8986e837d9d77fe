/*
 * Builds the menu window as one scrolled column of sections and keeps it in step with a model. The
 * constructor creates the widgets and ends with a first redraw(), which asks the model function
 * for a fresh MenuModel and hands its parts to the sections together with one shared press
 * function. A press runs the matching action and redraws at once, while the sign-out question is a
 * flag held by the window itself. Changes of content height travel as layout requests through an
 * event filter to the fitter, which resizes the window later. The last model drawn is kept,
 * because the notice announcement and the Escape key are decided by it.
 */
#include "app/ui/MenuWindow.h"

#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QMoveEvent>
#include <QResizeEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QVBoxLayout>

namespace scrivlet::ui {

namespace {

class Dot : public QWidget {
public:
    explicit Dot(QWidget* parent) : QWidget(parent) { setFixedSize(8, 8); }
    void setColor(const QColor& color) {
        // redraw() passes a colour each time, so an unchanged one must not cost a repaint.
        if (color == color_) return;
        color_ = color;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(color_);
        p.drawEllipse(rect());
    }

private:
    QColor color_;
};

// A section with its padding and, for the notice line, a tinted background.
class Section : public QWidget {
public:
    // Spacing between the children starts at 0; a section that wants gaps sets them on box()
    // afterwards, as the status and setup sections do with 10.
    Section(QWidget* parent, int horizontal, int vertical) : QWidget(parent) {
        box_ = new QVBoxLayout(this);
        box_->setContentsMargins(horizontal, vertical, horizontal, vertical);
        box_->setSpacing(0);
    }
    QVBoxLayout* box() const { return box_; }
    // Asks for no repaint, so it belongs to the building of the window, before anything is shown.
    void setFill(const QColor& color) { fill_ = color; }

protected:
    void paintEvent(QPaintEvent*) override {
        // A default QColor is invalid, so a section without a fill paints nothing and the window's
        // background shows through.
        if (!fill_.isValid()) return;
        QPainter p(this);
        p.fillRect(rect(), fill_);
    }

private:
    QVBoxLayout* box_;
    QColor fill_;
};

// The layout comes back without a parent. The caller has to pass it to setLayout() or addLayout(),
// which takes ownership and also gives a parent to the widgets added before that, such as text
// views made without one.
QHBoxLayout* row(int spacing) {
    auto* layout = new QHBoxLayout;
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

// Ownership works as for row().
QVBoxLayout* column(int spacing) {
    auto* layout = new QVBoxLayout;
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

}  // namespace

// --- QRView ---

QRView::QRView(QWidget* parent) : QWidget(parent) {
    // 148 is the 132-point code plus a white margin of 8 on each side; paintEvent() uses the same
    // numbers, and so does sizeHint().
    setFixedSize(148, 148);
    setAccessibleRole(this, QAccessible::Graphic);
}

QImage QRView::image(const QRMatrix& modules) {
    const int scale = 10;
    QImage image(modules.size * scale, modules.size * scale, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter p(&image);
    // Light modules are the white already filled in. The dark module at (2, 3) becomes the square
    // from pixel (20, 30) to (29, 39).
    for (int y = 0; y < modules.size; ++y)
        for (int x = 0; x < modules.size; ++x)
            if (modules.dark(x, y)) p.fillRect(x * scale, y * scale, scale, scale, Qt::black);
    return image;
}

void QRView::setModules(const QRMatrix& modules) {
    // redraw() hands over the matrix again on each pass; the same one keeps the image already
    // made.
    if (modules == modules_) return;
    modules_ = modules;
    image_ = image(modules);
    update();
}

void QRView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Moved in by half a point so that the 1-point outline, centred on the path, stays inside the
    // widget: the tile runs from 0.5 to 147.5.
    QRectF tile = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(tile, 12, 12);
    p.fillPath(path, Qt::white);
    p.setPen(QPen(QColor(0, 0, 0, 20), 1));
    p.drawPath(path);
    if (image_.isNull()) return;
    // The image rarely fits 132 points in whole steps: 25 modules give 250 pixels, so a module is
    // 5.28 points wide. Smoothing would turn the module edges grey.
    p.setRenderHint(QPainter::SmoothPixmapTransform, false);
    p.setRenderHint(QPainter::Antialiasing, false);
    p.drawImage(QRectF(8, 8, 132, 132), image_);
}

// --- PairingSection ---

PairingSection::PairingSection(QWidget* parent) : QWidget(parent) {
    // The three forms, button, warning and panel, lie one below the other in the same layout, and
    // show() leaves one of them visible. They all start out visible, so show() has to run before
    // the window appears; the first redraw() in the MenuWindow constructor sees to that.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    pair_ = new ButtonStack(Qt::Horizontal, 0, this);
    pair_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    outer->addWidget(pair_);

    warning_ = new QWidget(this);
    auto* w = column(10);
    warning_->setLayout(w);
    auto* title = row(6);
    auto* mark = new SymbolView(13, warning_);
    mark->setSymbol("exclamationmark.triangle.fill", systemOrange());
    auto* titleText = new TextView(TextStyle::callout, QFont::DemiBold);
    titleText->setColor(systemOrange());
    titleText->setText("An iPad cannot pair yet");
    // Maximum keeps the title from growing past its own width, so the stretch after it takes the
    // rest of the row and the text stays beside its symbol.
    titleText->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
    title->addWidget(mark, 0, Qt::AlignVCenter);
    title->addWidget(titleText, 0, Qt::AlignVCenter);
    title->addStretch(1);
    w->addLayout(title);
    warningText_ = new TextView(TextStyle::callout);
    w->addWidget(warningText_);
    simulator_ = new TextView(TextStyle::caption, QFont::Normal, true);
    simulator_->setColor(secondaryColor());
    simulator_->setSelectable(true);
    // It carries the code: a stop for the keyboard and where pairing puts the focus.
    simulator_->setFocusable();
    w->addWidget(simulator_);
    warningDone_ = new ButtonStack(Qt::Horizontal, 0, warning_);
    w->addWidget(warningDone_, 0, Qt::AlignLeft);
    outer->addWidget(warning_);

    panel_ = new QWidget(this);
    auto* p = column(12);
    panel_->setLayout(p);
    auto* top = row(14);
    qr_ = new QRView(panel_);
    qr_->setAccessibleName("Pairing code as a QR code");
    top->addWidget(qr_, 0, Qt::AlignTop);
    auto* texts = column(8);
    prompt_ = new TextView(TextStyle::callout);
    code_ = new TextView(TextStyle::body, QFont::Bold, true);
    QFont codeFont = textFont(TextStyle::body, QFont::Bold, true);
    // In pixels because a point of the design is a logical pixel; a size in font points would also
    // depend on the screen's resolution setting.
    codeFont.setPixelSize(28);
    code_->setFontOverride(codeFont);
    code_->setSelectable(true);
    code_->setFocusable();
    address_ = new TextView(TextStyle::caption, QFont::Normal, true);
    address_->setColor(secondaryColor());
    // A long address is cut on screen after two lines, yet the context menu still copies all of
    // it.
    address_->setMaxLines(2);
    address_->setSelectable(true);
    worksOnce_ = new TextView(TextStyle::caption);
    worksOnce_->setColor(secondaryColor());
    texts->addWidget(prompt_);
    texts->addWidget(code_);
    texts->addWidget(address_);
    texts->addWidget(worksOnce_);
    texts->addStretch(1);
    top->addLayout(texts, 1);
    p->addLayout(top);
    panelButtons_ = new ButtonStack(Qt::Horizontal, 8, panel_);
    p->addWidget(panelButtons_, 0, Qt::AlignHCenter);
    outer->addWidget(panel_);
}

void PairingSection::show(const PairingModel& model, const std::function<void(MenuAction)>& press) {
    using Form = PairingModel::Form;
    // Read before any form is hidden: hiding the widget with the focus makes Qt move the focus on,
    // and the section could no longer tell that it had held it.
    QWidget* focus = QApplication::focusWidget();
    bool focusInside = focus && isAncestorOf(focus);
    bool changed = model.form != form_;
    form_ = model.form;
    // The new form shows before the old one goes, so the focus never leaves the section.
    QWidget* shown = model.form == Form::button ? pair_ : model.form == Form::warning ? warning_ : panel_;
    shown->setVisible(true);
    if (model.form == Form::button) {
        pair_->show({model.pair}, press);
        // show() may have replaced the button, so the stretch is applied again after each call.
        // The cast is unchecked and relies on ButtonStack making a PillButton for this entry.
        if (auto* b = static_cast<PillButton*>(pair_->button(0))) {
            b->setStretched(true);
            b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        }
    } else if (model.form == Form::warning) {
        warningText_->setText(model.warningText);
        simulator_->setText(model.simulatorLine);
        warningDone_->show(model.buttons, press);
    } else {
        qr_->setVisible(model.qr.has_value());
        if (model.qr) qr_->setModules(*model.qr);
        prompt_->setText(model.prompt);
        code_->setText(model.code);
        address_->setText(model.address);
        worksOnce_->setText(model.worksOnce);
        // A code gone leaves only its sentence.
        code_->setVisible(!model.code.empty());
        address_->setVisible(!model.address.empty());
        worksOnce_->setVisible(!model.worksOnce.empty());
        panelButtons_->show(model.buttons, press);
    }
    // The focus moves only on a change of form and only if it was in this section, so a redraw
    // does not take it from another control. It goes to the pairing button, to the simulator line
    // of the warning, or to the code of the panel; a panel without a code falls back to its first
    // button, and without one of those the focus is left alone. The reason given is Tab because
    // the focus ring stays away when a click set the focus.
    if (changed && focusInside) {
        QWidget* target = panelButtons_->button(0);
        if (model.form == Form::button) target = pair_->button(0);
        if (model.form == Form::warning) target = simulator_;
        if (model.form == Form::panel && code_->isVisible()) target = code_;
        if (target) target->setFocus(Qt::TabFocusReason);
    }
    // The old form is hidden after the focus has left it. The other way round, Qt would pick the
    // next widget itself.
    pair_->setVisible(model.form == Form::button);
    warning_->setVisible(model.form == Form::warning);
    panel_->setVisible(model.form == Form::panel);
}

// --- MenuWindow ---

MenuWindow::MenuWindow(std::function<MenuModel(bool)> model, std::function<void(MenuAction)> act, QWidget* parent)
    : QWidget(parent), model_(std::move(model)), act_(std::move(act)), scroll_(new QScrollArea(this)),
      content_(new QWidget), fitter_(content_) {
    // Kept as a member so that each redraw() can hand the same function to the sections; presses
    // from all of them meet in press().
    pressed_ = [this](MenuAction action) { press(action); };
    // Text wraps at this width, so the content's height depends on it. renderMenu() and
    // checkWindow() use the same 372 and have to change with it.
    setFixedWidth(372);
    setAutoFillBackground(true);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // Otherwise the layout would set a minimum size on the window; the height is left to the
    // fitter.
    outer->setSizeConstraint(QLayout::SetNoConstraint);
    // A window shorter than its content (a short or scaled screen) scrolls
    // it, every section at its natural size; the scroll area itself is no
    // stop for Tab, and the focused control is scrolled into view.
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setFocusPolicy(Qt::NoFocus);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The content takes the width of the viewport, which its wrapping texts need, and grows with a
    // viewport taller than itself.
    scroll_->setWidgetResizable(true);
    outer->addWidget(scroll_);
    auto* stack = new QVBoxLayout(content_);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);

    // 1: header
    auto* header = new Section(content_, 16, 16);
    auto* headerRow = row(12);
    auto* tile = new SymbolView(22, header);
    tile->setGradientTile(44, 12);
    tile->setSymbol("pencil.and.scribble", Qt::white);
    headerRow->addWidget(tile, 0, Qt::AlignVCenter);
    auto* names = column(2);
    auto* name = new TextView(TextStyle::title3, QFont::Bold);
    name->setText("Scrivlet");
    names->addWidget(name);
    auto* verdictLine = row(6);
    auto* dot = new Dot(header);
    // Dot is local to this source file, so the header knows it as a plain QWidget and redraw()
    // casts it back.
    verdictDot_ = dot;
    verdict_ = new TextView(TextStyle::callout);
    verdict_->setColor(secondaryColor());
    verdictLine->addWidget(dot, 0, Qt::AlignVCenter);
    verdictLine->addWidget(verdict_, 1, Qt::AlignVCenter);
    names->addLayout(verdictLine);
    headerRow->addLayout(names, 1);
    header->box()->addLayout(headerRow);
    stack->addWidget(header);
    stack->addWidget(new Divider(content_));

    // 3: status rows
    auto* status = new Section(content_, 16, 14);
    status->box()->setSpacing(10);
    hostRow_ = new StatusRow(status);
    claudeRow_ = new StatusRow(status);
    tailscaleRow_ = new StatusRow(status);
    iPadRow_ = new StatusRow(status);
    for (auto* r : {hostRow_, claudeRow_, tailscaleRow_, iPadRow_}) status->box()->addWidget(r);
    stack->addWidget(status);
    stack->addWidget(new Divider(content_));

    // 5: pairing
    auto* pairing = new Section(content_, 16, 16);
    pairing_ = new PairingSection(pairing);
    pairing->box()->addWidget(pairing_);
    stack->addWidget(pairing);
    stack->addWidget(new Divider(content_));

    // 7: setup
    auto* setup = new Section(content_, 16, 14);
    setup->box()->setSpacing(10);
    // Made inside its section first, so that readers meet it before the rows.
    setupHeading_ = new TextView(TextStyle::caption, QFont::DemiBold, false, setup);
    setupHeading_->setColor(secondaryColor());
    connectorRow_ = new SetupRow(setup);
    skillRow_ = new SetupRow(setup);
    loginRow_ = new SetupRow(setup);
    setup->box()->addWidget(setupHeading_);
    for (auto* r : {connectorRow_, skillRow_, loginRow_}) setup->box()->addWidget(r);
    stack->addWidget(setup);

    // 8: notice line, with its own divider
    notice_ = new QWidget(content_);
    // Read out with its sentence each time a new one shows.
    setAccessibleRole(notice_, QAccessible::Notification);
    auto* noticeStack = column(0);
    notice_->setLayout(noticeStack);
    // Being inside notice_, this divider disappears with the notice. The one added after notice_
    // remains, so setup and updater are parted by a single line either way.
    noticeStack->addWidget(new Divider(notice_));
    auto* noticeBody = new Section(notice_, 16, 10);
    // Worked out once, while the window is built. The appearance therefore has to be set before
    // the window is made, as applyLook() and renderMenu() do.
    noticeBody->setFill([] {
        QColor c = Ink::text();
        c.setAlphaF(0.1);
        return c;
    }());
    auto* noticeRow = row(8);
    auto* info = new SymbolView(14, noticeBody);
    info->setSymbol("info.circle.fill", Ink::text());
    noticeText_ = new TextView(TextStyle::callout);
    dismiss_ = new ButtonStack(Qt::Horizontal, 0, noticeBody);
    noticeRow->addWidget(info, 0, Qt::AlignTop);
    noticeRow->addWidget(noticeText_, 1, Qt::AlignTop);
    noticeRow->addWidget(dismiss_, 0, Qt::AlignTop);
    noticeBody->box()->addLayout(noticeRow);
    noticeStack->addWidget(noticeBody);
    stack->addWidget(notice_);
    stack->addWidget(new Divider(content_));

    // 10: updater row
    auto* updater = new Section(content_, 16, 8);
    auto* updaterRow = row(8);
    auto* updaterTexts = column(2);
    version_ = new TextView(TextStyle::caption, QFont::DemiBold);
    summary_ = new TextView(TextStyle::caption);
    summary_->setColor(secondaryColor());
    updaterTexts->addWidget(version_);
    updaterTexts->addWidget(summary_);
    updaterRow->addLayout(updaterTexts, 1);
    updaterButton_ = new ButtonStack(Qt::Horizontal, 0, updater);
    updaterRow->addWidget(updaterButton_, 0, Qt::AlignTop);
    updater->box()->addLayout(updaterRow);
    stack->addWidget(updater);
    stack->addWidget(new Divider(content_));

    // 12: footer
    auto* footer = new Section(content_, 16, 10);
    auto* footerRow = row(8);
    openFolder_ = new ButtonStack(Qt::Horizontal, 0, footer);
    quit_ = new ButtonStack(Qt::Horizontal, 0, footer);
    footerRow->addWidget(openFolder_);
    footerRow->addStretch(1);
    footerRow->addWidget(quit_);
    footer->box()->addLayout(footerRow);
    stack->addWidget(footer);
    // Takes the spare height when the window is taller than its content, as at the start of
    // checkWindow() with 1000, so that the sections are not pulled apart.
    stack->addStretch(1);
    // The scroll area takes ownership of the content, which was created without a parent.
    scroll_->setWidget(content_);
    focusRing_ = new FocusRing(content_);
    // What changed while the panel was closed shows when it opens again.
    reportVisibleWhenShown(this);
    content_->installEventFilter(this);
    // The signal covers the whole application, hence the test for the content. With this window as
    // context, the connection ends when the window is destroyed.
    QObject::connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
        if (now && content_->isAncestorOf(now)) scroll_->ensureWidgetVisible(now, 8, 8);
    });

    // Calls the model function during construction, so whatever that function uses must be ready
    // before the window is made. The content then has its real height before the first show.
    redraw();
}

// Signing out takes two steps. The first press does not reach act_; it sets the flag, and the
// redraw asks the model for the confirming form. signOutAll is carried out first and then clears
// the flag, so the redraw below already shows the normal form again. Other actions leave the flag
// as it is.
void MenuWindow::press(MenuAction action) {
    if (action == MenuAction::signOut) {
        confirmingSignOut_ = true;
    } else {
        if (act_) act_(action);
        if (action == MenuAction::signOutAll) confirmingSignOut_ = false;
    }
    redraw();
}

void MenuWindow::redraw() {
    // The model function must be set, whereas act_ may be empty.
    MenuModel m = model_(confirmingSignOut_);
    static_cast<Dot*>(verdictDot_)->setColor(m.ready ? systemGreen() : systemOrange());
    verdict_->setText(m.verdict);
    hostRow_->show(m.host, pressed_);
    claudeRow_->show(m.claude, pressed_);
    tailscaleRow_->show(m.tailscale, pressed_);
    iPadRow_->show(m.iPads, pressed_);
    pairing_->show(m.pairing, pressed_);
    setupHeading_->setText(m.setupHeading);
    connectorRow_->show(m.connector, pressed_);
    skillRow_->show(m.skill, pressed_);
    loginRow_->show(m.login, pressed_);
    // Taken before setVisible() below changes it. It is also false while the window itself is
    // hidden, so a notice that changes then is not announced from here.
    bool noticeShown = notice_->isVisible();
    if (m.notice) {
        noticeText_->setText(*m.notice);
        setAccessibleTexts(notice_, QString::fromStdString(*m.notice));
        dismiss_->show({m.dismiss}, pressed_);
    }
    // Coming into view tells readers by itself; a new sentence in its place does not.
    notice_->setVisible(m.notice.has_value());
    // Announces when one sentence replaces another in view: "A" followed by "B" is read out, "A"
    // drawn again is not. The comparison needs shown_ to hold the previous model still.
    if (noticeShown && m.notice && m.notice != shown_.notice) announce(notice_);
    version_->setText(m.updater.version);
    summary_->setText(m.updater.summary);
    // Holds one button or none; an empty list is how the row goes without a button.
    std::vector<MenuButton> updaterButtons;
    if (m.updater.button) updaterButtons.push_back(*m.updater.button);
    updaterButton_->show(updaterButtons, pressed_);
    openFolder_->show({m.openNotebooksFolder}, pressed_);
    quit_->show({m.quit}, pressed_);
    // Comes last: the notice test above needs the old model, and moving empties the new one.
    shown_ = std::move(m);
}

// The fitter learns of the showing before onShown runs, so changes caused by that callback, a host
// refresh in makeMenuWindow(), meet a fitter that is already active.
void MenuWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    fitter_.windowShown();
    if (onShown) onShown();
}

// Only the window system's own reports: the window manager left the window
// at another place or size than the fitter asked for.
void MenuWindow::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
    // Moves made by the program itself are not spontaneous. Without the test, the fitter's own
    // placing would count as the window being put elsewhere.
    if (event->spontaneous() && isVisible()) fitter_.placedElsewhere();
}

// Follows the same rule as moveEvent(), for a size the window system chose.
void MenuWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (event->spontaneous() && isVisible()) fitter_.placedElsewhere();
}

}  // namespace scrivlet::ui

namespace scrivlet::ui {

bool MenuWindow::eventFilter(QObject* watched, QEvent* event) {
    // A changed text reaches the content's layout one posted request per
    // level; before the last one, the sections' cached heights are still the
    // old ones. The fit runs after this request is handled.
    if (watched == content_ && event->type() == QEvent::LayoutRequest) fitter_.fitSoon();
    // The base class returns false, so the content still receives the request and does its layout;
    // the filter just watches.
    return QWidget::eventFilter(watched, event);
}

// Escape works in steps: with the warning or the code panel open, the first press closes that, and
// a second one hides the window if it is a tray panel. The form comes from the model last drawn.
// Escape with a modifier, or with nothing to close, goes on to the base class.
void MenuWindow::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        // An open pairing panel closes first, as "Done" does. Without a tray the
        // window is the application: nothing would bring it back.
        if (shown_.pairing.form != PairingModel::Form::button) return press(MenuAction::donePairing);
        if (hideWhenInactive) return hide();
    }
    QWidget::keyPressEvent(event);
}

void MenuWindow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The event comes when the window gains activation as well as when it loses it, so the present
    // state is checked too. With hideWhenInactive at its default of false, the window stays open
    // behind others.
    if (event->type() == QEvent::ActivationChange && hideWhenInactive && isVisible() && !isActiveWindow()) hide();
}

}  // namespace scrivlet::ui
