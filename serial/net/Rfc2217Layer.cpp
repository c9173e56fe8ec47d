/*
 * Serves serial ports on other machines by keeping a fixed table of Port records, one per open
 * connection. OpenUrl claims a free record, connects over TCP, negotiates Telnet options, and
 * returns a handle that encodes the record's index and generation; Find maps a handle back to its
 * record. Commands go out as COM-PORT-OPTION subnegotiations through SendRaw. Pump drains the
 * socket through the Telnet decoder, whose callbacks into Port queue refusals and record the
 * server's answers and modem state. WaitFor repeats Pump and socket waits until a condition on
 * those answers holds or a bound passes. Once a send or receive fails, the record is marked lost
 * and later sends and waits report the saved error until Close releases it.
 */
#include "serial/net/Rfc2217Layer.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "serial/net/NetworkSystem.h"
#include "serial/net/TelnetCodec.h"

namespace varnox::serial::net {

namespace {

// COM-PORT-OPTION commands as the client sends them; the server answers
// with the same command plus kServerOffset.
enum Command : unsigned char {
    kSetBaudRate = 1,
    kSetDataSize = 2,
    kSetParity = 3,
    kSetStopSize = 4,
    kSetControl = 5,
    kNotifyModemState = 7,
    kSetModemStateMask = 11,
    kPurgeData = 12,
    kCommandCount = 13,
};
constexpr unsigned char kServerOffset = 100;

// SET-CONTROL values: flow-control modes and DTR/RTS levels. The server echoes the value it
// applied, and SetState and EscapeFunction compare that echo against what they sent.
enum ControlValue : unsigned char {
    kNoFlowControl = 1,
    kXonXoffFlowControl = 2,
    kHardwareFlowControl = 3,
    kDtrOn = 8,
    kDtrOff = 9,
    kRtsOn = 11,
    kRtsOff = 12,
};
// PURGE-DATA value asking the server to empty both of its queues.
constexpr unsigned char kPurgeBoth = 3;

// Received data not yet read is kept up to this much; beyond it the rest
// waits in the connection, where TCP holds the server back.
constexpr std::size_t kQueueLimit = 65536;
// Pump reads at most this many raw bytes per recv() and decodes them into a buffer of the same
// size.
constexpr std::size_t kReceiveChunk = 4096;
// Caps the total read time so that converting it to nanoseconds fits in int64: 10^12 ms * 10^6 =
// 10^18 ns, below the int64 limit of about 9.2*10^18.
constexpr std::uint64_t kMaxWaitMs = 1000000000000ull;

// One network port. The record is also the decoder's handler, so decoding received bytes updates
// its answer and modem-state fields directly.
struct Port : TelnetHandler {
    bool inUse = false;
    // Bumped on each release and built into the handle, so a handle from an earlier open of this
    // slot no longer matches.
    std::uint32_t generation = 1;
    Socket socket = kNoSocket;
    char url[kMaxUrl] = {};
    TelnetDecoder decoder;
    std::vector<unsigned char> queue;  // received data, unread from `head` on
    std::size_t head = 0;
    std::vector<unsigned char> replies;  // negotiation answers to send
    bool lost = false;
    int lostError = 0;
    bool comPortAgreed = false;
    bool comPortRefused = false;
    // Refusing each option only once keeps a server that repeats its request from starting an
    // endless exchange.
    bool refused[256] = {};  // options we said DONT/WONT to, once each
    // Both arrays are indexed by the client's command number. SendCommand clears the flag, and
    // OnSubnegotiation sets it when the server's answer arrives.
    bool answered[kCommandCount] = {};
    std::uint32_t answer[kCommandCount] = {};
    // Set once a SET-CONTROL answer missed kControlBoundMs. From then on, control changes on this
    // connection are sent without waiting for an answer.
    bool controlUnanswered = false;
    bool justWritten = false;  // the last transfer was a write: no answer can be there yet
    bool haveModemState = false;
    unsigned char modemState = 0;
    Timeouts timeouts;
    LineSettings settings;

