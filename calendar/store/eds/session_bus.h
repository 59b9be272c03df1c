#pragma once

namespace cv::cal::eds {

// Whether a session bus can be reached the way GLib would find it: the address in
// DBUS_SESSION_BUS_ADDRESS, else the socket at $XDG_RUNTIME_DIR/bus. Never starts a bus
// (GLib would otherwise try to launch one for an X display), and answers within 2 s: a bus
// that takes the connection but does not answer its handshake counts as none.
bool sessionBusReachable();

}  // namespace cv::cal::eds
