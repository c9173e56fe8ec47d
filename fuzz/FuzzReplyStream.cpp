// Fuzzes the reply stream of a module. Whatever bytes a module sends, every
// module function must return one of its documented result codes, store the
// code it returns, write the caller's variable or buffer only on success (and
// then within its size, a text with its terminating zero), and consume the
// stream as documented: a reply letter and up to the function's reply length
// of text, any bytes beyond a reply starting the next one.
//
// Input layout:
//   byte 0      bits 0-2 the slot, bit 3 trace into /dev/null, bits 4-7 a
//               fault of the line (0-7: none; see ArmFault)
//   bytes 1, 2  four calls, one per half byte (low half of byte 1 first), made
//               in turn while the module has bytes left, each at least once
//   the rest    the bytes the module sends
//
// On a line without fault a model of the stream predicts each call exactly:
// result, value or text, the command bytes sent and the bytes consumed.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "device/PortTable.h"
#include "device/Protocol.h"
#include "device/VARNOX.h"
#include "fuzz/FuzzCheck.h"
#include "tests/support/FakeSerialLayer.h"

namespace varnox::fuzz {
namespace {

// Name passed to Fail with every failure this target reports.
constexpr const char* kTarget = "fuzz_reply_stream";
// Byte 0 (slot, trace bit, fault) plus the two bytes of calls. Inputs shorter than this are
// dropped before a Session is built, so the constructor may read data[0..2] without checking.
constexpr std::size_t kHeaderSize = 3;
constexpr unsigned kCallsPerRound = 4;
// Caps the steps for inputs whose calls never consume the stream, for example only SETOUTPUT or
// AUTOINPUT, which would otherwise keep bytes pending forever.
constexpr unsigned kMaxCalls = 64;
constexpr std::uint16_t kNoValue = VARNOX_NO_VALUE;
// Highest state any input or output query may deliver. SETOUTPUT refuses anything above it, and
// GETINPUT, GETOUTPUT and CHECKINPUT refuse a reply above it.
constexpr std::uint32_t kStateMax = 31;

// Canary and fill use different patterns, so a function that copies the fill into the canary, or
// the reverse, is still caught.
constexpr unsigned char kCanary = 0xC3;
constexpr unsigned char kFill = 0xA5;

// The caller's variable between canary bytes, filled with a pattern no
// function may leave changed unless it succeeds.
template <typename T>
struct GuardedValue {
    // The canaries and the value are filled separately. A write past the value then shows up in
    // `after`, and a write of any kind to the value shows up in Untouched.
    GuardedValue() {
        std::memset(before, kCanary, sizeof before);
        std::memset(&value, kFill, sizeof value);
        std::memset(after, kCanary, sizeof after);
    }
    bool CanariesIntact() const {
        for (std::size_t i = 0; i < sizeof before; ++i) {
            if (before[i] != kCanary || after[i] != kCanary) return false;
        }
        return true;
    }
    // Builds the expected pattern with the same memset and compares it as a T. For a std::uint16_t
    // that pattern is 0xA5A5.
    bool Untouched() const {
        T pattern;
        std::memset(&pattern, kFill, sizeof pattern);
        return value == pattern;
    }
    unsigned char before[8];
    T value;
    unsigned char after[8];
};

// A caller's text buffer of exactly the documented size between canaries.
template <std::size_t N>
struct GuardedText {
    // N is the exact size the header documents, so any byte written past it lands in `after`.
    GuardedText() {
        std::memset(before, kCanary, sizeof before);
        std::memset(bytes, kFill, sizeof bytes);
        std::memset(after, kCanary, sizeof after);
    }
    bool CanariesIntact() const {
        for (std::size_t i = 0; i < sizeof before; ++i) {
            if (before[i] != kCanary || after[i] != kCanary) return false;
        }
        return true;
    }
    // Every byte must still hold the fill. A single stray terminating zero therefore counts as a
    // change.
    bool Untouched() const {
        for (unsigned char byte : bytes) {
            if (byte != kFill) return false;
        }
        return true;
    }
    char* Out() { return reinterpret_cast<char*>(bytes); }
    unsigned char before[8];
    unsigned char bytes[N];
    unsigned char after[8];
};

// The text VARNOX_ERRORMESSAGE documents for a code, from the public list.
#define VARNOX_FUZZ_CODE_TEXT(name, value, text) {value, text},
// One row per documented result code, expanded from the public X-macro list, so the table cannot
// drift from the header.
struct CodeText {
    std::int32_t code;
    const char* text;
};
constexpr CodeText kCodeTexts[] = {VARNOX_RESULT_CODE_LIST(VARNOX_FUZZ_CODE_TEXT)};
#undef VARNOX_FUZZ_CODE_TEXT

// Linear search. A code missing from the list maps to "Unknown error", and Messages then expects
// exactly that text from VARNOX_ERRORMESSAGE.
const char* DocumentedText(std::int32_t code) {
    for (const CodeText& row : kCodeTexts) {
        if (row.code == code) return row.text;
    }
    return "Unknown error";
}

// The six C-locale white-space characters: space, tab, line feed, vertical tab, form feed and
// carriage return. Writing them out keeps the model independent of the current locale.
bool IsSpace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Returns -1 for any non-hex character, so the result serves both as a test and as the digit
// value.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The reply text read as a hexadecimal number the way sscanf's "%hX" (width
// 0xFFFF) or "%X" (width 0xFFFFFFFF) reads it: white space, a sign, a 0x
// prefix only where a digit follows it, the digits. A minus sign negates in
// the unsigned type of that width ("-1" is the width itself). Refused when no
// digit came, when the digits are too wide for the width, or when the value
// exceeds `max`.
bool ModelHex(const std::string& text, std::uint32_t width, std::uint32_t max,
              std::uint32_t& value) {
    // The text is cut at its first zero, so c_str() ends where the library's own scan would stop.
    const char* p = text.c_str();
    while (IsSpace(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    // The prefix is skipped only when a digit follows it. For "0xZ" nothing is skipped, the
    // leading "0" is read and the value is 0.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && HexDigit(p[2]) >= 0) p += 2;
    if (HexDigit(*p) < 0) return false;
    std::uint64_t magnitude = 0;
    for (; HexDigit(*p) >= 0; ++p) {
        // Refuses before the multiply could overflow 64 bits. Such a magnitude would fail the
        // width test anyway, so the answer is the same.
        if (magnitude > (UINT64_MAX >> 4)) return false;
        magnitude = magnitude * 16 + static_cast<std::uint64_t>(HexDigit(*p));
    }
    // Too many digits for the conversion is a refusal, not a wrap. For example, "10000" under
    // "%hX" is refused.
    if (magnitude > width) return false;
    const std::uint64_t modulus = static_cast<std::uint64_t>(width) + 1;
    // Negation modulo width+1. Under width 0xFFFF, "-1" gives (0x10000-1) % 0x10000 = 0xFFFF, and
    // "-0" gives 0 through the modulus.
    const std::uint64_t converted = negative ? (modulus - magnitude) % modulus : magnitude;
    // `max` then narrows further. For GETINPUT "1F" gives 31 and is accepted, while "20" gives 32
    // and "-1" gives 0xFFFF, and both are refused.
    if (converted > max) return false;
    value = static_cast<std::uint32_t>(converted);
    return true;
}

// What the module has sent and how far the calls so far have read it.
class StreamModel {
public:
    StreamModel(const std::uint8_t* bytes, std::size_t size) : bytes_(bytes), size_(size) {}

    // One reply as the library should see it: the result it must report and the text it would
    // parse.
    struct Reply {
        std::int32_t result;
        std::string text;  // up to its first zero, as the library's strings see it
    };

    std::size_t Remaining() const { return size_ - position_; }
    bool HasData() const { return position_ < size_; }
    // Models a purge, which discards everything the module sent, read or not.
    void Purge() { position_ = size_; }

    // A reply letter, then up to `length` bytes of text, however few came.
    Reply Read(char expectedLetter, std::uint32_t length) {
        // With nothing left no byte is consumed, and a query must report a receive error.
        if (!HasData()) return {VARNOX_ERROR_RECEIVE, ""};
        // The letter is consumed even when it is wrong.
        const auto letter = static_cast<char>(bytes_[position_++]);
        // Takes at most `length` bytes and as few as remain. For example, "I1" with length 3
        // yields the text "1" and leaves nothing.
        const std::size_t count = Remaining() < length ? Remaining() : length;
        const char* start = reinterpret_cast<const char*>(bytes_ + position_);
        position_ += count;
        // A wrong letter still consumes its text bytes. The next reply starts after them, not at
        // the byte following the letter.
        if (letter != expectedLetter) return {VARNOX_ERROR_WRONG_COMMAND, ""};
        return {VARNOX_OK, std::string(start, strnlen(start, count))};
    }

private:
    const std::uint8_t* bytes_;
    std::size_t size_;
    // Only Read and Purge advance this, and never beyond size_.
    std::size_t position_ = 0;
};

// Sixteen values, one for every half-byte value, so any header byte names a valid call.
enum class Call : std::uint8_t {
    kGetInput,
    kGetOutput,
    kFirmwareVersion,
    kFirmwareDate,
    kProductId,
    kProductNumber,
    kCheckInput,
    kSetOutput,
    kAutoInput,
    kRetInput,
    kRetInputData,
    kRetOutput,
    kPurge,
    kOutOfRange,
    // A second name for CHECKINPUT, so two of the sixteen half-byte values pick it.
    kCheckInputAgain,
    kMessages,
};

struct QuerySpec {
    const char* name;
    // The letter sent, followed by a carriage return. It may differ from the reply letter:
    // GETINPUT sends 'i' and expects 'I'.
    char command;
    char reply;
    // Text bytes read after the reply letter. A text query's buffer is this plus one for the
    // terminating zero.
    std::uint32_t length;
    std::uint32_t width;  // of the conversion: "%hX" 0xFFFF, "%X" 0xFFFFFFFF
    // A max of 0 marks a text reply that PredictQuery does not parse as a number.
    std::uint32_t max;    // of the hexadecimal value
};

// The widths of the conversions: "%hX" for the 16-bit values, "%X" for the
// product number and for the reports CHECKINPUT collects.
constexpr std::uint32_t kShortWidth = 0xFFFF;
constexpr std::uint32_t kIntWidth = 0xFFFFFFFFu;

constexpr QuerySpec kGetInput{"VARNOX_GETINPUT", 'i', 'I', 3, kShortWidth, kStateMax};
constexpr QuerySpec kGetOutput{"VARNOX_GETOUTPUT", 'O', 'O', 3, kShortWidth, kStateMax};
constexpr QuerySpec kFirmwareVersion{"VARNOX_FW_VER", 'V', 'V', 5, kShortWidth, 0xFFFF};
constexpr QuerySpec kProductNumber{"VARNOX_PROD_NO", 'N', 'N', 9, kIntWidth, 0xFFFFFFFFu};
// Width and max 0: a text query, read with TextQuery<13>.
constexpr QuerySpec kFirmwareDate{"VARNOX_FW_DATE", 'D', 'D', 12, 0, 0};
// Also text, read into a 257-byte buffer.
constexpr QuerySpec kProductId{"VARNOX_PROD_ID", 'P', 'P', 256, 0, 0};

// The query codes the header documents for a slot in range.
constexpr std::int32_t kValueQueryCodes[] = {VARNOX_OK, VARNOX_ERROR_SEND, VARNOX_ERROR_RECEIVE,
                                             VARNOX_ERROR_WRONG_COMMAND,
                                             VARNOX_ERROR_WRONG_ARGUMENT};
// A text reply holds no number, so it cannot be a wrong argument.
constexpr std::int32_t kTextQueryCodes[] = {VARNOX_OK, VARNOX_ERROR_SEND, VARNOX_ERROR_RECEIVE,
                                            VARNOX_ERROR_WRONG_COMMAND};
// CHECKINPUT sends nothing, so it cannot fail to send. It alone may find no data.
constexpr std::int32_t kCheckInputCodes[] = {VARNOX_NO_DATA, VARNOX_OK, VARNOX_ERROR_RECEIVE,
                                             VARNOX_ERROR_WRONG_COMMAND,
                                             VARNOX_ERROR_WRONG_ARGUMENT};
// Commands that expect no reply can only succeed or fail to send.
constexpr std::int32_t kSendCodes[] = {VARNOX_OK, VARNOX_ERROR_SEND};
// The only code SETOUTPUT may give for a state above kStateMax.
constexpr std::int32_t kWrongArgumentCode[] = {VARNOX_ERROR_WRONG_ARGUMENT};
constexpr std::int32_t kPurgeCodes[] = {VARNOX_OK, VARNOX_ERROR_PURGE};

// N is taken from the array itself, so each list can have its own length.
template <std::size_t N>
bool IsOneOf(std::int32_t code, const std::int32_t (&codes)[N]) {
    for (std::int32_t allowed : codes) {
        if (code == allowed) return true;
    }
    return false;
}

// What a call is expected to do, as far as it is known.
struct Expectation {
    // False on lines with a fault, where only the command prefix and the bytes left unread are
    // checked.
    bool known = false;  // result and value predicted (a line without fault)
    std::int32_t result = 0;
    std::uint32_t value = 0;
    std::string text;
    // Empty for calls that must send nothing, such as CHECKINPUT, PURGE and refused arguments.
    std::string command;  // the bytes the call sends
};

class Session {
public:
    // A top half byte of 8-15 selects a fault in ArmFault, and 0-7 leaves the line clean. scoped_
    // is given fake_, which is declared before it and so is already constructed.
    Session(const std::uint8_t* data, std::size_t size)
        : config_(data[0]),
          slot_(static_cast<std::uint16_t>(data[0] & 7)),
          clean_((data[0] >> 4) < 8),
          streamBytes_(data + kHeaderSize),
          streamSize_(size - kHeaderSize),
          stream_(streamBytes_, streamSize_),
          scoped_(fake_) {
        // Runs after scoped_ is built, so the resets go through the fake layer rather than a real
        // device.
        ResetLibrary();
        for (unsigned i = 0; i < kCallsPerRound; ++i) {
            const std::uint8_t byte = data[1 + i / 2];
            // Call 0 takes the low half of byte 1, call 1 the high half, and calls 2 and 3 take
            // byte 2 likewise. For example, byte 1 = 0x5C gives kPurge and then kProductNumber.
            calls_[i] = static_cast<Call>(i % 2 == 0 ? byte & 0x0F : byte >> 4);
        }
    }
    // The body runs before the members are destroyed, so this reset still has the fake layer
    // installed.
    ~Session() { ResetLibrary(); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void Run() {
        // Bit 3 of byte 0 runs every call with a trace attached. /dev/null is a character device,
        // so the POSIX trace file accepts it.
        if ((config_ & 8) != 0) {
            const std::int32_t traced = VARNOX_OPENDEBUGFILE("/dev/null", slot_);
            if (traced != VARNOX_OK) {
                Fail(kTarget, "VARNOX_OPENDEBUGFILE(\"/dev/null\", %u) returned %d, not 0", slot_,
                     traced);
            }
        }
        const std::int32_t opened = VARNOX_OPEN(1, slot_);
        if (opened != VARNOX_OK) {
            Fail(kTarget, "VARNOX_OPEN(1, %u) on the fake line returned %d, not 0", slot_, opened);
        }
        // Queued after the open, whose purge would discard it.
        fake_.QueueRead(std::string(reinterpret_cast<const char*>(streamBytes_), streamSize_));
        // Armed only after the open and the queuing, so the counts of failing reads and writes
        // start with the fuzzed calls rather than with the open.
        ArmFault(config_ >> 4);
        for (unsigned index = 0; index < kMaxCalls; ++index) {
            // The first four calls always run. After that the cycle repeats while bytes remain, up
            // to kMaxCalls. For example, step 5 runs calls_[1].
            if (index >= kCallsPerRound && Remaining() == 0) break;
            Step(index, calls_[index % kCallsPerRound]);
        }
    }

private:
    // State taken just before a call: bytes written so far, bytes still unread, and every slot's
    // stored code.
    struct Snapshot {
        std::size_t written;
        std::size_t remaining;
        std::int32_t states[device::kSlotCount];
    };

    // Closes every slot, ends every trace and clears what a slot keeps, so
    // every input starts from the state after load.
    void ResetLibrary() {
        // Results are ignored, since most slots are not open. The stored code and buffer count are
        // cleared directly, so a slot carries nothing over between inputs.
        for (std::uint16_t slot = 0; slot < device::kSlotCount; ++slot) {
            VARNOX_CLOSEDEBUGFILE(slot);
            VARNOX_CLOSE(slot);
            device::PortTable(slot).BufferedCount = 0;
            device::PortState[slot] = VARNOX_OK;
        }
        std::memset(device::ReplyBuffer, 0, sizeof device::ReplyBuffer);
    }

    // Half the inputs run on a line without fault; the others fail a read or
    // a write somewhere along the calls, or report a short write.
    void ArmFault(unsigned fault) {
        using test::Op;
        switch (fault) {
            // Fault values 8-15 map here. 0-7 fall to the default and leave the line clean,
            // matching clean_.
            case 8: fake_.FailNext(Op::kRead, 1); break;
            case 9: fake_.FailNext(Op::kRead, 2); break;
            case 10: fake_.FailNext(Op::kRead, 3); break;
            case 11: fake_.FailAlways(Op::kRead); break;
            case 12: fake_.FailNext(Op::kWrite, 1); break;
            case 13: fake_.FailNext(Op::kWrite, 3); break;
            case 14: fake_.ShortWriteNext(0, 1); break;
            case 15:
                // Fails the purge and then the second write.
                fake_.FailNext(Op::kPurge, 1);
                fake_.FailNext(Op::kWrite, 2);
                break;
            default: break;
        }
    }

    // Bytes the module sent that no call has consumed yet.
    std::size_t Remaining() const {
        // Bytes still queued in the fake plus bytes the slot has read but not yet consumed.
        // Together these are what no call has taken.
        return fake_.Pending().size() + device::PortTable(slot_).BufferedCount;
    }

    Snapshot Take() const {
        // The states array is value-initialised here and then filled for every slot.
        Snapshot s{fake_.Written().size(), Remaining(), {}};
        for (std::uint16_t slot = 0; slot < device::kSlotCount; ++slot) {
            s.states[slot] = VARNOX_STATE(slot);
        }
        return s;
    }

    // The part every call shares: the stored code, the other slots, the bytes
    // sent and consumed.
    template <std::size_t N>
    void CheckCall(const char* name, std::int32_t result, const std::int32_t (&codes)[N],
                   const Expectation& expected, const Snapshot& before) {
        // Each call must return one of the codes listed for it.
        if (!IsOneOf(result, codes)) {
            Fail(kTarget, "%s on slot %u gave %d, which is not one of its documented codes", name,
                 slot_, result);
        }
        // The code returned must also be the one stored for the slot.
        if (VARNOX_STATE(slot_) != result) {
            Fail(kTarget, "%s gave %d but VARNOX_STATE(%u) is %d", name, result, slot_,
                 VARNOX_STATE(slot_));
        }
        // A call on one slot must leave every other slot's stored code unchanged.
        for (std::uint16_t slot = 0; slot < device::kSlotCount; ++slot) {
            if (slot != slot_ && VARNOX_STATE(slot) != before.states[slot]) {
                Fail(kTarget, "%s on slot %u changed VARNOX_STATE of slot %u from %d to %d", name,
                     slot_, slot, before.states[slot], VARNOX_STATE(slot));
            }
        }
        const std::int32_t ioState = VARNOX_IO_STATE(slot_);
        // Eleven is the largest I/O state accepted here.
        if (ioState < 0 || ioState > 11) {
            Fail(kTarget, "after %s VARNOX_IO_STATE(%u) is %d, outside 0..11", name, slot_,
                 ioState);
        }
        // Only the bytes written during this call are compared.
        const std::string sent = fake_.Written().substr(before.written);
        const bool prefix = sent.size() <= expected.command.size() &&
                            expected.command.compare(0, sent.size(), sent) == 0;
        // A fault may cut a write short, so only a prefix is required there. A clean line must
        // send the exact command. For example, "O1" passes for "O1F\r" only when a fault is armed.
        if (!prefix || (clean_ && sent != expected.command)) {
            Fail(kTarget, "%s sent %s instead of %s", name, Quoted(sent).c_str(),
                 Quoted(expected.command).c_str());
        }
        // A call may consume bytes but never add any, fault or not.
        if (Remaining() > before.remaining) {
            Fail(kTarget, "%s left %zu unread bytes where %zu were before", name, Remaining(),
                 before.remaining);
        }
        // The checks below rely on the model, which is only advanced on clean lines.
        if (!clean_) return;
        if (expected.known && result != expected.result) {
            Fail(kTarget, "%s gave %d where the reply stream calls for %d", name, result,
                 expected.result);
        }
        // The library must consume exactly what the model consumed, no more and no fewer.
        if (Remaining() != stream_.Remaining()) {
            Fail(kTarget, "%s left %zu unread bytes where the reply stream calls for %zu", name,
                 Remaining(), stream_.Remaining());
        }
    }

    // Predicts a query on a line without fault: its reply, then its value.
    Expectation PredictQuery(const QuerySpec& query) {
        // The command is predicted on every line, because the prefix check in CheckCall needs it.
        Expectation e;
        e.command = std::string(1, query.command) + "\r";
        // The model is not advanced here, so after a fault it no longer matches the stream. Every
        // later check that uses it is skipped through clean_.
        if (!clean_) return e;
        e.known = true;
        const StreamModel::Reply reply = stream_.Read(query.reply, query.length);
        e.result = reply.result;
        e.text = reply.text;
        // A well-formed reply whose text does not parse becomes a wrong argument. For example,
        // "IZZ" for GETINPUT still consumes three bytes but yields no value.
        if (e.result == VARNOX_OK && query.max != 0 &&
            !ModelHex(reply.text, query.width, query.max, e.value)) {
            e.result = VARNOX_ERROR_WRONG_ARGUMENT;
        }
        return e;
    }

    // CHECKINPUT sends nothing, so e.command stays empty and any byte written fails the prefix
    // check.
    Expectation PredictCheckInput() {
        Expectation e;
        if (!clean_) return e;
        e.known = true;
        // With nothing pending the call reports no data and the model consumes nothing.
        if (!stream_.HasData()) {
            e.result = VARNOX_NO_DATA;
            return e;
        }
        const StreamModel::Reply reply = stream_.Read('I', 3);
        e.result = reply.result;
        // The report is read with the wider "%X" conversion, but is still limited to kStateMax.
        if (e.result == VARNOX_OK && !ModelHex(reply.text, kIntWidth, kStateMax, e.value)) {
            e.result = VARNOX_ERROR_WRONG_ARGUMENT;
        }
        return e;
    }

    template <typename T, std::size_t N>
    void CheckValue(const char* name, std::int32_t result, const GuardedValue<T>& out,
                    std::uint32_t max, const Expectation& expected, const std::int32_t (&codes)[N],
                    const Snapshot& before) {
        // On failure the variable must keep its fill. On success it must be within `max` and, on a
        // clean line, equal to the prediction.
        CheckCall(name, result, codes, expected, before);
        if (!out.CanariesIntact()) Fail(kTarget, "%s wrote beyond its variable", name);
        if (result != VARNOX_OK) {
            if (!out.Untouched())
                Fail(kTarget, "%s gave %d but changed its variable", name, result);
            return;
        }
        if (out.value > max) {
            Fail(kTarget, "%s gave state %lu, above %lu", name,
                 static_cast<unsigned long>(out.value), static_cast<unsigned long>(max));
        }
        if (expected.known && out.value != expected.value) {
            Fail(kTarget, "%s delivered %lu where the reply calls for %lu", name,
                 static_cast<unsigned long>(out.value), static_cast<unsigned long>(expected.value));
        }
    }

    template <typename T>
    void ValueQuery(const QuerySpec& query, std::int32_t (*function)(T*, std::uint16_t)) {
        // Taken before the prediction, although the order does not matter, since PredictQuery
        // touches only the model.
        const Snapshot before = Take();
        const Expectation expected = PredictQuery(query);
        // T follows from the function pointer: std::uint16_t for most queries, std::uint32_t for
        // PROD_NO.
        GuardedValue<T> out;
        const std::int32_t result = function(&out.value, slot_);
        CheckValue(query.name, result, out, query.max, expected, kValueQueryCodes, before);
    }

    template <std::size_t N>
    void TextQuery(const QuerySpec& query, std::int32_t (*function)(char*, std::uint16_t)) {
        const Snapshot before = Take();
        const Expectation expected = PredictQuery(query);
        GuardedText<N> out;
        const std::int32_t result = function(out.Out(), slot_);
        CheckCall(query.name, result, kTextQueryCodes, expected, before);
        if (!out.CanariesIntact()) {
            Fail(kTarget, "%s wrote beyond its %zu-byte buffer", query.name, N);
        }
        if (result != VARNOX_OK) {
            if (!out.Untouched()) {
                Fail(kTarget, "%s gave %d but changed its buffer", query.name, result);
            }
            return;
        }
        // A text that fills all N bytes without a zero would otherwise make the comparison below
        // read past the buffer.
        if (std::memchr(out.bytes, '\0', N) == nullptr) {
            Fail(kTarget, "%s succeeded without a terminating zero within %zu bytes", query.name,
                 N);
        }
        // The comparison stops at the first zero, the same cut the model applies with strnlen.
        if (expected.known && expected.text != out.Out()) {
            Fail(kTarget, "%s delivered %s where the reply calls for %s", query.name,
                 Quoted(out.Out(), std::strlen(out.Out())).c_str(), Quoted(expected.text).c_str());
        }
    }

    void CheckInput(const char* name) {
        const Snapshot before = Take();
        const Expectation expected = PredictCheckInput();
        GuardedValue<std::uint16_t> out;
        // The same check is used for both enum values that name CHECKINPUT.
        const std::int32_t result = VARNOX_CHECKINPUT(&out.value, slot_);
        CheckValue(name, result, out, kStateMax, expected, kCheckInputCodes, before);
    }

    // A value function: the state itself, or VARNOX_NO_VALUE, with the code
    // left in VARNOX_STATE.
    void ReturnedValue(const char* name, std::uint16_t (*function)(std::uint16_t),
                       const Expectation& expected, const Snapshot& before, bool reportsNoData) {
        // Value functions report failure only through VARNOX_STATE, so the code is read right
        // after the call.
        const std::uint16_t value = function(slot_);
        const std::int32_t code = VARNOX_STATE(slot_);
        // RETINPUTDATA follows CHECKINPUT and may report no data. The others follow the queries.
        if (reportsNoData) {
            CheckCall(name, code, kCheckInputCodes, expected, before);
        } else {
            CheckCall(name, code, kValueQueryCodes, expected, before);
        }
        // On failure the value must be kNoValue itself, not a stale state.
        if (code != VARNOX_OK && value != kNoValue) {
            Fail(kTarget, "%s returned %u although VARNOX_STATE is %d", name, value, code);
        }
        if (code == VARNOX_OK && value > kStateMax) {
            Fail(kTarget, "%s returned %u with VARNOX_STATE 0", name, value);
        }
        if (code == VARNOX_OK && expected.known && value != expected.value) {
            Fail(kTarget, "%s returned %u where the reply calls for %lu", name, value,
                 static_cast<unsigned long>(expected.value));
        }
    }

    void SetOutput(unsigned index) {
        // Gives 0-39, so some steps pick states above 31. For example, index 2 and config 21 give
        // 35 % 40 = 35, which is refused and sends nothing.
        std::uint16_t state = static_cast<std::uint16_t>((index * 7 + config_) % 40);
        // Sometimes a value far out of range. For example, index 3 and config 7 give 10 % 11 = 10,
        // and so state 0xFFFC.
        if ((index + config_) % 11 == 10) state = static_cast<std::uint16_t>(0xFFFF - index);
        const Snapshot before = Take();
        Expectation e;
        e.known = clean_;
        if (state <= kStateMax) {
            char command[8];
            // Two uppercase hex digits: state 4 gives "O04\r", and 31 gives "O1F\r".
            std::snprintf(command, sizeof command, "O%02X\r", static_cast<unsigned>(state));
            e.command = command;
        } else {
            // A refused argument is known on any line, because it must fail before any I/O.
            e.known = true;
            e.result = VARNOX_ERROR_WRONG_ARGUMENT;
        }
        const std::int32_t result = VARNOX_SETOUTPUT(state, slot_);
        if (state <= kStateMax) {
            CheckCall("VARNOX_SETOUTPUT", result, kSendCodes, e, before);
        } else {
            CheckCall("VARNOX_SETOUTPUT", result, kWrongArgumentCode, e, before);
        }
    }

    void Messages() {
        // Read first, so the message can be compared with the code it describes and the check can
        // show the code is left unchanged.
        const std::int32_t state = VARNOX_STATE(slot_);
        const char* text = VARNOX_ERRORMESSAGE(slot_);
        if (text == nullptr || std::strcmp(text, DocumentedText(state)) != 0) {
            Fail(kTarget, "VARNOX_ERRORMESSAGE(%u) for code %d is \"%s\", not \"%s\"", slot_, state,
                 text != nullptr ? text : "(null)", DocumentedText(state));
        }
        const std::int32_t ioState = VARNOX_IO_STATE(slot_);
        const char* ioText = VARNOX_IO_ERRORMESSAGE(slot_);
        // Any I/O state must have its own text, not an empty one and not the generic fallback.
        if (ioText == nullptr || *ioText == '\0' || std::strcmp(ioText, "Unknown error") == 0) {
            Fail(kTarget, "VARNOX_IO_ERRORMESSAGE(%u) for ErrorState %d has no text of its own",
                 slot_, ioState);
        }
        if (VARNOX_STATE(slot_) != state) {
            Fail(kTarget, "the message functions changed VARNOX_STATE(%u) from %d to %d", slot_,
                 state, VARNOX_STATE(slot_));
        }
    }

    // A call on a slot number out of range: -1 (or VARNOX_NO_VALUE, or the
    // out-of-range text), and no other effect at all.
    void OutOfRange(unsigned index) {
        // 8 and 9 lie just past the slots, and the rest are far out and at the limits of the
        // 16-bit range.
        static constexpr std::uint16_t kPorts[] = {8, 9, 255, 0x8000, 0xFFFF};
        const std::uint16_t port = kPorts[index % 5];
        const Snapshot before = Take();
        const char* name = "";
        // Preset to the expected code, so the value and message cases that return no code pass the
        // first check and are judged by `untouched` or `message` alone.
        std::int32_t result = VARNOX_PORTNUMBER_OUT_OF_RANGE;
        bool untouched = true;
        GuardedValue<std::uint16_t> state;
        GuardedValue<std::uint32_t> number;
        GuardedText<257> text;
        const char* message = "PortNumber out of range";
        // The same index picks both port and function. For example, index 26 gives port 9 and case
        // 5, VARNOX_PROD_NO.
        switch (index % 21) {
            case 0:
                name = "VARNOX_GETINPUT";
                result = VARNOX_GETINPUT(&state.value, port);
                break;
            case 1:
                name = "VARNOX_GETOUTPUT";
                result = VARNOX_GETOUTPUT(&state.value, port);
                break;
            case 2:
                name = "VARNOX_FW_VER";
                result = VARNOX_FW_VER(&state.value, port);
                break;
            case 3:
                name = "VARNOX_FW_DATE";
                result = VARNOX_FW_DATE(text.Out(), port);
                break;
            case 4:
                name = "VARNOX_PROD_ID";
                result = VARNOX_PROD_ID(text.Out(), port);
                break;
            case 5:
                name = "VARNOX_PROD_NO";
                result = VARNOX_PROD_NO(&number.value, port);
                break;
            case 6:
                name = "VARNOX_CHECKINPUT";
                result = VARNOX_CHECKINPUT(&state.value, port);
                break;
            case 7:
                name = "VARNOX_SETOUTPUT";
                result = VARNOX_SETOUTPUT(5, port);
                break;
            case 8:
                name = "VARNOX_AUTOINPUT";
                result = VARNOX_AUTOINPUT(port);
                break;
            case 9:
                name = "VARNOX_PURGE";
                result = VARNOX_PURGE(port);
                break;
            case 10:
                name = "VARNOX_OPEN";
                result = VARNOX_OPEN(1, port);
                break;
            case 11:
                name = "VARNOX_CLOSE";
                result = VARNOX_CLOSE(port);
                break;
            case 12:
                name = "VARNOX_OPENDEBUGFILE";
                result = VARNOX_OPENDEBUGFILE("/dev/null", port);
                break;
            case 13:
                name = "VARNOX_CLOSEDEBUGFILE";
                result = VARNOX_CLOSEDEBUGFILE(port);
                break;
            case 14:
                name = "VARNOX_STATE";
                result = VARNOX_STATE(port);
                break;
            case 15:
                name = "VARNOX_IO_STATE";
                result = VARNOX_IO_STATE(port);
                break;
            case 16:
                name = "VARNOX_RETINPUT";
                // The value functions must return kNoValue for a slot out of range.
                untouched = VARNOX_RETINPUT(port) == kNoValue;
                break;
            case 17:
                name = "VARNOX_RETINPUTDATA";
                untouched = VARNOX_RETINPUTDATA(port) == kNoValue;
                break;
            case 18:
                name = "VARNOX_RETOUTPUT";
                untouched = VARNOX_RETOUTPUT(port) == kNoValue;
                break;
            case 19:
                name = "VARNOX_ERRORMESSAGE";
                message = VARNOX_ERRORMESSAGE(port);
                break;
            default:
                name = "VARNOX_IO_ERRORMESSAGE";
                message = VARNOX_IO_ERRORMESSAGE(port);
                break;
        }
        // Each case must show the out-of-range result through whichever channel its function has.
        if (result != VARNOX_PORTNUMBER_OUT_OF_RANGE || !untouched || message == nullptr ||
            std::strcmp(message, "PortNumber out of range") != 0) {
            Fail(kTarget, "%s with PortNumber %u did not report the slot out of range", name, port);
        }
        // Every guarded output is checked, even those the chosen function was not given.
        if (!state.CanariesIntact() || !state.Untouched() || !number.CanariesIntact() ||
            !number.Untouched() || !text.CanariesIntact() || !text.Untouched()) {
            Fail(kTarget, "%s with PortNumber %u changed the caller's variable", name, port);
        }
        // No byte may be written to the open slot's line and none consumed.
        if (fake_.Written().size() != before.written || Remaining() != before.remaining) {
            Fail(kTarget, "%s with PortNumber %u touched the open port", name, port);
        }
        // Unlike CheckCall, slot_ is included: an out-of-range call changes no stored code at all.
        for (std::uint16_t slot = 0; slot < device::kSlotCount; ++slot) {
            if (VARNOX_STATE(slot) != before.states[slot]) {
                Fail(kTarget, "%s with PortNumber %u changed VARNOX_STATE of slot %u", name, port,
                     slot);
            }
        }
    }

    void Step(unsigned index, Call call) {
        switch (call) {
            case Call::kGetInput: ValueQuery(kGetInput, VARNOX_GETINPUT); break;
            case Call::kGetOutput: ValueQuery(kGetOutput, VARNOX_GETOUTPUT); break;
            case Call::kFirmwareVersion: ValueQuery(kFirmwareVersion, VARNOX_FW_VER); break;
            case Call::kProductNumber: ValueQuery(kProductNumber, VARNOX_PROD_NO); break;
            case Call::kFirmwareDate: TextQuery<13>(kFirmwareDate, VARNOX_FW_DATE); break;
            case Call::kProductId: TextQuery<257>(kProductId, VARNOX_PROD_ID); break;
            case Call::kCheckInput: CheckInput("VARNOX_CHECKINPUT"); break;
            case Call::kCheckInputAgain: CheckInput("VARNOX_CHECKINPUT"); break;
            case Call::kSetOutput: SetOutput(index); break;
            case Call::kAutoInput: {
                const Snapshot before = Take();
                Expectation e;
                e.known = clean_;
                e.command = "I\r";
                CheckCall("VARNOX_AUTOINPUT", VARNOX_AUTOINPUT(slot_), kSendCodes, e, before);
                break;
            }
            case Call::kRetInput: {
                const Snapshot before = Take();
                const Expectation e = PredictQuery(kGetInput);
                ReturnedValue("VARNOX_RETINPUT", VARNOX_RETINPUT, e, before, false);
                break;
            }
            case Call::kRetOutput: {
                const Snapshot before = Take();
                const Expectation e = PredictQuery(kGetOutput);
                ReturnedValue("VARNOX_RETOUTPUT", VARNOX_RETOUTPUT, e, before, false);
                break;
            }
            case Call::kRetInputData: {
                const Snapshot before = Take();
                const Expectation e = PredictCheckInput();
                ReturnedValue("VARNOX_RETINPUTDATA", VARNOX_RETINPUTDATA, e, before, true);
                break;
            }
            case Call::kPurge: {
                const Snapshot before = Take();
                Expectation e;
                e.known = clean_;
                // The model is cleared before the call, since a purge discards everything the
                // module sent. On a clean line the library must then have nothing left unread, and
                // the empty command means it must send nothing.
                stream_.Purge();
                CheckCall("VARNOX_PURGE", VARNOX_PURGE(slot_), kPurgeCodes, e, before);
                break;
            }
            case Call::kOutOfRange: OutOfRange(index); break;
            case Call::kMessages: Messages(); break;
        }
    }

    // The raw first byte, kept because SetOutput mixes it into its states.
    const std::uint8_t config_;
    const std::uint16_t slot_;
    const bool clean_;
    // Points into the fuzzer's input and is not owned, so it is valid only during one
    // LLVMFuzzerTestOneInput call.
    const std::uint8_t* const streamBytes_;
    const std::size_t streamSize_;
    StreamModel stream_;
    Call calls_[kCallsPerRound] = {};
    // Must be declared before scoped_, which is given it in the constructor and is therefore
    // destroyed first.
    test::FakeSerialLayer fake_;
    test::ScopedLayer scoped_;
};

}  // namespace
}  // namespace varnox::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Too short to hold the header, so there is nothing to run.
    if (size < varnox::fuzz::kHeaderSize) return 0;
    // The constructor and destructor reset the library, so each input starts from the state after
    // load.
    varnox::fuzz::Session session(data, size);
    session.Run();
    return 0;
}
