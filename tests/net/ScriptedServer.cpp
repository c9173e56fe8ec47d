/*
 * A loopback TCP server on one background thread that plays a ServerScript to one client at a
 * time. For RFC 2217 scripts it decodes the client's Telnet stream, stores data bytes and
 * COM-PORT-OPTION commands under mutex_, and answers each command as the script says. Test threads
 * read Data() and Commands(), and reach the current connection through client_ to inject bytes or
 * shut it down. The constructor starts the thread only after the port and wake pipe exist. The
 * destructor writes a byte to the wake pipe, which both poll loops watch, and then joins.
 */
#include "tests/net/ScriptedServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "serial/net/TelnetCodec.h"

namespace varnox::test {

namespace net = serial::net;

namespace {

// Keeps sending until every byte is out, but gives up silently on an error or a zero return, so a
// vanished client only loses the rest. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
void SendAllTo(int fd, const unsigned char* data, std::size_t length) {
    while (length > 0) {
        const ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
        if (n <= 0) return;
        data += n;
        length -= static_cast<std::size_t>(n);
    }
}

void SendAllTo(int fd, const std::vector<unsigned char>& bytes) {
    SendAllTo(fd, bytes.data(), bytes.size());
}

// Builds IAC SB COM-PORT (command + 100) value IAC SE, with the value written big-endian in `size`
// bytes and any 0xFF byte doubled. Example: Answer(1, 9600, 4) gives command byte 101, then 00 00
// 25 80.
std::vector<unsigned char> Answer(unsigned char command, std::uint32_t value, std::size_t size) {
    std::vector<unsigned char> out = {net::kIac, net::kSb, net::kOptionComPort,
                                      static_cast<unsigned char>(command + 100)};
    for (std::size_t i = 0; i < size; ++i) {
        const auto b = static_cast<unsigned char>(value >> (8 * (size - 1 - i)));
        out.push_back(b);
        if (b == net::kIac) out.push_back(b);
    }
    out.push_back(net::kIac);
    out.push_back(net::kSe);
    return out;
}

}  // namespace

// Binding port 0 lets the kernel pick a free loopback port, and getsockname reads that choice back
// into `address`. Any failed step throws before the thread exists.
ScriptedServer::ScriptedServer(ServerScript script) : script_(script) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::pipe(wake_) != 0) {
        throw std::runtime_error("cannot start the scripted server");
    }
    port_ = ntohs(address.sin_port);
    // Started last, because Run reads listener_ and wake_ as soon as it begins.
    thread_ = std::thread([this] { Run(); });
}

