// The interactive key loop: each pass polls for an input report, shows the
// help hint once, and serves at most one key press.
#include <cstdint>
#include <cstdio>

#include "device/VARNOX.h"
#include "testprog/Console.h"
#include "testprog/KeyDecoder.h"
#include "testprog/Session.h"
#include "testprog/TextUtilities.h"

namespace varnox::testprog {
namespace {

// Extended keys are stored as 256 plus their scan code, so they can never equal a byte-valued
// command key. Example: Up arrives as 0 then 72 and becomes 328, which ServeKey ignores.
constexpr int kExtendedKey = 256;
// The pause on a pass with no key waiting. It sets how often VARNOX_CHECKINPUT is called while the
// user is idle.
constexpr unsigned kIdleWaitMs = 10;

const char kHelpText[] =
    "Press 'z','Z' to purge the communication, 'L'/'l' to start/stop port loopback emulation\n"
    "      'o' to get output, 'O' to set output state,\n"
    "      'i' to get input state, 'I' to get input state automatically,\n"
    "      'd','D' to get firmware date, 'v','V' to get firmware version,\n"
    "      'p','P' to get product identification, 'n','N' to get product number,\n"
    "      'Esc' to stop, '?' for this help...\n";

// Folds only ASCII lowercase letters. Codes of 256 and above, and any other character, pass
// through unchanged.
int Fold(int key) {
    return key >= 'a' && key <= 'z' ? key - 'a' + 'A' : key;
}

void Debug(const Session& s, const char* text) {
    if (s.debugMode) std::fputs(text, stdout);
}

// Step 1 of a pass. False when the pass ends here (a failed loopback echo).
// `printed` is set when it wrote anything.
bool Poll(Session& s, bool& printed) {
    std::uint16_t value = 0;
    const std::int32_t result =
        console::LibraryCall([&] { return VARNOX_CHECKINPUT(&value, s.portNumber); });
    // A failure equal to the previous pass's result is not printed again, so an error that
    // persists on every 10 ms pass shows once. It shows again after any other result has come in
    // between.
    const bool repeated = result != VARNOX_OK && result == s.lastPollResult;
    s.lastPollResult = result;
    // VARNOX_NO_DATA never prints, which keeps an idle pass silent.
    printed = result != VARNOX_NO_DATA && !repeated;
    if (result == VARNOX_OK) {
        if (s.debugMode) {
            std::printf(
                "New input data available at COM%hu attached to the communication port %hu\n",
                s.comNumber, s.portNumber);
        }
        std::printf("Input state received: %hu (%02hXh)\n", value, value);
        // Loopback emulation writes the received input state straight back as the output state.
        if (s.loopbackEmulation) {
            if (s.debugMode) std::printf("Setting output state: %hu (%02hXh)\n", value, value);
            if (console::LibraryCall([&] { return VARNOX_SETOUTPUT(value, s.portNumber); }) !=
                VARNOX_OK) {
                PrintErrorLine(s, "VARNOX_SetOutput");
                // Returning false makes RunKeyLoop skip both the key read and the idle sleep, so
                // the next poll comes at once.
                return false;
            }
        }
    } else if (result != VARNOX_NO_DATA && !repeated) {
        PrintErrorLine(s, "VARNOX_CheckAutoInput");
    }
    return true;
}

void SetOutputFromPrompt(const Session& s) {
    char word[80];
    if (!console::ReadWord("Enter new output state: ", word, sizeof word)) return;
    std::uint32_t value = 0;
    // Any value the parser refuses, or any value above 31, is rejected. Example: "32" gives "Wrong
    // value specified".
    if (ParseUnsigned(word, &value) != 0 || value > 31) {
        std::fputs("Wrong value specified\n", stdout);
        return;
    }
    if (s.debugMode) {
        std::printf("Setting output state: %d (%02Xh)\n", static_cast<int>(value),
                    static_cast<unsigned>(value));
    }
    // The value is at most 31 here, so the narrowing keeps it unchanged.
    const auto state = static_cast<std::uint16_t>(value);
    if (console::LibraryCall([&] { return VARNOX_SETOUTPUT(state, s.portNumber); }) != VARNOX_OK) {
        PrintErrorLine(s, "VARNOX_SetOutput");
    }
}

void Purge(const Session& s) {
    if (s.debugMode) {
        std::printf("Purging buffers of COM%hu attached to the communication port %hu...\n",
                    s.comNumber, s.portNumber);
    }
    if (console::LibraryCall([&] { return VARNOX_PURGE(s.portNumber); }) != VARNOX_OK) {
        PrintErrorLine(s, "VARNOX_Purge");
    } else if (s.debugMode) {
        std::printf("Buffers of COM%hu attached to the communication port %hu were purged\n",
                    s.comNumber, s.portNumber);
    } else {
        std::fputs("Port purged\n", stdout);
    }
}

// A state query: "<what> state: 7 (07h)" on success.
void QueryState(const Session& s, const char* debugLine, const char* what,
                std::int32_t (*call)(std::uint16_t*, std::uint16_t), const char* operation) {
    Debug(s, debugLine);
    std::uint16_t value = 0;
    if (console::LibraryCall([&] { return call(&value, s.portNumber); }) != VARNOX_OK) {
        PrintErrorLine(s, operation);
        return;
    }
    std::printf("%s state: %d (%02Xh)\n", what, static_cast<int>(value),
                static_cast<unsigned>(value));
}

// A text query: "<label>: <text>" on success.
void QueryText(const Session& s, const char* debugLine, const char* label, char* buffer,
               std::int32_t (*call)(char*, std::uint16_t), const char* operation) {
    Debug(s, debugLine);
    // The buffer starts empty before the call writes into it.
    buffer[0] = '\0';
    if (console::LibraryCall([&] { return call(buffer, s.portNumber); }) != VARNOX_OK) {
        PrintErrorLine(s, operation);
        return;
    }
    std::printf("%s: %s\n", label, buffer);
}

void ServeKey(Session& s, int key) {
    if (key == '?') {
        std::fputs(kHelpText, stdout);
        return;
    }
    switch (Fold(key)) {
        case 'L':
            // The letter's case chooses the action: 'L' starts loopback emulation and 'l' stops
            // it.
            s.loopbackEmulation = key == 'L';
            if (!s.quietMode) {
                std::printf("%s port loopback emulation\n",
                            s.loopbackEmulation ? "Starting" : "Stopping");
            }
            return;
        case 'Z': Purge(s); return;
        case 'D': {
            char date[20];
            QueryText(s, "Getting firmware date:\n", "Firmware date", date, VARNOX_FW_DATE,
                      "VARNOX_FW_Date");
            return;
        }
        case 'V': {
            Debug(s, "Getting firmware version:\n");
            std::uint16_t version = 0;
            if (console::LibraryCall([&] { return VARNOX_FW_VER(&version, s.portNumber); }) !=
                VARNOX_OK) {
                PrintErrorLine(s, "VARNOX_FW_Ver");
                return;
            }
            // The version word holds two numbers, one in the high byte and one in the low byte.
            // Example: 0x011E gives 0x01 = 1 and 0x1E = 30, printed as "1-30".
            std::printf("Firmware version: %d-%02d\n", version >> 8, version & 0xFF);
            return;
        }
        case 'P': {
            char id[257];
            QueryText(s, "Getting product identification:\n", "Product identification", id,
                      VARNOX_PROD_ID, "VARNOX_prod_ID");
            return;
        }
        case 'N': {
            Debug(s, "Getting product number:\n");
            std::uint32_t number = 0;
            if (console::LibraryCall([&] { return VARNOX_PROD_NO(&number, s.portNumber); }) !=
                VARNOX_OK) {
                PrintErrorLine(s, "VARNOX_prod_No");
                return;
            }
            std::printf("Product number: %d\n", static_cast<std::int32_t>(number));
            return;
        }
        default: break;
    }
    // These keys are matched case-sensitively, because 'o' reads the output while 'O' sets it, and
    // 'i' reads the input once while 'I' requests automatic input.
    switch (key) {
        case 'o':
            QueryState(s, "Getting output state:\n", "Output", VARNOX_GETOUTPUT,
                       "VARNOX_GetOutput");
            return;
        case 'O': SetOutputFromPrompt(s); return;
        case 'i':
            QueryState(s, "Getting input state:\n", "Input", VARNOX_GETINPUT, "VARNOX_GetInput");
            return;
        case 'I':
            Debug(s, "Getting input state automatically:\n");
            if (console::LibraryCall([&] { return VARNOX_AUTOINPUT(s.portNumber); }) != VARNOX_OK) {
                PrintErrorLine(s, "VARNOX_AutoInput");
            }
            return;
        default: return;  // not a command
    }
}

}  // namespace

// Prints the library's result message and its I/O message for the session's port after the
// operation named by `operation`.
void PrintErrorLine(const Session& s, const char* operation) {
    const char* result = VARNOX_ERRORMESSAGE(s.portNumber);
    const char* io = VARNOX_IO_ERRORMESSAGE(s.portNumber);
    std::printf("Error at %s: %s, I/O Error Message: %s\n", operation, result, io);
}

// Runs until an interruption, the end of input or Esc. Each pass polls first, so input reports
// keep showing while no key is pressed.
void RunKeyLoop(Session& s) {
    while (!console::Interrupted()) {
        bool printed = false;
        const bool goOn = Poll(s, printed);
        // The hint is printed on the first pass whose poll succeeded, after any report that poll
        // printed.
        if (goOn && s.helpHintPending) {
            if (!s.quietMode) std::fputs("Press '?' for help\n", stdout);
            printed = true;
            s.helpHintPending = false;
        }
        // An idle pass prints nothing and touches no stream.
        if (printed) std::fflush(stdout);
        // The pass ends after a failed loopback echo, and the next pass begins without reading a
        // key.
        if (!goOn) continue;
        if (!console::KeyWaiting()) {
            console::SleepMs(kIdleWaitMs);
            continue;
        }
        int key = console::ReadKey();
        if (key == console::kEndOfInput || key == kEscKey) return;
        // A 0 announces a key without a character, and its scan code comes at the next read.
        // Example: 0 then 59 (F1) gives 315.
        if (key == 0) {
            const int second = console::ReadKey();
            // Input that ends between the two codes ends the loop as well.
            if (second == console::kEndOfInput) return;
            key = kExtendedKey + (second & 0xFF);
        }
        ServeKey(s, key);
        // Flushed after every key, so a command's output appears before the next idle pass.
        std::fflush(stdout);
    }
}

}  // namespace varnox::testprog