    // DO/DONT COM-PORT-OPTION settle the open. Any other option the server offers or asks for gets
    // WONT (for DO) or DONT (for WILL). These refusals are only queued here; Pump sends them
    // through FlushReplies.
    void OnNegotiation(unsigned char verb, unsigned char option) override {
        const bool ours =
            option == kOptionBinary || option == kOptionSuppressGoAhead || option == kOptionComPort;
        if (verb == kDo && option == kOptionComPort) comPortAgreed = true;
        if (verb == kDont && option == kOptionComPort) comPortRefused = true;
        if ((verb == kDo || verb == kWill) && !ours && !refused[option]) {
            refused[option] = true;
            const unsigned char no[] = {kIac, verb == kDo ? kWont : kDont, option};
            replies.insert(replies.end(), no, no + sizeof no);
        }
    }

    // The body is the option byte, the server's command (the client's command + 100), then the
    // value. Example: command 101 with value bytes 00 00 25 80 records answer[1] = 9600. At most
    // four value bytes are read. NOTIFY-MODEMSTATE is unsolicited and stored apart from the
    // answers, and commands outside the arrays are dropped.
    void OnSubnegotiation(const unsigned char* body, std::size_t length) override {
        if (length < 2 || body[0] != kOptionComPort || body[1] < kServerOffset) return;
        const unsigned command = body[1] - kServerOffset;
        if (command == kNotifyModemState) {
            if (length >= 3) {
                haveModemState = true;
                modemState = body[2];
            }
            return;
        }
        if (command >= kCommandCount) return;
        std::uint32_t value = 0;
        for (std::size_t i = 2; i < length && i < 6; ++i) value = (value << 8) | body[i];
        answer[command] = value;
        answered[command] = true;
    }

