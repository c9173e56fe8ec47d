// Where a port's operations go. On systems with a device directory, COMn may
// be a local serial device or a port on another machine (a link to
// "rfc2217://HOST:PORT"); the choice is made once, when the port is opened,
// and the handle says which it was from then on.
#ifndef VARNOX_SERIAL_PORTROUTER_H
#define VARNOX_SERIAL_PORTROUTER_H

#include "serial/SerialLayer.h"

namespace varnox::serial {

// The platform's own layer for local serial devices, provided by exactly one
// platform source file where the router is used.
SerialLayer& SystemLayer();

}  // namespace varnox::serial

#endif
