// A small RFC 2217 server on 127.0.0.1 for what a real server cannot be made
// to do on demand: leave SET-CONTROL unanswered, refuse a setting, report
// modem lines, stall, speak no Telnet at all, drop the connection.
#ifndef VARNOX_TESTS_NET_SCRIPTEDSERVER_H
#define VARNOX_TESTS_NET_SCRIPTEDSERVER_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace varnox::test {

struct ServerScript {
    enum class Kind { kRfc2217, kEcho, kHttp, kSilent };
    Kind kind = Kind::kRfc2217;
    bool answerControl = true;     // answer SET-CONTROL (flow, DTR, RTS)
    std::uint32_t baudAnswer = 0;  // nonzero: applied instead of the speed asked
    int modemState = -1;           // >= 0: NOTIFY-MODEMSTATE after the mask is set
    bool echoData = true;          // send every data byte back
};

class ScriptedServer {
public:
    explicit ScriptedServer(ServerScript script = {});
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    int Port() const { return port_; }
    std::string Url() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }

    // Sends `bytes` as they are (Telnet commands included), one send() each
    // byte when `byteByByte`.
    void SendRaw(const std::vector<unsigned char>& bytes, bool byteByByte = false);
    // Closes the client's connection, as a server that stops does.
    void DropConnection();
    // Data bytes received, IAC IAC undoubled.
    std::vector<unsigned char> Data() const;
    // COM-PORT-OPTION commands received: command and value.
    std::vector<std::pair<int, std::uint32_t>> Commands() const;
    int Connections() const { return connections_.load(); }

private:
    void Run();
    void Serve(int client);

    ServerScript script_;
    int listener_ = -1;
    int port_ = 0;
    int wake_[2] = {-1, -1};
    std::atomic<int> client_{-1};
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::vector<unsigned char> data_;
    std::vector<std::pair<int, std::uint32_t>> commands_;
    std::thread thread_;
};

}  // namespace varnox::test

#endif
