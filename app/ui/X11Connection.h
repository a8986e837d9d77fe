#pragma once
// Qt's own connection to the X server, and the little every X11 helper of
// the application needs around it.

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <string_view>

namespace scrivlet::ui {

// Qt's connection on the xcb platform; null elsewhere (Wayland, offscreen).
xcb_connection_t* x11Connection();

// Whether the X server is Xwayland in a Wayland session (WAYLAND_DISPLAY
// set): its pointer and its windows are not the whole desktop there.
bool underWayland();

// A reply of xcb's, freed as xcb asks.
template <typename Reply>
using Owned = std::unique_ptr<Reply, decltype(&std::free)>;

// The atom of that name, made when missing; XCB_ATOM_NONE when the server does not answer.
xcb_atom_t internAtom(xcb_connection_t* c, std::string_view name);

}  // namespace scrivlet::ui
