// What the module tells about itself: firmware version word, firmware date,
// identification text and product number.
#ifndef VARNOX_SIMULATOR_FIRMWAREIDENTITY_H
#define VARNOX_SIMULATOR_FIRMWAREIDENTITY_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace varnox::sim {

// The date is sent as the firmware build stamp: "Mmm dd yyyy".
inline constexpr std::size_t kDateLength = 11;
// The longest identification a module may send. A client reads the reply
// letter and then at most 256 bytes, and the reply's closing CR must be among
// them: a longer text would leave the CR on the line to spoil the next reply.
inline constexpr std::size_t kMaxIdLength = 255;

struct FirmwareIdentity {
    std::uint16_t version = 0x011E;
    std::string date = "Sep 05 2017";
    std::string id = "VARNOX-Sim simulated I/O module, 5 inputs, 5 outputs";
    std::uint32_t productNumber = 0x00012C01;
};

// "" when the text can be sent, else what is wrong with it and what to give.
std::string DateProblem(std::string_view date);
std::string IdProblem(std::string_view id);

}  // namespace varnox::sim

#endif
