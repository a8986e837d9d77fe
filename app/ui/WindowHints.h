#pragma once
// What a window asks of the desktop's task bars and pagers, told to the X
// server through Qt's own connection before the window is mapped. Elsewhere
// (Wayland, offscreen) there is no such request and nothing is done.

class QWidget;

namespace scrivlet::ui {

// The window gets no entry in task bars and pagers (_NET_WM_STATE_SKIP_TASKBAR
// and _NET_WM_STATE_SKIP_PAGER) when it is next mapped. Window managers drop
// the state when a window is withdrawn, so it is asked again before each show.
void leaveOutOfTaskBars(QWidget& window);

}  // namespace scrivlet::ui
