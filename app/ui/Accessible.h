#pragma once
// What assistive technology reads of the menu: the roles our drawn widgets
// cannot tell by themselves, names and descriptions set only when they
// change, rows that read as one element, and a line that is read out when it
// appears.

#include <QAccessible>
#include <QString>

#include <vector>

class QWidget;

namespace scrivlet::ui {

// A widget that reads as one element: of its descendants only these are its
// children for assistive technology.
class AccessibleGroup {
public:
    virtual ~AccessibleGroup() = default;
    virtual std::vector<QWidget*> accessibleChildren() const = 0;
};

// The role assistive technology gets for the widget; a plain widget is an
// unnamed filler otherwise.
void setAccessibleRole(QWidget* widget, QAccessible::Role role);

// Qt announces every setting, an unchanged one too, so this sets only what changed.
void setAccessibleTexts(QWidget* widget, const QString& name, const QString& description = {});

// Qt tells readers that a widget coming into view is showing but never that
// it is visible: a reader that read it while hidden (its window closed when
// it changed) keeps it invisible, and skips it. This tells them "visible" as
// well each time root or a widget inside it is shown.
void reportVisibleWhenShown(QWidget* root);

// Tells assistive technology that the widget, a notification, has just
// appeared with its present name, so that a reader says it.
void announce(QWidget* widget);

}  // namespace scrivlet::ui
