/*
 * Drives one serial device through the SerialLayer that ActiveLayer() returns. Received bytes are
 * kept in a read-ahead buffer (ReceiveBuffer with BufferedCount): each read path fills it at most
 * once per call, and TakeFront drains it from the front. Open must come first. It obtains
 * PortHandle, applies the fixed line setting and the waiting timeouts, purges, and sets the
 * control lines; every later call passes that handle to the layer. Each operation records its
 * outcome in ErrorState and, on failure, writes a trace entry. DataAvailable switches briefly to
 * the non-waiting timeouts and then back.
 */
#include "serial/COMPort.h"

#include <cstring>

#include "serial/ErrorStateText.h"
#include "serial/SerialLayer.h"
#include "serial/Timestamp.h"
#include "serial/TraceEntry.h"

using varnox::serial::ActiveLayer;
using varnox::serial::Escape;
using varnox::serial::kInvalidHandle;
using varnox::serial::Timeouts;
using varnox::serial::WriteTraceEntry;
namespace es = varnox::serial;

namespace {

// This is 4096, taken from the member array itself, so the clamp in Read and the poll in
// DataAvailable cannot write past ReceiveBuffer.
constexpr std::uint32_t kReceiveBufferSize = sizeof(COMPort::ReceiveBuffer);

// Reads wait for their bytes: 100 ms between bytes, 100 ms per byte plus 100.
constexpr Timeouts kWaitingTimeouts{100, 100, 100, 0, 0};
// Reads return at once with whatever has already arrived.
constexpr Timeouts kNoWaitTimeouts{Timeouts::kNoWait, 0, 0, 0, 0};

// Overwrites the listed fields of the state fetched in Open, so the device's earlier values for
// them are lost; hardware and software flow control are turned off, leaving DTR and RTS to
// Control.
void ApplyLineSetting(es::LineSettings& s) {
    s.baudRate = 9600;
    s.dataBits = 8;
    s.parity = es::Parity::kEven;
    s.stopBits = es::StopBits::kOne;
    s.parityCheck = true;
    s.ctsOutFlow = false;
    s.dsrOutFlow = false;
    s.dtrControl = es::LineControl::kDisable;
    s.dsrSensitivity = false;
    s.txContinueOnXoff = true;
    s.xonXoffOut = false;
    s.xonXoffIn = false;
    s.replaceParityErrors = false;
    s.discardNul = false;
    s.rtsControl = es::LineControl::kDisable;
    s.abortOnError = false;
    s.eventChar = 13;
}

// Hands out `count` held bytes from the front and moves the rest forward.
void TakeFront(COMPort& port, char* destination, std::uint32_t count) {
    // Precondition: count is at most BufferedCount. Both callers ensure it: 1 when a byte is held,
    // or the smaller of wanted and BufferedCount.
    std::memcpy(destination, port.ReceiveBuffer, count);
    port.BufferedCount -= count;
    // Usually the whole reply was taken and nothing is left to move.
    if (port.BufferedCount > 0) {
        // memmove, not memcpy, because source and destination overlap: with 10 held and 4 taken,
        // bytes 4..9 move to 0..5 and BufferedCount becomes 6.
        std::memmove(port.ReceiveBuffer, port.ReceiveBuffer + count, port.BufferedCount);
    }
}

}  // namespace

// With no handle and ErrorState kNotOpened, a Close on a never-opened object takes its early
// return.
COMPort::COMPort()
    : DebugStream(nullptr),
      PortHandle(kInvalidHandle),
      ErrorState(es::kNotOpened),
      BufferedCount(0) {}

COMPort::~COMPort() {
    Close();
}

bool COMPort::Open(unsigned short ComNumber) {
    // Reopening a held port is refused without touching the existing handle; ErrorState is the
    // same as for a device that cannot be opened.
    if (PortHandle != kInvalidHandle) {
        WriteTraceEntry(*this, "COMPort::Open: The port is already open\n");
        ErrorState = es::kCannotOpen;
        return false;
    }
    char name[16];
    // The longest name, \\.\COM65535, is 12 characters plus the terminator, so 16 bytes always
    // suffice for an unsigned short.
    std::snprintf(name, sizeof name, "\\\\.\\COM%u", static_cast<unsigned>(ComNumber));
    es::SerialLayer& layer = ActiveLayer();
    PortHandle = layer.Open(name);
    if (PortHandle == kInvalidHandle) {
        WriteTraceEntry(*this, "COMPort::Open: Cannot open the port %s\n", name);
        ErrorState = es::kCannotOpen;
        return false;
    }
    WriteTraceEntry(*this, "COMPort::Open: Port %s has been opened\n", name);

    // From here on a failure returns with PortHandle still set, and the check above then refuses a
    // new Open until Close has run.
    es::LineSettings settings;
    if (!layer.GetState(PortHandle, settings)) {
        WriteTraceEntry(*this, "COMPort::Open: Cannot get the port state\n");
        ErrorState = es::kCannotGetState;
        return false;
    }
    ApplyLineSetting(settings);
    if (!layer.SetState(PortHandle, settings)) {
        WriteTraceEntry(*this, "COMPort::Open: Cannot set the port state\n");
        ErrorState = es::kCannotSetState;
        return false;
    }
    if (!SetCommTimeout()) {
        WriteTraceEntry(*this, "COMPort::Open: Cannot set the port timing\n");
        ErrorState = es::kCannotSetTimeouts;
        return false;
    }
    // Purge sets ErrorState itself (6 on failure) and empties the read-ahead, so no assignment is
    // needed here.
    if (!Purge()) {
        WriteTraceEntry(*this, "COMPort::Open: Cannot purge the port\n");
        return false;
    }
    // Raises DTR and lowers RTS; on success Control leaves ErrorState 0, which becomes Open's
    // final state, and on failure 10.
    if (!Control(true, false)) {
        WriteTraceEntry(*this, "COMPort::Open: Error setting the control lines of the port\n");
        return false;
    }
    return true;
}

