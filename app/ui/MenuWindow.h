#pragma once
// The menu window: header, status rows, pairing section, setup rows, notice
// line, updater row and footer, drawn from a MenuModel. Sections are built once
// and updated in place.

#include "app/MenuView.h"
#include "app/ui/Look.h"

#include <QWidget>

class QScrollArea;

#include <functional>

namespace scrivlet::ui {

// The QR code on its white tile: modules drawn without smoothing, 132 points square.
class QRView : public QWidget {
public:
    explicit QRView(QWidget* parent = nullptr);
    void setModules(const QRMatrix& modules);
    // Ten pixels per module.
    static QImage image(const QRMatrix& modules);
    QSize sizeHint() const override { return {148, 148}; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QRMatrix modules_;
    QImage image_;
};

// The pairing section; the focus it holds moves into the form it changes to.
class PairingSection : public QWidget {
public:
    explicit PairingSection(QWidget* parent = nullptr);
    void show(const PairingModel& model, const std::function<void(MenuAction)>& press);
    ButtonStack* pairButton() const { return pair_; }
    QWidget* warning() const { return warning_; }
    QWidget* panel() const { return panel_; }
    TextView* address() const { return address_; }
    TextView* prompt() const { return prompt_; }
    TextView* code() const { return code_; }
    QRView* qr() const { return qr_; }

private:
    PairingModel::Form form_ = PairingModel::Form::button;
    ButtonStack* pair_;
    QWidget* warning_;
    TextView* warningText_;
    TextView* simulator_;
    ButtonStack* warningDone_;
    QWidget* panel_;
    QRView* qr_;
    TextView* prompt_;
    TextView* code_;
    TextView* address_;
    TextView* worksOnce_;
    ButtonStack* panelButtons_;
};

class MenuWindow : public QWidget {
public:
    // model gives the menu for the view's own sign-out flag; act carries out a press.
    MenuWindow(std::function<MenuModel(bool confirmingSignOut)> model, std::function<void(MenuAction)> act,
               QWidget* parent = nullptr);

    // Recomputes the model and updates every section in place; the window follows the new height.
    void redraw();
    const MenuModel& shown() const { return shown_; }
    bool confirmingSignOut() const { return confirmingSignOut_; }
    void press(MenuAction action);
    // Called each time the window is shown (the controller refreshes then).
    std::function<void()> onShown;
    WindowFitter& fitter() { return fitter_; }
    // The sections at their natural height, scrolled when the window is shorter.
    QScrollArea* scrollArea() const { return scroll_; }
    QWidget* content() const { return content_; }
    FocusRing* focusRing() const { return focusRing_; }
    // A panel under the tray icon goes away when another window becomes active,
    // and on Escape.
    bool hideWhenInactive = false;

    StatusRow* hostRow() const { return hostRow_; }
    StatusRow* claudeRow() const { return claudeRow_; }
    StatusRow* tailscaleRow() const { return tailscaleRow_; }
    StatusRow* iPadRow() const { return iPadRow_; }
    PairingSection* pairing() const { return pairing_; }
    SetupRow* connectorRow() const { return connectorRow_; }
    QWidget* noticeLine() const { return notice_; }
    TextView* noticeText() const { return noticeText_; }
    ButtonStack* updaterButton() const { return updaterButton_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    std::function<MenuModel(bool)> model_;
    std::function<void(MenuAction)> act_;
    std::function<void(MenuAction)> pressed_;
    MenuModel shown_;
    bool confirmingSignOut_ = false;
    QScrollArea* scroll_;
    QWidget* content_;
    WindowFitter fitter_;
    FocusRing* focusRing_;

    QWidget* verdictDot_;
    TextView* verdict_;
    StatusRow* hostRow_;
    StatusRow* claudeRow_;
    StatusRow* tailscaleRow_;
    StatusRow* iPadRow_;
    PairingSection* pairing_;
    TextView* setupHeading_;
    SetupRow* connectorRow_;
    SetupRow* skillRow_;
    SetupRow* loginRow_;
    QWidget* notice_;
    TextView* noticeText_;
    ButtonStack* dismiss_;
    TextView* version_;
    TextView* summary_;
    ButtonStack* updaterButton_;
    ButtonStack* openFolder_;
    ButtonStack* quit_;
};

}  // namespace scrivlet::ui