    std::size_t Queued() const { return queue.size() - head; }
};

// The mutex covers only claiming and releasing records; operations on an open port take no lock.
struct Table {
    Port ports[kMaxNetworkPorts];
    std::mutex mutex;  // claiming and releasing records
};

// Built in place and never destroyed: the library's unload handling closes
// ports after the C++ runtime has destroyed the shared object's statics.
Table& Ports() {
    alignas(Table) static unsigned char storage[sizeof(Table)];
    static Table* const table = new (storage) Table();
    return *table;
}

// Handles count down from kInvalidHandle - 1. Example: index 3 with generation 1 gives
// kInvalidHandle - 1 - 19, and Find recovers slot 19 % 16 = 3 and generation 19 / 16 = 1.
HandleType MakeHandle(std::size_t index, std::uint32_t generation) {
    return kInvalidHandle - 1 -
           (static_cast<HandleType>(generation) * static_cast<HandleType>(kMaxNetworkPorts) +
            static_cast<HandleType>(index));
}

// Fails with EBADF for a device-layer handle, a free slot, or a handle whose generation is stale.
Port* Find(HandleType h) {
    if (!IsNetworkHandle(h)) {
        errno = EBADF;
        return nullptr;
    }
    const HandleType v = kInvalidHandle - 1 - h;
    Port& p =
        Ports().ports[static_cast<std::size_t>(v % static_cast<HandleType>(kMaxNetworkPorts))];
    if (!p.inUse ||
        static_cast<HandleType>(p.generation) != v / static_cast<HandleType>(kMaxNetworkPorts)) {
        errno = EBADF;
        return nullptr;
    }
    return &p;
}

// Closes the socket outside the lock, then destroys and rebuilds the record under it. This resets
// the decoder, queues, answers and lost state for the next open, while carrying over the
// incremented generation.
void Release(Port& p) {
    CloseSocket(p.socket);
    std::lock_guard<std::mutex> lock(Ports().mutex);
    // Wraps back to 1 after 2^24 (16777216 + 1 gives 1), which keeps generation * kMaxNetworkPorts
    // bounded.
    const std::uint32_t generation = p.generation + 1 > (1u << 24) ? 1 : p.generation + 1;
    p.~Port();
    new (&p) Port();
    p.generation = generation;
}

// Only the first error is kept. An error of 0 becomes EIO, so errno is never 0 after a loss.
void MarkLost(Port& p, int error) {
    if (!p.lost) {
        p.lost = true;
        p.lostError = error != 0 ? error : EIO;
    }
}

// On a lost connection this fails at once with the saved error. A failed send marks the record
// lost, so every later transfer fails the same way.
bool SendRaw(Port& p, const unsigned char* data, std::size_t length) {
    if (p.lost) {
        errno = p.lostError;
        return false;
    }
    if (!SendAll(p.socket, data, length, kSendStallMs)) {
        MarkLost(p, errno);
        errno = p.lostError;
        return false;
    }
    return true;
}

// Swapping empties the pending list whether or not the send succeeds.
bool FlushReplies(Port& p) {
    if (p.replies.empty()) return true;
    std::vector<unsigned char> out;
    out.swap(p.replies);
    return SendRaw(p, out.data(), out.size());
}

// IAC SB COM-PORT-OPTION command value... IAC SE, the value big-endian in
// `size` bytes with any 0xFF doubled.
bool SendCommand(Port& p, unsigned char command, std::uint32_t value, std::size_t size) {
    // Callers pass a size of 1 or 4. Example: baud 9600 with size 4 gives 00 00 25 80. The 16-byte
    // frame holds 4 header bytes, up to 8 escaped bytes and IAC SE.
    unsigned char bytes[4];
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<unsigned char>(value >> (8 * (size - 1 - i)));
    }
    unsigned char frame[16] = {kIac, kSb, kOptionComPort, command};
    std::size_t n = 4 + EscapeData(bytes, size, frame + 4);
    frame[n++] = kIac;
    frame[n++] = kSe;
    // Cleared before sending, so a wait for this command cannot be satisfied by an earlier answer.
    p.answered[command] = false;
    return SendRaw(p, frame, n);
}

// Takes whatever has arrived, without waiting. False once the connection is
// gone (bytes received before the end are still queued).
bool Pump(Port& p) {
    unsigned char in[kReceiveChunk];
    unsigned char data[kReceiveChunk];
    // At kQueueLimit unread bytes it stops receiving, leaving the rest in the socket.
    while (!p.lost && p.Queued() < kQueueLimit) {
        const long n = Receive(p.socket, in, sizeof in);
        if (n == -1) break;
        // The peer closed the connection; this is recorded as ECONNRESET.
        if (n == 0) {
            MarkLost(p, ECONNRESET);
            break;
        }
        if (n < 0) {
            MarkLost(p, errno);
            break;
        }
        const std::size_t got = p.decoder.Feed(in, static_cast<std::size_t>(n), data, p);
        // Compacts a fully read queue before appending, so the vector does not keep growing behind
        // `head`.
        if (p.head > 0 && p.head == p.queue.size()) {
            p.queue.clear();
            p.head = 0;
        }
        p.queue.insert(p.queue.end(), data, data + got);
        // Refusals the decoder queued go out as soon as their chunk is decoded.
        if (!FlushReplies(p)) break;
        // Less than asked for: the connection had no more just now. What
        // comes later a wait will show; another recv() would find nothing.
        if (static_cast<std::size_t>(n) < sizeof in) break;
    }
    return !p.lost;
}

// Rounds up, so a wait never ends before the deadline: 1.2 ms left gives 2. It returns 0 only once
// the deadline is reached, and clamps to INT_MAX.
int RemainingMs(std::int64_t deadline, std::int64_t now) {
    if (now >= deadline) return 0;
    const std::int64_t ms = (deadline - now + 999999) / 1000000;
    return ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(ms);
}

// Receives until `done` holds or `boundMs` passes. False when the time ran
// out (ETIMEDOUT) or the connection is gone.
template <typename Done>
bool WaitFor(Port& p, int boundMs, Done done) {
    // Pumps before the first check, so a condition already met by waiting data returns without
    // blocking.
    const std::int64_t deadline = NowNs() + static_cast<std::int64_t>(boundMs) * 1000000;
    for (;;) {
        if (!Pump(p)) {
            errno = p.lostError;
            return false;
        }
        if (done()) return true;
        const int left = RemainingMs(deadline, NowNs());
        if (left == 0) {
            errno = ETIMEDOUT;
            return false;
        }
        // A WaitReadable timeout (0) loops back; the deadline check after the next Pump then
        // reports ETIMEDOUT.
        if (WaitReadable(p.socket, left) < 0) {
            MarkLost(p, errno);
            errno = p.lostError;
            return false;
        }
    }
}

// Copies min(queued, wanted - got) bytes to out + got, and resets the queue once it is drained.
void Take(Port& p, unsigned char* out, std::uint32_t wanted, std::uint32_t& got) {
    const std::size_t n = std::min<std::size_t>(p.Queued(), wanted - got);
    if (n == 0) return;
    std::memcpy(out + got, p.queue.data() + p.head, n);
    p.head += n;
    got += static_cast<std::uint32_t>(n);
    if (p.head == p.queue.size()) {
        p.queue.clear();
        p.head = 0;
    }
}

// Bytes already taken are consumed but not reported, because a failing read reports 0 bytes under
// the layer's contract.
bool EndReadWithError(std::uint32_t& got, int error) {
    got = 0;
    errno = error;
    return false;
}

// RFC 2217 SET-PARITY codes. A value outside the enum returns false, and SetState rejects it.
bool ParityCode(Parity parity, unsigned char& code) {
    switch (parity) {
        case Parity::kNone: code = 1; return true;
        case Parity::kOdd: code = 2; return true;
        case Parity::kEven: code = 3; return true;
        case Parity::kMark: code = 4; return true;
        case Parity::kSpace: code = 5; return true;
    }
    return false;
}

// SET-STOPSIZE codes; note that 1.5 stop bits is code 3, not 2.
bool StopCode(StopBits stop, unsigned char& code) {
    switch (stop) {
        case StopBits::kOne: code = 1; return true;
        case StopBits::kTwo: code = 2; return true;
        case StopBits::kOneAndHalf: code = 3; return true;
    }
    return false;
}

}  // namespace