bool COMPort::Close() {
    // kNotOpened survives only the early return; otherwise Control below overwrites it with 0 or
    // 10, so a completed Close reports 0.
    ErrorState = es::kNotOpened;
    if (PortHandle == kInvalidHandle) {
        WriteTraceEntry(*this, "COMPort::Close: Port handle is invalid\n");
        return false;
    }
    // The device is released even when its lines cannot be lowered (the
    // failure stays visible as ErrorState 10): a port must never become
    // impossible to close.
    const bool lowered = Control(false, false);
    const bool released = ActiveLayer().Close(PortHandle);
    // The handle is dropped even when the layer could not release it, so a second Close takes the
    // early return instead of trying again.
    PortHandle = kInvalidHandle;
    WriteTraceEntry(*this, released ? "COMPort::Close: Port has been closed\n"
                                    : "COMPort::Close: Cannot close the port\n");
    return lowered && released;
}

bool COMPort::Purge() {
    const bool purged = ActiveLayer().Purge(PortHandle);
    // The read-ahead is emptied even when the driver purge fails.
    BufferedCount = 0;
    ErrorState = purged ? es::kNoError : es::kCannotPurge;
    if (!purged) WriteTraceEntry(*this, "COMPort::Purge: Cannot purge the port\n");
    return purged;
}

bool COMPort::SetCommTimeout() {
    const bool set = ActiveLayer().SetTimeouts(PortHandle, kWaitingTimeouts);
    if (!set) WriteTraceEntry(*this, "COMPort::SetCommTimeout: Cannot set the port timing\n");
    return set;
}

bool COMPort::ResetCommTimeout() {
    const bool set = ActiveLayer().SetTimeouts(PortHandle, kNoWaitTimeouts);
    if (!set) WriteTraceEntry(*this, "COMPort::ResetCommTimeout: Cannot set the port timing\n");
    return set;
}

bool COMPort::Control(bool dtr, bool rts) {
    es::SerialLayer& layer = ActiveLayer();
    // RTS is set first, so when the DTR step fails, RTS has already been changed.
    bool done = layer.EscapeFunction(PortHandle, rts ? Escape::kSetRts : Escape::kClearRts);
    if (done) done = layer.EscapeFunction(PortHandle, dtr ? Escape::kSetDtr : Escape::kClearDtr);
    if (done) {
        ErrorState = es::kNoError;
        return true;
    }
    WriteTraceEntry(*this, "COMPort::Control: Error setting the control lines of the port\n");
    ErrorState = es::kControlLinesError;
    return false;
}

bool COMPort::Status(bool& cts, bool& dsr, bool& ri, bool& dcd) {
    std::uint32_t bits = 0;
    if (!ActiveLayer().ModemStatus(PortHandle, bits)) {
        WriteTraceEntry(*this, "COMPort::Status: Error reading the status lines of the port\n");
        ErrorState = es::kStatusLinesError;
        return false;
    }
    // The outputs are written only after a successful status read, so a failure leaves the
    // caller's variables as they were.
    cts = (bits & es::kModemCts) != 0;
    dsr = (bits & es::kModemDsr) != 0;
    ri = (bits & es::kModemRing) != 0;
    dcd = (bits & es::kModemDcd) != 0;
    ErrorState = es::kNoError;
    return true;
}

const char* COMPort::ErrorMessage() const {
    return es::ErrorStateText(ErrorState);
}

void COMPort::WriteDebugTime() {
    if (DebugStream == nullptr) return;
    char line[es::kTimestampSize];
    // The line buffer is sized by kTimestampSize for FormatTimestamp; the leading newline
    // separates this entry from the previous trace text.
    es::FormatTimestamp(es::LocalNow(), line);
    std::fprintf(DebugStream, "\n%s", line);
}

