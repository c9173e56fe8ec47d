/*
 * Runs one benchmark client that speaks a line protocol on standard input and output. RunClient
 * builds one of three clients: a RawClient over termios descriptors, a LibraryClient over the
 * VARNOX calls, or, when built with libserialport, a SerialPortClient. It then answers "ready".
 * Each request carries a verb, a mode with an optional ":index" and a count, and RunClient calls
 * Client::Run that many times, passing the pass number as `calls`. For "run" it times each call,
 * and it divides the times by kBatch for modes the client reports as Batched. Any exception
 * becomes a single "fail" answer and exit status 1.
 */
#include "bench/Client.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#ifdef VARNOX_BENCH_HAVE_LIBSERIALPORT
#include <libserialport.h>
#endif

#include "bench/Measure.h"
#include "device/VARNOX.h"

namespace varnox::bench {

namespace {

// This is the time-out for each poll() in Receive and for each libserialport transfer, and
// Receive's "2 s" message follows from it.
constexpr int kWaitMs = 2000;
// This is the largest reply text Frame reads; prodid asks for exactly this much, and Frame's
// buffer holds it plus the reply letter.
constexpr std::size_t kLongReply = 256;

// Every error raised here derives from std::runtime_error, so RunClient's std::exception handler
// turns it into a "fail" answer with this text.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

int OpenRaw(const std::string& path) {
    // The descriptor is non-blocking, so a read() of an empty line returns at once with EAGAIN;
    // empty mode relies on that, and Receive waits with poll() instead.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw Failure("cannot open " + path + ": " + std::strerror(errno));
    termios t{};
    bool set = ::tcgetattr(fd, &t) == 0;
    if (set) {
        ::cfmakeraw(&t);
        // Clears the size, odd-parity, two-stop-bit and hardware-flow bits so the next line leaves
        // 8 data bits, even parity, one stop bit and no flow control.
        t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARODD | CSTOPB | CRTSCTS);
        t.c_cflag |= CS8 | PARENB | CLOCAL | CREAD;  // a pty drops PARENB; a real line keeps it
        // On a non-blocking descriptor reads still return at once, so any waiting is done by
        // poll().
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        // The chain stops at the first refused call, so errno in the message belongs to that call;
        // the same holds when tcgetattr fails because the path is no terminal.
        set = ::cfsetspeed(&t, B9600) == 0 && ::tcsetattr(fd, TCSANOW, &t) == 0;
    }
    if (!set) throw Failure("cannot set the line of " + path + ": " + std::strerror(errno));
    return fd;
}

void Send(int fd, const char* bytes, std::size_t size) {
    // A short write counts as failure; the requests are one or two bytes, so anything less means
    // the line did not take them.
    if (::write(fd, bytes, size) != static_cast<ssize_t>(size)) {
        throw Failure(std::string("write failed: ") + std::strerror(errno));
    }
}

// Waits for bytes, then reads until `size` came: poll() before each read().
void Receive(int fd, char* into, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        pollfd p{fd, POLLIN, 0};
        // Each pass restarts the 2 s wait, so the limit applies between pieces of the reply, not
        // to the whole reply.
        const int ready = ::poll(&p, 1, kWaitMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) throw Failure("no reply within 2 s");
        // Readiness may still yield EAGAIN or a signal, and the loop just polls again; end of file
        // or any other error ends the run.
        const ssize_t n = ::read(fd, into + got, size - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            throw Failure("the line went away");
        }
    }
}

// The frame rules' minimum: letter and CR in two writes, the reply letter
// in one read, the text in another (more only when it comes in parts).
void Frame(int fd, char letter, std::size_t textSize) {
    // One byte for the reply letter plus up to kLongReply bytes of text.
    char reply[kLongReply + 1];
    Send(fd, &letter, 1);
    Send(fd, "\r", 1);
    Receive(fd, reply, 1);
    std::size_t got = 0;
    // An immediate non-blocking read can return all of the text, part of it, or -1 with EAGAIN; in
    // the last case got stays 0 and Receive waits for the whole text.
    ssize_t n = ::read(fd, reply + 1, textSize);
    if (n > 0) got = static_cast<std::size_t>(n);
    if (got < textSize) Receive(fd, reply + 1 + got, textSize - got);
    // The reply letter is the request letter in upper case: 'i' expects 'I', and 'P', already
    // upper case, expects 'P'.
    if (reply[0] != letter - ('a' <= letter ? 'a' - 'A' : 0)) throw Failure("wrong reply letter");
}

// Each client throws Failure for a mode it lacks; Batched tells RunClient that one Run call covers
// kBatch operations.
class Client {
public:
    virtual ~Client() = default;
    // One operation of `mode` (a batch for batched modes).
    virtual void Run(const std::string& mode, int index, long calls) = 0;
    virtual bool Batched(const std::string& mode) const = 0;
};