bool ParseUrl(const char* url, char* host, std::size_t hostSize, char* port, std::size_t portSize) {
    static constexpr char kScheme[] = "rfc2217://";
    if (url == nullptr || std::strncmp(url, kScheme, sizeof kScheme - 1) != 0) return false;
    const char* h = url + sizeof kScheme - 1;
    const char* hostEnd = nullptr;
    const char* colon = nullptr;
    if (*h == '[') {
        ++h;
        hostEnd = std::strchr(h, ']');
        if (hostEnd == nullptr || hostEnd[1] != ':') return false;
        colon = hostEnd + 1;
    } else {
        colon = std::strchr(h, ':');
        if (colon == nullptr) return false;
        hostEnd = colon;
        for (const char* c = h; c < hostEnd; ++c) {
            if (*c == '/' || *c == '[' || *c == ']') return false;
        }
    }
    const std::size_t hostLength = static_cast<std::size_t>(hostEnd - h);
    const char* digits = colon + 1;
    std::size_t portLength = 0;
    unsigned long number = 0;
    // Reading at most 6 digits keeps `number` from overflowing; any 6-digit value already exceeds
    // 65535.
    while (digits[portLength] >= '0' && digits[portLength] <= '9' && portLength < 6) {
        number = number * 10 + static_cast<unsigned long>(digits[portLength] - '0');
        ++portLength;
    }
    const char* rest = digits + portLength;
    if (hostLength == 0 || hostLength >= hostSize || portLength == 0 || portLength >= portSize ||
        number == 0 || number > 65535 ||
        !(rest[0] == '\0' || (rest[0] == '/' && rest[1] == '\0'))) {
        return false;
    }
    std::memcpy(host, h, hostLength);
    host[hostLength] = '\0';
    std::memcpy(port, digits, portLength);
    port[portLength] = '\0';
    return true;
}

HandleType Rfc2217Layer::Open(const char* name) {
    char url[kMaxUrl];
    if (!NetworkTarget(name, url, sizeof url)) {
        errno = ENOENT;
        return kInvalidHandle;
    }
    return OpenUrl(url);
}