bool COMPort::DataAvailable() {
    // Held bytes are reported without touching the device, so the poll below, which writes from
    // the start of ReceiveBuffer, never overwrites bytes not yet handed out.
    if (BufferedCount > 0) return true;
    // The non-waiting set applies to this one read only; the waiting set is restored after it, and
    // neither switch's result changes the outcome.
    ResetCommTimeout();
    std::uint32_t got = 0;
    const bool read = ActiveLayer().Read(PortHandle, ReceiveBuffer, kReceiveBufferSize, got);
    BufferedCount = read ? got : 0;
    // The poll's own outcome, so that a caller can tell a device that is
    // gone from a quiet line: both hold no bytes.
    ErrorState = read ? es::kNoError : es::kReadError;
    if (!read) WriteTraceEntry(*this, "COMPort::DataAvailable: Cannot read the port\n");
    SetCommTimeout();
    return read && BufferedCount > 0;
}

bool COMPort::Read(char& c) {
    if (BufferedCount == 0) {
        std::uint32_t got = 0;
        // A one-byte read under the waiting timeouts waits at most 100 * 1 + 100 = 200 ms.
        const bool read = ActiveLayer().Read(PortHandle, ReceiveBuffer, 1, got);
        // Unlike the array read, a time-out that yields zero bytes counts as a failure here.
        if (!read || got == 0) {
            WriteTraceEntry(*this, read
                                       ? "COMPort::Read-char: Less than 1 byte read from the port\n"
                                       : "COMPort::Read-char: Cannot read the port\n");
            BufferedCount = 0;
            ErrorState = es::kReadError;
            return false;
        }
        BufferedCount = got;
    }
    TakeFront(*this, &c, 1);
    ErrorState = es::kNoError;
    return true;
}

bool COMPort::Read(char* buffer, unsigned long& count) {
    if (buffer == nullptr) {
        count = 0;
        WriteTraceEntry(*this, "COMPort::Read-array: No buffer given\n");
        ErrorState = es::kReadError;
        return false;
    }
    // The read-ahead is the only place device reads land, so a request can
    // never be served beyond its size.
    const std::uint32_t wanted =
        count > kReceiveBufferSize ? kReceiveBufferSize : static_cast<std::uint32_t>(count);
    count = 0;
    std::uint32_t held = 0;
    // Example: with 3 held and 10 wanted, up to 7 more are read behind them; if 5 come,
    // BufferedCount is 8 and 8 are delivered. With 12 held and 10 wanted, no device read happens:
    // 10 are delivered and 2 stay.
    if (wanted > BufferedCount) {
        // The device read lands behind the held bytes, which are handed out
        // only once it has succeeded.
        held = BufferedCount;
        std::uint32_t got = 0;
        // held + (wanted - held) equals wanted, which is at most 4096, so the read stays inside
        // ReceiveBuffer.
        if (!ActiveLayer().Read(PortHandle, ReceiveBuffer + held, wanted - held, got)) {
            // A failed read delivers nothing, held bytes included: the bytes
            // before a loss are no complete answer (see SerialLayer::Read).
            WriteTraceEntry(*this, "COMPort::Read-array: Cannot read the port\n");
            BufferedCount = 0;
            ErrorState = es::kReadError;
            return false;
        }
        BufferedCount = held + got;
    }
    // The smaller of wanted and the held count meets TakeFront's precondition.
    const std::uint32_t taken = wanted < BufferedCount ? wanted : BufferedCount;
    TakeFront(*this, buffer, taken);
    buffer[taken] = '\0';
    count = taken;
    ErrorState = es::kNoError;
    return true;
}

bool COMPort::Write(char c) {
    std::uint32_t written = 0;
    if (!ActiveLayer().Write(PortHandle, &c, 1, written)) {
        WriteTraceEntry(*this, "COMPort::Write-char: Cannot write the port\n");
        ErrorState = es::kWriteError;
        return false;
    }
    // The layer call can succeed yet report a different count; that case gets its own ErrorState.
    if (written != 1) {
        WriteTraceEntry(*this, "COMPort::Write-char: %lu bytes instead of 1 written to the port\n",
                        static_cast<unsigned long>(written));
        ErrorState = es::kWrongWriteCount;
        return false;
    }
    ErrorState = es::kNoError;
    return true;
}

bool COMPort::Write(const char* const data, unsigned int count) {
    // Null data with count 0 passes on to the layer as an empty write.
    if (data == nullptr && count > 0) {
        WriteTraceEntry(*this, "COMPort::Write-array: No data given\n");
        ErrorState = es::kWriteError;
        return false;
    }
    std::uint32_t written = 0;
    if (!ActiveLayer().Write(PortHandle, data, count, written)) {
        WriteTraceEntry(*this, "COMPort::Write-array: Cannot write the port\n");
        ErrorState = es::kWriteError;
        return false;
    }
    if (written != count) {
        WriteTraceEntry(*this,
                        "COMPort::Write-array: %lu bytes instead of %u written to the port\n",
                        static_cast<unsigned long>(written), count);
        ErrorState = es::kWrongWriteCount;
        return false;
    }
    ErrorState = es::kNoError;
    return true;
}
