// The guest's line to the host runner: the console. Results go out as the
// test output; a request the guest cannot carry out itself (pull the USB
// adapter out, plug it back in) goes out as one line, and the runner's answer
// comes back on the console's input.
#ifndef VARNOX_TESTS_REALSERIAL_GUEST_HOSTLINK_H
#define VARNOX_TESTS_REALSERIAL_GUEST_HOSTLINK_H

#include <string>

namespace varnox::lane {

// Asks the host to do `request` ("unplug usb-sim", "replug usb-sim") and
// waits for its answer. True when the host reports it done; false, with the
// host's reason in `error`, when it failed or the console closed.
bool AskHost(const std::string& request, std::string& error);

}  // namespace varnox::lane

#endif