HandleType Rfc2217Layer::OpenUrl(const char* url) {
    char host[256];
    char service[8];
    // The length check ensures the later strcpy into a kMaxUrl record fits.
    if (!ParseUrl(url, host, sizeof host, service, sizeof service) || std::strlen(url) >= kMaxUrl) {
        errno = EINVAL;
        return kInvalidHandle;
    }
    Table& table = Ports();
    std::size_t index = kMaxNetworkPorts;
    {
        // The duplicate check and the claim happen under one lock, so two opens of the same target
        // cannot both pass.
        std::lock_guard<std::mutex> lock(table.mutex);
        for (std::size_t i = 0; i < kMaxNetworkPorts; ++i) {
            if (table.ports[i].inUse && std::strcmp(table.ports[i].url, url) == 0) {
                errno = EBUSY;
                return kInvalidHandle;
            }
        }
        for (std::size_t i = 0; i < kMaxNetworkPorts && index == kMaxNetworkPorts; ++i) {
            if (!table.ports[i].inUse) index = i;
        }
        if (index == kMaxNetworkPorts) {
            errno = EMFILE;
            return kInvalidHandle;
        }
        // The slot is claimed and its URL recorded before connecting, so a concurrent open of the
        // same target sees it as busy.
        table.ports[index].inUse = true;
        std::strcpy(table.ports[index].url, url);
    }
    Port& p = table.ports[index];
    // One deadline covers both the connect and the negotiation that follows.
    const std::int64_t deadline = NowNs() + static_cast<std::int64_t>(kOpenBoundMs) * 1000000;
    p.socket = Connect(host, service, kOpenBoundMs);
    if (p.socket == kNoSocket) {
        const int saved = errno;
        Release(p);
        errno = saved;
        return kInvalidHandle;
    }
    // Offers and requests BINARY and SGA in both directions, and offers COM-PORT-OPTION.
    const unsigned char hello[] = {
        kIac, kWill, kOptionBinary,          kIac, kDo, kOptionBinary,
        kIac, kWill, kOptionSuppressGoAhead, kIac, kDo, kOptionSuppressGoAhead,
        kIac, kWill, kOptionComPort};
    const int left = RemainingMs(deadline, NowNs());
    if (!SendRaw(p, hello, sizeof hello) ||
        !WaitFor(p, left, [&p] { return p.comPortAgreed || p.comPortRefused; }) ||
        p.comPortRefused) {
        // Not an RFC 2217 server (or none that answers in time).
        const int saved = p.comPortRefused || errno == ETIMEDOUT ? EPROTONOSUPPORT : errno;
        Release(p);
        errno = saved;
        return kInvalidHandle;
    }
    // Modem status changes are reported from now on. The answer also shows
    // the server kept the connection: one that serves the port to another
    // client already closes it here. A server that does not answer the mask
    // at all still serves the port.
    if (!SendCommand(p, kSetModemStateMask, 0xFF, 1) ||
        (!WaitFor(p, kControlBoundMs, [&p] { return p.answered[kSetModemStateMask]; }) && p.lost)) {
        const int saved = errno;
        Release(p);
        errno = saved;
        return kInvalidHandle;
    }
    // GetState reports these defaults, not the server's setting, until a SetState succeeds.
    p.settings.baudRate = 9600;
    return MakeHandle(index, p.generation);
}

// Returns the last accepted settings from the record; the server is not asked.
bool Rfc2217Layer::GetState(HandleType h, LineSettings& settings) {
    Port* p = Find(h);
    if (p == nullptr) return false;
    settings = p->settings;
    return true;
}

bool Rfc2217Layer::SetState(HandleType h, const LineSettings& s) {
    Port* p = Find(h);
    if (p == nullptr) return false;
    unsigned char parity = 0;
    unsigned char stop = 0;
    // Rejects what the protocol path cannot express: baud 0, data bits outside 5..8, DSR output
    // flow, or XON/XOFF in only one direction.
    if (s.baudRate == 0 || s.dataBits < 5 || s.dataBits > 8 || !ParityCode(s.parity, parity) ||
        !StopCode(s.stopBits, stop) || s.dsrOutFlow || s.xonXoffIn != s.xonXoffOut) {
        errno = EINVAL;
        return false;
    }
    // When both are requested, CTS flow control takes precedence over XON/XOFF.
    const unsigned char flow = s.ctsOutFlow   ? kHardwareFlowControl
                               : s.xonXoffOut ? kXonXoffFlowControl
                                              : kNoFlowControl;
    // All five commands are sent before any wait, so the server's answers arrive together.
    if (!SendCommand(*p, kSetBaudRate, s.baudRate, 4) ||
        !SendCommand(*p, kSetDataSize, s.dataBits, 1) || !SendCommand(*p, kSetParity, parity, 1) ||
        !SendCommand(*p, kSetStopSize, stop, 1) || !SendCommand(*p, kSetControl, flow, 1)) {
        return false;
    }
    Port& port = *p;
    if (!WaitFor(port, kAnswerBoundMs, [&port] {
            return port.answered[kSetBaudRate] && port.answered[kSetDataSize] &&
                   port.answered[kSetParity] && port.answered[kSetStopSize];
        })) {
        return false;
    }
    // A server that applied a different value fails the setting, as a device that refuses it
    // would.
    if (port.answer[kSetBaudRate] != s.baudRate || port.answer[kSetDataSize] != s.dataBits ||
        port.answer[kSetParity] != parity || port.answer[kSetStopSize] != stop) {
        errno = EINVAL;
        return false;
    }
    // Flow control shares its answer with DTR and RTS, which some servers
    // never give: the same short bound.
    if (!port.controlUnanswered) {
        if (WaitFor(port, kControlBoundMs, [&port] { return port.answered[kSetControl]; })) {
            if (port.answer[kSetControl] != flow) {
                errno = EINVAL;
                return false;
            }
        } else if (port.lost) {
            return false;
        } else {
            port.controlUnanswered = true;
        }
    }
    // Stored only after acceptance, including fields that no command sends, so GetState returns
    // exactly what was set.
    port.settings = s;
    return true;
}