// The stop byte is never read, so the pipe stays readable. Once Serve returns on it, Run's next
// poll sees it too and returns. Abort if the write fails, since join would then wait forever.
ScriptedServer::~ScriptedServer() {
    const char stop = 's';
    if (::write(wake_[1], &stop, 1) != 1) std::abort();
    thread_.join();
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

// client_ is -1 between connections, and then nothing is sent. Byte-by-byte mode turns off Nagle's
// algorithm and pauses 2 ms after each byte, so the client gets the bytes in separate reads.
void ScriptedServer::SendRaw(const std::vector<unsigned char>& bytes, bool byteByByte) {
    const int fd = client_.load();
    if (fd < 0) return;
    if (!byteByByte) {
        SendAllTo(fd, bytes);
        return;
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    for (unsigned char b : bytes) {
        SendAllTo(fd, &b, 1);
        ::usleep(2000);
    }
}

// Uses shutdown, not close: the descriptor stays owned by Run. Serve's recv then returns 0 and Run
// closes it.
void ScriptedServer::DropConnection() {
    const int fd = client_.load();
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

// Returns a copy under the lock, because the server thread appends to data_ at the same time.
std::vector<unsigned char> ScriptedServer::Data() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return data_;
}

std::vector<std::pair<int, std::uint32_t>> ScriptedServer::Commands() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
}

// Serves one client fully before accepting the next. Later clients wait in the backlog of 4. A
// failed poll, for example one interrupted by a signal, is simply retried.
void ScriptedServer::Run() {
    for (;;) {
        pollfd p[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) continue;
        if ((p[1].revents & POLLIN) != 0) return;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        // Counted before serving, so Connections() already includes a client that is still
        // connected.
        ++connections_;
        client_.store(client);
        Serve(client);
        client_.store(-1);
        ::close(client);
    }
}

// The handler turns each COM-PORT-OPTION subnegotiation into a recorded command and a scripted
// reply, written straight to this client.
void ScriptedServer::Serve(int client) {
    struct Handler : net::TelnetHandler {
        ScriptedServer* server;
        int fd;
        void OnNegotiation(unsigned char, unsigned char) override {}
        void OnSubnegotiation(const unsigned char* body, std::size_t length) override {
            // body[0] is the option and body[1] the command. Up to four following bytes form a
            // big-endian value, and bytes after those four are ignored. Example: 44 1 0 0 37 128
            // gives command 1 and value 9600.
            if (length < 3 || body[0] != net::kOptionComPort) return;
            const unsigned char command = body[1];
            std::uint32_t value = 0;
            for (std::size_t i = 2; i < length && i < 6; ++i) value = (value << 8) | body[i];
            {
                std::lock_guard<std::mutex> lock(server->mutex_);
                server->commands_.emplace_back(command, value);
            }
            const ServerScript& s = server->script_;
            // RFC 2217 command numbers: 1 SET-BAUDRATE is echoed in 4 bytes, or replaced by a
            // nonzero baudAnswer. 2 to 4 (data size, parity, stop size) and 12 (purge) are echoed
            // in 1 byte. 5 SET-CONTROL is echoed only when answerControl is set. 11, the
            // modem-state mask, is echoed and optionally followed by NOTIFY-MODEMSTATE (7). Any
            // other command is recorded but unanswered.
            switch (command) {
                case 1:
                    SendAllTo(fd, Answer(1, s.baudAnswer != 0 ? s.baudAnswer : value, 4));
                    break;
                case 2:
                case 3:
                case 4:
                case 12: SendAllTo(fd, Answer(command, value, 1)); break;
                case 5:
                    if (s.answerControl) SendAllTo(fd, Answer(5, value, 1));
                    break;
                case 11:
                    SendAllTo(fd, Answer(11, value, 1));
                    if (s.modemState >= 0)
                        SendAllTo(fd, Answer(7, static_cast<std::uint32_t>(s.modemState), 1));
                    break;
                default: break;
            }
        }
    } handler;
    handler.server = this;
    handler.fd = client;

    // For a peer that speaks no Telnet: reads one chunk of the request, answers 400, and returns,
    // so Run closes the connection.
    if (script_.kind == ServerScript::Kind::kHttp) {
        const std::string reply = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n";
        unsigned char ignored[512];
        (void)::recv(client, ignored, sizeof ignored, 0);
        SendAllTo(client, reinterpret_cast<const unsigned char*>(reply.data()), reply.size());
        return;
    }
    // Only kRfc2217 opens the negotiation. Echo and silent scripts send nothing until the client
    // does.
    if (script_.kind == ServerScript::Kind::kRfc2217) {
        SendAllTo(client, {net::kIac, net::kDo, net::kOptionComPort, net::kIac, net::kWill,
                           net::kOptionBinary, net::kIac, net::kWill, net::kOptionSuppressGoAhead});
    }
    net::TelnetDecoder decoder;
    unsigned char in[4096];
    unsigned char data[4096];
    for (;;) {
        pollfd p[2] = {{client, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) continue;
        if ((p[1].revents & POLLIN) != 0) return;  // the destructor's wake-up stays for Run()
        const ssize_t n = ::recv(client, in, sizeof in, 0);
        // Zero when the client closed or DropConnection shut the socket down, which ends this
        // connection.
        if (n <= 0) return;
        switch (script_.kind) {
            case ServerScript::Kind::kEcho:
                SendAllTo(client, in, static_cast<std::size_t>(n));
                break;
            case ServerScript::Kind::kSilent: break;
            // Reached only for kRfc2217, because kHttp returned before the loop.
            default: {
                const std::size_t got =
                    decoder.Feed(in, static_cast<std::size_t>(n), data, handler);
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    data_.insert(data_.end(), data, data + got);
                }
                if (script_.echoData && got > 0) {
                    // Twice `got` is the most EscapeData can produce, when every byte is 0xFF. The
                    // vector is then shrunk to the real length.
                    std::vector<unsigned char> escaped(got * 2);
                    escaped.resize(net::EscapeData(data, got, escaped.data()));
                    SendAllTo(client, escaped);
                }
            }
        }
    }
}

}  // namespace varnox::test
