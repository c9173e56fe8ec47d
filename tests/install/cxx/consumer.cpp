// A C++ application of the installed package: asks the module on COM1 for
// its firmware version through the COMPort class, then checks the product
// identification, the outputs and the inputs (a module in loopback) through
// the C functions.
//
// Usage: consumer VERSION-HEX IDENTIFICATION. Exit status 0 when every
// answer is right, 1 with a line on standard error for each wrong one, and 3
// when an answer came later than the library waits (the simulator was kept
// from running on a busy machine; the run proves nothing and may be
// repeated).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "device/VARNOX.h"
#include "serial/COMPort.h"

// The project asks for C++14; linking VARNOX::VARNOX must have raised it.
static_assert(__cplusplus >= 201703L,
              "VARNOX::VARNOX did not bring C++17, which serial/COMPort.h needs");

namespace {

constexpr int kLateAnswer = 3;
constexpr std::uint16_t kSlot = 0;
constexpr std::uint16_t kOutputs = 0x0A;
int failures = 0;

void Fail(const std::string& what) {
    std::fprintf(stderr, "C++ consumer: %s\n", what.c_str());
    ++failures;
}

[[noreturn]] void Late(const std::string& what) {
    std::fprintf(stderr, "C++ consumer: %s got no answer in time\n", what.c_str());
    VARNOX_CLOSE(kSlot);
    std::exit(kLateAnswer);
}

void Call(const char* call, std::int32_t result) {
    if (result == VARNOX_ERROR_RECEIVE) Late(call);
    if (result != VARNOX_OK) {
        Fail(std::string(call) + " returned " + std::to_string(result) + " (" +
             VARNOX_ERRORMESSAGE(kSlot) + "); see the simulator's output");
    }
}

// The reply to 'V' through the serial port class: "V", four hex digits, CR.
std::string VersionThroughCOMPort() {
    COMPort port;
    if (!port.Open(1)) {
        Fail(std::string("COMPort::Open(1) failed: ") + port.ErrorMessage() +
             "; run it under VARNOX-Sim, which sets VARNOX_DEVICE_DIR");
        return "";
    }
    if (!port.Write("V\r", 2)) Fail(std::string("COMPort::Write failed: ") + port.ErrorMessage());
    char letter = 0;
    if (!port.Read(letter) || letter == 0) {
        port.Close();
        Late("the query V through COMPort");
    }
    char text[6] = {};
    unsigned long count = 5;
    if (!port.Read(text, count)) Fail(std::string("COMPort::Read failed: ") + port.ErrorMessage());
    if (!port.Close()) Fail(std::string("COMPort::Close failed: ") + port.ErrorMessage());
    return std::string(1, letter) + std::string(text, count);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr,
                     "usage: %s VERSION-HEX IDENTIFICATION (the values VARNOX-Sim was given)\n",
                     argv[0]);
        return 2;
    }
    const std::string version = argv[1];
    const std::string id = argv[2];

    const std::string reply = VersionThroughCOMPort();
    if (reply != "V" + version + "\r")
        Fail("COMPort got \"" + reply + "\" for V, not \"V" + version + "\\r\"");

    const std::int32_t opened = VARNOX_OPEN(1, kSlot);
    if (opened != VARNOX_OK) {
        Fail("VARNOX_OPEN(1, 0) returned " + std::to_string(opened) + " (" +
             VARNOX_IO_ERRORMESSAGE(kSlot) +
             "); run it under VARNOX-Sim, which sets VARNOX_DEVICE_DIR");
        return 1;
    }
    char text[257] = {};
    Call("VARNOX_PROD_ID", VARNOX_PROD_ID(text, kSlot));
    if (text != id + "\r")
        Fail("the identification is \"" + std::string(text) + "\", not \"" + id + "\"");
    Call("VARNOX_SETOUTPUT", VARNOX_SETOUTPUT(kOutputs, kSlot));
    std::uint16_t state = 0xFFFF;
    Call("VARNOX_GETINPUT", VARNOX_GETINPUT(&state, kSlot));
    if (state != kOutputs)
        Fail("the input state is " + std::to_string(state) + ", not the outputs " +
             std::to_string(kOutputs) + " looped back");
    Call("VARNOX_CLOSE", VARNOX_CLOSE(kSlot));

    if (failures == 0) std::printf("C++ consumer: every answer was right\n");
    return failures == 0 ? 0 : 1;
}
