// Why the display that the environment names cannot be opened, in words a
// person can act on: which display, from which variable, and what went
// wrong. SDL only says that it fell back to a driver that shows nothing;
// this asks the display itself.
//
//   if (videoDriverShowsNothing) return fail(displayProblem());
//
//   DISPLAY=nonsense      'nonsense' (DISPLAY) is not a display name such as :0
//   DISPLAY=:99           cannot open the display :99 (DISPLAY): no X server
//                         listens there (/tmp/.X11-unix/X99: No such file ...)
//   an X server that      cannot open the display :1 (DISPLAY): the X server
//   wants a cookie        refused the connection (...XAUTHORITY...)
#pragma once

#include <string>

// The reason, for the first of SDL_VIDEODRIVER (when it names a driver that
// shows nothing), DISPLAY and WAYLAND_DISPLAY that is set.
std::string displayProblem();