class RawClient : public Client {
public:
    // A path that cannot be opened or set throws out of the constructor, and RunClient answers
    // fail.
    explicit RawClient(const std::vector<std::string>& lines) {
        for (const std::string& line : lines) fds_.push_back(OpenRaw(line));
    }
    bool Batched(const std::string& mode) const override { return mode == "empty"; }
    void Run(const std::string& mode, int index, long calls) override {
        // at() throws std::out_of_range for an index past the opened lines, which RunClient
        // reports like any other failure.
        const int fd = fds_.at(static_cast<std::size_t>(index));
        if (mode == "floor") {
            char reply[4];
            Send(fd, "i\r", 2);
            // The floor takes the whole 4-byte reply in one Receive, without Frame's split writes
            // and reads.
            Receive(fd, reply, sizeof reply);
            if (reply[0] != 'I') throw Failure("wrong reply letter");
        } else if (mode == "frame") {
            Frame(fd, 'i', 3);
        } else if (mode == "prodid") {
            Frame(fd, 'P', kLongReply);
        } else if (mode == "rr8") {
            Frame(fds_.at(static_cast<std::size_t>(calls % 8)), 'i', 3);
        } else if (mode == "empty") {
            char buffer[4096];
            for (int i = 0; i < kBatch; ++i) {
                // An empty non-blocking line must give -1 with EAGAIN; data, end of file (0) or
                // any other error ends the measurement.
                if (::read(fd, buffer, sizeof buffer) >= 0 || errno != EAGAIN) {
                    throw Failure("the empty line was not empty");
                }
            }
        } else {
            throw Failure("no mode " + mode);
        }
    }

private:
    std::vector<int> fds_;
};

class LibraryClient : public Client {
public:
    // Slot n opens as COM n+1 and is purged before use; the first slot that fails stops the whole
    // construction.
    explicit LibraryClient(const std::vector<std::string>& lines) : lines_(lines) {
        for (std::size_t slot = 0; slot < lines.size(); ++slot) {
            const auto s = static_cast<std::uint16_t>(slot);
            if (VARNOX_OPEN(static_cast<std::uint16_t>(slot + 1), s) != VARNOX_OK ||
                VARNOX_PURGE(s) != VARNOX_OK) {
                throw Failure(Format("VARNOX_OPEN of COM%zu failed: %s", slot + 1,
                                     VARNOX_IO_ERRORMESSAGE(s)));
            }
            // The same line through a descriptor of its own, for the raw
            // read beside the library's empty poll.
            second_.push_back(::open(lines[slot].c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK));
        }
    }
    bool Batched(const std::string& mode) const override {
        return mode == "checkinput" || mode == "rawempty";
    }
    void Run(const std::string& mode, int index, long calls) override {
        // index is used directly as the library slot.
        const auto slot = static_cast<std::uint16_t>(index);
        std::int32_t result = VARNOX_OK;
        if (mode == "getinput") {
            std::uint16_t state = 0;
            result = VARNOX_GETINPUT(&state, slot);
        } else if (mode == "rr8") {
            std::uint16_t state = 0;
            // As in RawClient, the pass number rotates through slots 0 to 7.
            result = VARNOX_GETINPUT(&state, static_cast<std::uint16_t>(calls % 8));
        } else if (mode == "prodid") {
            char text[kLongReply + 1];
            result = VARNOX_PROD_ID(text, slot);
        } else if (mode == "checkinput") {
            // The batch stops at the first call not reporting VARNOX_NO_DATA; that result becomes
            // VARNOX_ERROR_RECEIVE so the check below throws.
            for (int i = 0; i < kBatch && result == VARNOX_OK; ++i) {
                std::uint16_t state = 0;
                if (VARNOX_CHECKINPUT(&state, slot) != VARNOX_NO_DATA)
                    result = VARNOX_ERROR_RECEIVE;
            }
        } else if (mode == "rawempty") {
            char buffer[4096];
            // This is the second descriptor opened beside the library's, so the batch times a
            // plain read() of the same line.
            const int fd = second_.at(slot);
            for (int i = 0; i < kBatch; ++i) {
                if (::read(fd, buffer, sizeof buffer) >= 0 || errno != EAGAIN) {
                    throw Failure("the empty line was not empty");
                }
            }
        } else {
            throw Failure("no mode " + mode);
        }
        // Every library mode ends here; the message carries the slot's error text and its I/O
        // error text.
        if (result != VARNOX_OK) {
            throw Failure(Format("%s on slot %d: %s (%s)", mode.c_str(), index,
                                 VARNOX_ERRORMESSAGE(slot), VARNOX_IO_ERRORMESSAGE(slot)));
        }
    }

private:
    std::vector<std::string> lines_;
    std::vector<int> second_;
};

