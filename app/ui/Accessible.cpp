/*
 * Widgets given a role here carry it as a property, which a factory installed in Qt reads when
 * assistive technology first asks for the widget's element. The element answers as Qt's own would,
 * except for an AccessibleGroup, where it offers the chosen children and its name as text. Apart
 * from that, an event filter on the application sends the "visible" state over the accessibility
 * bus whenever a watched widget is shown.
 */
#include "app/ui/Accessible.h"

#include <QAccessibleWidget>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QEvent>
#include <QVariant>
#include <QWidget>

#include <algorithm>
#include <mutex>

namespace scrivlet::ui {

namespace {

// The link between setAccessibleRole, which writes it, and menuElement, which leaves a widget
// without it to Qt.
constexpr const char* kRoleProperty = "scrivletAccessibleRole";

// Whether the widget is a group is asked anew in each call; for one that is not, the child methods
// fall back to QAccessibleWidget.
class MenuElement final : public QAccessibleWidget, public QAccessibleTextInterface {
public:
    MenuElement(QWidget* widget, QAccessible::Role role) : QAccessibleWidget(widget, role) {}

    // A row's words as its text too: a reader reviewing the screen takes an
    // element with buttons inside for their container, and reads its name
    // only when it has a text.
    void* interface_cast(QAccessible::InterfaceType type) override {
        // The cast matters: the text interface is a second base at another address than this, and
        // a void pointer cannot be adjusted later.
        if (type == QAccessible::TextInterface && group()) return static_cast<QAccessibleTextInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }
    // Both bases declare a text method. Overriding only the ranged one would hide this one, which
    // words() calls.
    QString text(QAccessible::Text which) const override { return QAccessibleWidget::text(which); }
    // The end is exclusive: text(2, 5) gives the three characters from index 2.
    QString text(int start, int end) const override { return words().mid(start, end - start); }
    int characterCount() const override { return int(words().size()); }
    // One line, the row's own rectangle on the screen.
    QRect characterRect(int) const override { return rect(); }
    int offsetAtPoint(const QPoint&) const override { return 0; }
    int cursorPosition() const override { return 0; }
    void setCursorPosition(int) override {}
    int selectionCount() const override { return 0; }
    void selection(int, int* start, int* end) const override { *start = *end = 0; }
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
    void scrollToSubstring(int, int) override {}
    // The whole text is one run without attributes, so the range covers all of it whatever offset
    // is asked for.
    QString attributes(int, int* start, int* end) const override {
        *start = 0;
        *end = characterCount();
        return {};
    }

    int childCount() const override {
        if (!group()) return QAccessibleWidget::childCount();
        return int(members().size());
    }

    QAccessibleInterface* child(int index) const override {
        if (!group()) return QAccessibleWidget::child(index);
        auto list = members();
        // The sign is tested first, since a negative index turned into size_t would be huge.
        if (index < 0 || size_t(index) >= list.size()) return nullptr;
        return QAccessible::queryAccessibleInterface(list[size_t(index)]);
    }

    int indexOfChild(const QAccessibleInterface* child) const override {
        if (!group()) return QAccessibleWidget::indexOfChild(child);
        if (!child) return -1;
        auto list = members();
        auto it = std::find(list.begin(), list.end(), child->object());
        return it == list.end() ? -1 : int(it - list.begin());
    }

private:
    QString words() const { return text(QAccessible::Name); }
    // AccessibleGroup is no relative of QWidget, so only a dynamic_cast can cross from one to the
    // other; it gives null for a widget that is no group.
    const AccessibleGroup* group() const { return dynamic_cast<const AccessibleGroup*>(widget()); }
    // Call only after group() was found not null. Count, child and index all use this list, so
    // they agree: from {a, null, b} there are two children, and b has index 1.
    std::vector<QWidget*> members() const {
        std::vector<QWidget*> list = group()->accessibleChildren();
        list.erase(std::remove(list.begin(), list.end(), nullptr), list.end());
        return list;
    }
};

// A null result lets Qt go on to its other factories. Qt caches the element it gets and deletes it
// itself.
QAccessibleInterface* menuElement(const QString&, QObject* object) {
    auto* widget = qobject_cast<QWidget*>(object);
    if (!widget) return nullptr;
    QVariant role = widget->property(kRoleProperty);
    if (!role.isValid()) return nullptr;
    return new MenuElement(widget, QAccessible::Role(role.toInt()));
}

// The state change Qt's bridge would send, on the bridge's own connection so
// that readers take it as the application's.
void tellVisible(QWidget* widget) {
    // The name Qt gives its connection to the accessibility bus.
    QDBusConnection bus(QStringLiteral("a11y"));
    if (!bus.isConnected()) return;
    QAccessibleInterface* element = QAccessible::queryAccessibleInterface(widget);
    if (!element) return;
    QDBusMessage signal = QDBusMessage::createSignal(
        QStringLiteral("/org/a11y/atspi/accessible/") + QString::number(QAccessible::uniqueId(element)),
        QStringLiteral("org.a11y.atspi.Event.Object"), QStringLiteral("StateChanged"));
    // The 1 says that the state is now on; a 0 there would say that it was lost.
    signal << QStringLiteral("visible") << 1 << 0 << QVariant::fromValue(QDBusVariant(0)) << QVariantMap();
    bus.send(signal);
}

// A child of root, so it goes when root does, and Qt then drops the filter.
class VisibilityReporter final : public QObject {
public:
    explicit VisibilityReporter(QWidget* root) : QObject(root), root_(root) { qApp->installEventFilter(this); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Qt says "showing" for the same shows; a window mapped again by the
        // system says nothing, and neither does this.
        if (event->type() != QEvent::Show || event->spontaneous() || !watched->isWidgetType() ||
            !QAccessible::isActive())
            return false;
        auto* widget = static_cast<QWidget*>(watched);
        // isAncestorOf is false for root itself, hence the first test, and for a widget in another
        // window, even one whose parent is inside root.
        if (widget == root_ || root_->isAncestorOf(widget)) tellVisible(widget);
        return false;
    }

private:
    QWidget* root_;
};

}  // namespace

// Set the role before anything asks for the widget's element: the element takes it when made and
// is then cached, so a later change does not reach it.
void setAccessibleRole(QWidget* widget, QAccessible::Role role) {
    static std::once_flag installed;
    std::call_once(installed, [] { QAccessible::installFactory(menuElement); });
    widget->setProperty(kRoleProperty, int(role));
}

// Leaving out the description passes an empty one, which clears any set earlier.
void setAccessibleTexts(QWidget* widget, const QString& name, const QString& description) {
    if (widget->accessibleName() != name) widget->setAccessibleName(name);
    if (widget->accessibleDescription() != description) widget->setAccessibleDescription(description);
}

// Call it once for a root: each call adds a reporter, and each of them would send its own signal.
// The parent owns the new object.
void reportVisibleWhenShown(QWidget* root) { new VisibilityReporter(root); }

void announce(QWidget* widget) {
    // Readers say a notification when it reports itself showing.
    QAccessibleEvent event(widget, QAccessible::ObjectShow);
    QAccessible::updateAccessibility(&event);
}

}  // namespace scrivlet::ui
