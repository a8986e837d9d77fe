#include "app/ui/Accessible.h"

#include <QAccessibleWidget>
#include <QVariant>
#include <QWidget>

#include <algorithm>
#include <mutex>

namespace scrivlet::ui {

namespace {

constexpr const char* kRoleProperty = "scrivletAccessibleRole";

class MenuElement final : public QAccessibleWidget {
public:
    MenuElement(QWidget* widget, QAccessible::Role role) : QAccessibleWidget(widget, role) {}

    int childCount() const override {
        if (!group()) return QAccessibleWidget::childCount();
        return int(members().size());
    }

    QAccessibleInterface* child(int index) const override {
        if (!group()) return QAccessibleWidget::child(index);
        auto list = members();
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
    const AccessibleGroup* group() const { return dynamic_cast<const AccessibleGroup*>(widget()); }
    std::vector<QWidget*> members() const {
        std::vector<QWidget*> list = group()->accessibleChildren();
        list.erase(std::remove(list.begin(), list.end(), nullptr), list.end());
        return list;
    }
};

QAccessibleInterface* menuElement(const QString&, QObject* object) {
    auto* widget = qobject_cast<QWidget*>(object);
    if (!widget) return nullptr;
    QVariant role = widget->property(kRoleProperty);
    if (!role.isValid()) return nullptr;
    return new MenuElement(widget, QAccessible::Role(role.toInt()));
}

}  // namespace

void setAccessibleRole(QWidget* widget, QAccessible::Role role) {
    static std::once_flag installed;
    std::call_once(installed, [] { QAccessible::installFactory(menuElement); });
    widget->setProperty(kRoleProperty, int(role));
}

void setAccessibleTexts(QWidget* widget, const QString& name, const QString& description) {
    if (widget->accessibleName() != name) widget->setAccessibleName(name);
    if (widget->accessibleDescription() != description) widget->setAccessibleDescription(description);
}

void announce(QWidget* widget) {
    // Readers say a notification when it reports itself showing.
    QAccessibleEvent event(widget, QAccessible::ObjectShow);
    QAccessible::updateAccessibility(&event);
}

}  // namespace scrivlet::ui
