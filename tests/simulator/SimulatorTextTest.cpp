// The simulator's text handling on its own: log escaping, numbers typed by
// a person, the identity texts it accepts, fault names and frame cutting.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "simulator/EscapeText.h"
#include "simulator/FaultModes.h"
#include "simulator/FirmwareIdentity.h"
#include "simulator/FrameParser.h"
#include "simulator/NumberText.h"

namespace varnox::sim {
namespace {

// Printable ASCII passes unchanged, a backslash is doubled, CR, LF and TAB get letter escapes, and
// every other byte becomes \x with two uppercase hex digits.
TEST(SimulatorEscape, ShowsEveryByteReadably) {
    struct Case {
        std::string bytes;
        std::string shown;
    };
    const Case cases[] = {
        {"i\r", "i\\r"},
        {std::string("\x00\x7F\x80\xFF", 4), "\\x00\\x7F\\x80\\xFF"},
        {"a\\b", "a\\\\b"},
        {"\n\t\x1B", "\\n\\t\\x1B"},
        {"PI/O module ~", "PI/O module ~"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EscapeBytes(c.bytes), c.shown) << c.shown;
    }
}

TEST(SimulatorNumbers, ReadsDecimalAndBothHexForms) {
    struct Case {
        const char* text;
        std::uint32_t max;
        std::optional<std::uint32_t> value;
    };
    // Accepted forms are plain decimal, hex with a trailing h or H, and hex with a 0x or 0X
    // prefix. Hex digits without a marker ("1f", "12a"), signs, surrounding spaces, and values
    // above max, such as "20h" (32 > 31), all give nullopt.
    const Case cases[] = {
        {"31", 31, 31},
        {"0", 31, 0},
        {"1fh", 31, 31},
        {"1FH", 31, 31},
        {"0x1f", 31, 31},
        {"0X1F", 31, 31},
        {"32", 31, {}},
        {"20h", 31, {}},
        {"", 31, {}},
        {"0x", 31, {}},
        {"h", 31, {}},
        {"-1", 31, {}},
        {" 5", 31, {}},
        {"5 ", 31, {}},
        {"1f", 31, {}},
        {"12a", 1000, {}},
        {"4294967295", 0xFFFFFFFFu, 0xFFFFFFFFu},
        {"4294967296", 0xFFFFFFFFu, {}},
        {"99999999999999999999", 0xFFFFFFFFu, {}},
    };
    // The case with 20 digits must be refused, not wrapped to some value that fits in 32 bits.
    for (const Case& c : cases) {
        EXPECT_EQ(ParseNumber(c.text, c.max), c.value) << '"' << c.text << '"';
    }
    // Option values: hexadecimal without a marker, decimal without one.
    EXPECT_EQ(ParseHex("011E", 0xFFFF), 0x011Eu);
    EXPECT_EQ(ParseHex("0x011e", 0xFFFF), 0x011Eu);
    // 0x10000 is one above the limit 0xFFFF.
    EXPECT_EQ(ParseHex("10000", 0xFFFF), std::nullopt);
    EXPECT_EQ(ParseDecimal("1fh", 65535), std::nullopt);
    EXPECT_EQ(ParseDecimal("0x10", 65535), std::nullopt);
}

TEST(SimulatorIdentity, AcceptsOnlyTextsTheModuleCanSend) {
    // A date must be exactly 11 characters, with the day padded to two digits and no CR inside; an
    // accepted text gives an empty problem.
    EXPECT_EQ(DateProblem("Sep 05 2017"), "");
    EXPECT_NE(DateProblem("Sep 5 2017"), "");
    EXPECT_NE(DateProblem("Sep 05 20170"), "");
    EXPECT_NE(DateProblem("Sep 05\r2017"), "");
    EXPECT_EQ(IdProblem(""), "");
    // A client reads 256 bytes after the reply letter: 255 characters and
    // the CR fit, 256 would leave the CR behind.
    EXPECT_EQ(IdProblem(std::string(255, '~')), "");
    const std::string tooLong = IdProblem(std::string(256, 'a'));
    // The message names the count and the limit, and after "; " tells what to do.
    EXPECT_NE(tooLong.find("256 characters, at most 255"), std::string::npos) << tooLong;
    EXPECT_NE(tooLong.find("; shorten it"), std::string::npos) << tooLong;
    // A CR inside, and bytes outside printable ASCII, are refused.
    EXPECT_NE(IdProblem("line\rbreak"), "");
    EXPECT_NE(IdProblem("caf\xC3\xA9"), "");
}

TEST(SimulatorFaultNames, EveryModeIsFoundByItsName) {
    for (const FaultInfo& f : kFaultModes) {
        EXPECT_EQ(FaultFromName(f.name), f.mode) << f.name;
        EXPECT_STREQ(FaultName(f.mode), f.name);
    }
    // Lookup is exact and case-sensitive, so "None" and the empty string name no mode.
    EXPECT_EQ(FaultFromName("None"), std::nullopt);
    EXPECT_EQ(FaultFromName(""), std::nullopt);
}

TEST(SimulatorFrameParser, KeepsPartsOfAFrameAcrossReads) {
    FrameParser parser;
    // A frame without its CR is held until a later Feed brings the CR; one Feed can return several
    // frames, and the CR is not part of their bytes.
    EXPECT_TRUE(parser.Feed("O0").empty());
    const std::vector<ReceivedFrame> frames = parser.Feed("5\ri\rV");
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].bytes, "O05");
    EXPECT_EQ(frames[1].bytes, "i");
    const std::vector<ReceivedFrame> last = parser.Feed("\r");
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].bytes, "V");
}

TEST(SimulatorFrameParser, CutsAnOverlongFrameAndRecoversAtItsEnd) {
    FrameParser parser;
    // The overlong frame is cut to kMaxFrameLength and flagged; the rest up to its CR is dropped,
    // and the frame after it parses normally.
    const std::vector<ReceivedFrame> frames =
        parser.Feed(std::string(FrameParser::kMaxFrameLength + 50, 'x') + "\ri\r");
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_TRUE(frames[0].overlong);
    EXPECT_EQ(frames[0].bytes.size(), FrameParser::kMaxFrameLength);
    EXPECT_FALSE(frames[1].overlong);
    EXPECT_EQ(frames[1].bytes, "i");
}

}  // namespace
}  // namespace varnox::sim