#ifdef VARNOX_BENCH_HAVE_LIBSERIALPORT
class SerialPortClient : public Client {
public:
    explicit SerialPortClient(const std::string& device) {
        // The whole setting in one call: a pseudo-terminal has no parity, and
        // a change of the parity alone is refused as taking no effect.
        sp_port_config* config = nullptr;
        // Each step runs only while the one before returned SP_OK, so r ends up holding the first
        // failure.
        sp_return r = sp_get_port_by_name(device.c_str(), &port_);
        if (r == SP_OK) r = sp_open(port_, SP_MODE_READ_WRITE);
        if (r == SP_OK) r = sp_new_config(&config);
        if (r == SP_OK) r = sp_set_config_baudrate(config, 9600);
        if (r == SP_OK) r = sp_set_config_bits(config, 8);
        if (r == SP_OK) r = sp_set_config_parity(config, SP_PARITY_EVEN);
        if (r == SP_OK) r = sp_set_config_stopbits(config, 1);
        if (r == SP_OK) r = sp_set_config_flowcontrol(config, SP_FLOWCONTROL_NONE);
        if (r == SP_OK) r = sp_set_config(port_, config);
        // The configuration is freed on success and on failure alike, after sp_set_config has
        // applied it.
        if (config != nullptr) sp_free_config(config);
        if (r != SP_OK) {
            char* text = sp_last_error_message();
            const std::string why = text != nullptr ? text : "no message";
            // The text is copied into why before the library's copy is freed.
            if (text != nullptr) sp_free_error_message(text);
            throw Failure(Format("libserialport cannot use %s (code %d: %s)", device.c_str(),
                                 static_cast<int>(r), why.c_str()));
        }
    }
    bool Batched(const std::string&) const override { return false; }
    void Run(const std::string& mode, int, long) override {
        // There is a single port, so index and pass number are ignored.
        if (mode != "trip") throw Failure("no mode " + mode);
        char reply[4];
        // Both transfers wait at most kWaitMs, and they must move exactly 2 bytes out and 4 in,
        // starting with 'I'.
        if (sp_blocking_write(port_, "i\r", 2, kWaitMs) != 2 ||
            sp_blocking_read(port_, reply, sizeof reply, kWaitMs) != 4 || reply[0] != 'I') {
            throw Failure("a libserialport round trip failed");
        }
    }

private:
    sp_port* port_ = nullptr;
};
#endif

// Reads one byte at a time so nothing past the newline is consumed. It returns false on end of
// input or error and drops any partial last line, which ends RunClient's loop.
bool ReadLine(std::string& line) {
    line.clear();
    char c;
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        if (c == '\n') return true;
        line += c;
    }
}

// Appends a newline and loops over short writes, retrying after signals. If standard output fails,
// the process exits with status 1 because no answer could reach the caller.
void Answer(const std::string& text) {
    std::string line = text + "\n";
    const char* at = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(STDOUT_FILENO, at, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) std::exit(1);
        at += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace

int RunClient(const std::string& kind, const std::vector<std::string>& lines) {
    Client* client = nullptr;
    try {
        if (kind == "raw") {
            client = new RawClient(lines);
        } else if (kind == "varnox") {
            client = new LibraryClient(lines);
        } else if (kind == "sp") {
#ifdef VARNOX_BENCH_HAVE_LIBSERIALPORT
            // Only the first path is used; an empty list throws std::out_of_range.
            client = new SerialPortClient(lines.at(0));
#else
            throw Failure("libserialport was not found when the benchmark was built");
#endif
        } else {
            throw Failure("no client kind " + kind);
        }
        // "ready" is sent only after the client is built, so the caller can wait for it before its
        // first request.
        Answer("ready");
        std::vector<std::int64_t> times;
        std::string line;
        while (ReadLine(line)) {
            char what[16] = {};
            char mode[32] = {};
            long count = 0;
            // A line without all three fields, such as "quit", ends the loop, and the client then
            // returns 0.
            if (std::sscanf(line.c_str(), "%15s %31s %ld", what, mode, &count) != 3) break;
            std::string name = mode;
            int index = 0;
            const std::size_t colon = name.find(':');
            if (colon != std::string::npos) {
                // Example: "frame:3" becomes name "frame" and index 3; without a colon the index
                // stays 0.
                index = std::atoi(name.c_str() + colon + 1);
                name.resize(colon);
            }
            // Any other verb, such as "count", runs the operations untimed and answers only the
            // CPU time.
            const bool timed = std::strcmp(what, "run") == 0;
            times.assign(static_cast<std::size_t>(count), 0);
            // Example: a batched sample of 150000 ns over kBatch 100 calls is reported as 1500.0.
            const double perSample = client->Batched(name) ? kBatch : 1;
            const std::int64_t cpuBefore = ProcessCpuNs();
            for (long i = 0; i < count; ++i) {
                const std::int64_t start = timed ? NowNs() : 0;
                client->Run(name, index, i);
                if (timed) times[static_cast<std::size_t>(i)] = NowNs() - start;
            }
            // This is process CPU time over the whole loop, including the clock reads of a timed
            // run.
            const std::int64_t cpu = ProcessCpuNs() - cpuBefore;
            std::string text = Format("ok %lld", static_cast<long long>(cpu));
            if (timed) {
                for (const std::int64_t t : times) {
                    text += Format(" %.1f", static_cast<double>(t) / perSample);
                }
            }
            Answer(text);
        }
    } catch (const std::exception& e) {
        // An exception from construction or from any request ends in this one answer and status 1.
        Answer(std::string("fail ") + e.what());
        return 1;
    }
    delete client;
    return 0;
}

}  // namespace varnox::bench
