/*
 * Frames module commands and replies on a slot's COMPort and converts reply text to numbers the
 * way sscanf's hexadecimal conversions do. WriteCommand and ReadCommand each trace a failure on
 * the slot before returning false. Replies land in the one shared ReplyBuffer, so its text holds
 * only until the next read on any slot.
 */
#include "device/Protocol.h"

#include <cstring>

#include "device/PortTable.h"
#include "serial/TraceEntry.h"

namespace varnox::device {

char ReplyBuffer[kMaxReplyLength + 1];

namespace {
// ASCII 13, the carriage return that ends each command frame.
constexpr char kTermination = 13;
}

namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// White space as the C locale's isspace() knows it.
bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

bool ParseReplyNumber(const char* text, std::uint32_t width, std::uint32_t& value) {
    const char* p = text;
    while (IsSpace(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    // The prefix is skipped only when a digit follows it, so "0xZ" reads as 0 and the rest is
    // ignored.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && HexDigit(p[2]) >= 0) p += 2;
    if (HexDigit(*p) < 0) return false;
    std::uint64_t magnitude = 0;
    for (; HexDigit(*p) >= 0; ++p) {
        magnitude = magnitude * 16 + static_cast<std::uint64_t>(HexDigit(*p));
        // Checked after every digit: magnitude never exceeds 0xFFFFFFFF before the next step, so
        // the 64-bit arithmetic cannot overflow.
        if (magnitude > width) return false;
    }
    // Negation in the unsigned type of the conversion: modulo width + 1.
    const std::uint64_t modulus = static_cast<std::uint64_t>(width) + 1;
    // For "-1" with width 0xFFFF: magnitude 1, modulus 0x10000, result 0xFFFF; "-0" gives (0x10000
    // - 0) % 0x10000 = 0.
    value = static_cast<std::uint32_t>(negative ? (modulus - magnitude) % modulus : magnitude);
    return true;
}

char Printable(char letter) {
    const auto code = static_cast<unsigned char>(letter);
    return code >= 0x20 && code < 0x7F ? letter : '.';
}

bool WriteCommand(std::uint16_t portNumber, char letter, const char* argument) {
    COMPort& port = PortTable(portNumber);
    if (!port.Write(letter)) {
        serial::WriteTraceEntry(port, "WriteCommand: Error sending command \\0x%02X='%c'\n",
                                static_cast<unsigned char>(letter), Printable(letter));
        return false;
    }
    // Most commands have no argument text.
    const auto length = argument[0] == '\0' ? 0u : static_cast<unsigned int>(std::strlen(argument));
    if (!port.Write(argument, length)) {
        serial::WriteTraceEntry(port, "WriteCommand: Error sending data '%c%s'\n",
                                Printable(letter), argument);
        return false;
    }
    if (!port.Write(kTermination)) {
        serial::WriteTraceEntry(port,
                                "WriteCommand: Error sending the termination character '%c%s'\n",
                                Printable(letter), argument);
        return false;
    }
    return true;
}

bool ReadCommand(std::uint16_t portNumber, char& letter, std::uint32_t replyLength) {
    COMPort& port = PortTable(portNumber);
    // Preset so the trace and the caller see kNoLetter when no letter came.
    letter = kNoLetter;
    if (!port.Read(letter)) {
        serial::WriteTraceEntry(port, "ReadCommand: Error receiving command \\0x%02X='%c'\n",
                                static_cast<unsigned char>(letter), Printable(letter));
        return false;
    }
    unsigned long count = replyLength;
    if (!port.Read(ReplyBuffer, count)) {
        serial::WriteTraceEntry(port, "ReadCommand: Error receiving data '%c%s'\n",
                                Printable(letter), ReplyBuffer);
        return false;
    }
    return true;
}

}  // namespace varnox::device