// Only Read uses these; nothing is sent to the server.
bool Rfc2217Layer::SetTimeouts(HandleType h, const Timeouts& timeouts) {
    Port* p = Find(h);
    if (p == nullptr) return false;
    p->timeouts = timeouts;
    return true;
}

bool Rfc2217Layer::Purge(HandleType h) {
    Port* p = Find(h);
    if (p == nullptr) return false;
    Port& port = *p;
    if (!SendCommand(port, kPurgeData, kPurgeBoth, 1) ||
        !WaitFor(port, kAnswerBoundMs, [&port] { return port.answered[kPurgeData]; })) {
        return false;
    }
    // What came before the server's answer was sent before its queues were
    // emptied: gone with them.
    port.queue.clear();
    port.head = 0;
    return true;
}

bool Rfc2217Layer::EscapeFunction(HandleType h, Escape what) {
    Port* p = Find(h);
    if (p == nullptr) return false;
    unsigned char value = 0;
    switch (what) {
        case Escape::kSetRts: value = kRtsOn; break;
        case Escape::kClearRts: value = kRtsOff; break;
        case Escape::kSetDtr: value = kDtrOn; break;
        case Escape::kClearDtr: value = kDtrOff; break;
        // Reached only by a value outside the four enumerators.
        default: errno = EINVAL; return false;
    }
    Port& port = *p;
    // Lowering the lines of a lost connection is done: nothing drives them
    // any more (closing a port lowers them first).
    if (port.lost && (value == kRtsOff || value == kDtrOff)) return true;
    if (!SendCommand(port, kSetControl, value, 1)) return false;
    // Once a port has shown it does not answer control changes, they are sent without waiting.
    if (port.controlUnanswered) return true;
    if (!WaitFor(port, kControlBoundMs, [&port] { return port.answered[kSetControl]; })) {
        if (port.lost) return false;
        port.controlUnanswered = true;
        return true;
    }
    // The server applied a different line state than requested.
    if (port.answer[kSetControl] != value) {
        errno = EIO;
        return false;
    }
    return true;
}

bool Rfc2217Layer::ModemStatus(HandleType h, std::uint32_t& bits) {
    bits = 0;
    Port* p = Find(h);
    if (p == nullptr) return false;
    // Pump first picks up any notification that has arrived. A lost connection with a known state
    // still reports the last state.
    if (!Pump(*p) && !p->haveModemState) {
        errno = p->lostError;
        return false;
    }
    // With no notification ever received the status cannot be read, as on a pseudo-terminal.
    if (!p->haveModemState) {
        errno = ENOTTY;
        return false;
    }
    // The state byte's upper half uses the same bits as the status word.
    bits = p->modemState & (kModemCts | kModemDsr | kModemRing | kModemDcd);
    return true;
}

bool Rfc2217Layer::Read(HandleType h, void* buffer, std::uint32_t wanted, std::uint32_t& got) {
    got = 0;
    Port* p = Find(h);
    if (p == nullptr) return false;
    Port& port = *p;
    auto* out = static_cast<unsigned char*>(buffer);
    // Queued bytes come first; a request they fill does not touch the socket.
    Take(port, out, wanted, got);
    if (got == wanted) return true;

    const Timeouts t = port.timeouts;
    if (t.readInterval == Timeouts::kNoWait && t.readTotalMultiplier == 0 &&
        t.readTotalConstant == 0) {
        Pump(port);
        Take(port, out, wanted, got);
        // Bytes received before the connection ended are still delivered; the read fails only when
        // none are left.
        if (got == 0 && port.lost) return EndReadWithError(got, port.lostError);
        return true;
    }
    // Example: multiplier 10, wanted 100, constant 50 gives a 1050 ms total.
    std::uint64_t totalMs =
        static_cast<std::uint64_t>(t.readTotalMultiplier) * wanted + t.readTotalConstant;
    if (totalMs > kMaxWaitMs) totalMs = kMaxWaitMs;
    // With neither a total nor an interval, the read waits without limit until `wanted` bytes
    // arrive.
    const bool hasTotal = totalMs != 0;
    const bool hasInterval = t.readInterval != 0;
    const std::int64_t start = NowNs();
    const std::int64_t totalDeadline = start + static_cast<std::int64_t>(totalMs) * 1000000;
    std::int64_t lastByte = start;
    // Right after a command went out its answer cannot be there yet: wait
    // first instead of spending a recv() that can only find nothing.
    bool waitFirst = port.justWritten;
    port.justWritten = false;
    for (;;) {
        const std::uint32_t before = got;
        if (waitFirst) {
            waitFirst = false;
            // With no total bound, -1 makes the wait unlimited.
            const int left = hasTotal ? RemainingMs(totalDeadline, start) : -1;
            if (WaitReadable(port.socket, left) < 0) {
                MarkLost(port, errno);
                return EndReadWithError(got, port.lostError);
            }
        }
        const bool open = Pump(port);
        Take(port, out, wanted, got);
        if (got == wanted) return true;
        if (!open) return EndReadWithError(got, port.lostError);
        const std::int64_t now = NowNs();
        if (got > before) lastByte = now;
        bool limited = false;
        std::int64_t deadline = 0;
        if (hasTotal) {
            deadline = totalDeadline;
            limited = true;
        }
        // The interval counts only after a byte has arrived. Example: a 20 ms interval after a
        // byte at 100 ms, with a total deadline at 1050 ms, ends the read at 120 ms.
        if (hasInterval && got > 0) {
            const std::int64_t intervalEnd =
                lastByte + static_cast<std::int64_t>(t.readInterval) * 1000000;
            if (!limited || intervalEnd < deadline) deadline = intervalEnd;
            limited = true;
        }
        // A time-out returns success with whatever partial count was taken.
        if (limited && now >= deadline) return true;
        if (WaitReadable(port.socket, limited ? RemainingMs(deadline, now) : -1) < 0) {
            MarkLost(port, errno);
            return EndReadWithError(got, port.lostError);
        }
    }
}

bool Rfc2217Layer::Write(HandleType h, const void* data, std::uint32_t count,
                         std::uint32_t& written) {
    written = 0;
    Port* p = Find(h);
    if (p == nullptr) return false;
    // Twice `count`, because escaping at worst doubles every 0xFF: FF FF 00 becomes 5 bytes.
    std::vector<unsigned char> escaped(static_cast<std::size_t>(count) * 2);
    const std::size_t n =
        EscapeData(static_cast<const unsigned char*>(data), count, escaped.data());
    if (!SendRaw(*p, escaped.data(), n)) return false;
    // Tells the next Read to wait before its first recv().
    p->justWritten = true;
    written = count;
    return true;
}

// Releases the record even when the connection is lost.
bool Rfc2217Layer::Close(HandleType h) {
    Port* p = Find(h);
    if (p == nullptr) return false;
    Release(*p);
    return true;
}

// Built in place and never destroyed, for the same unload reason as the Port table.
Rfc2217Layer& NetworkLayer() {
    alignas(Rfc2217Layer) static unsigned char storage[sizeof(Rfc2217Layer)];
    static Rfc2217Layer* const layer = new (storage) Rfc2217Layer();
    return *layer;
}

}  // namespace varnox::serial::net
