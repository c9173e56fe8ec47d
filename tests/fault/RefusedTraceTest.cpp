// A trace file on a device that refuses every write (/dev/full) must not
// change anything the application sees: the same scripted session, with
// good replies, faulty ones and a vanishing module, gives exactly the same
// results, states, texts and values traced and untraced.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device/VARNOX.h"
#include "simulator/DeviceDirectory.h"
#include "simulator/SimulatorCore.h"
#include "tests/fault/FaultSupport.h"
#include "tests/simulator/PatientLayer.h"
#include "tests/support/FakeSerialLayer.h"

namespace varnox::test {
namespace {

// Every call in the script goes to library slot kSlot, and RunScript's device directory maps port
// kCom to the simulator's line, so VARNOX_OPEN(kCom, kSlot) reaches the simulator.
constexpr std::uint16_t kSlot = 4;
constexpr unsigned kCom = 2;
using sim::FaultMode;

// Everything the application can see after one step.
struct Seen {
    // The step's return code; for Value steps it is the slot's VARNOX_STATE, because those calls
    // return only the value.
    std::int32_t result = 0;
    std::int32_t state = 0;
    std::int32_t ioState = 0;
    std::string message;
    std::string ioMessage;
    // The output parameter as text, so numbers, texts and untouched presets compare alike; empty
    // for calls without one.
    std::string value;

    // Every field counts, so a single differing error message makes the traced and untraced runs
    // unequal.
    bool operator==(const Seen& other) const {
        return result == other.result && state == other.state && ioState == other.ioState &&
               message == other.message && ioMessage == other.ioMessage && value == other.value;
    }
};

// Lets gtest print both sides when the EXPECT_EQ in the test finds a step that differs.
std::ostream& operator<<(std::ostream& out, const Seen& seen) {
    return out << "{result " << seen.result << ", state " << seen.state << ", io " << seen.ioState
               << " '" << seen.message << "' '" << seen.ioMessage << "', value '" << seen.value
               << "'}";
}

// Reads state and both messages right after the call, before any later call can change them; the
// braces fill the fields in declaration order.
Seen Look(std::int32_t result, const std::string& value = "") {
    return Seen{result,
                VARNOX_STATE(kSlot),
                VARNOX_IO_STATE(kSlot),
                VARNOX_ERRORMESSAGE(kSlot),
                VARNOX_IO_ERRORMESSAGE(kSlot),
                value};
}

// The preset 0xBEEF shows as "48879" if the call leaves the output alone, which is then compared
// like any real value.
Seen State(std::int32_t (*call)(std::uint16_t*, std::uint16_t)) {
    std::uint16_t state = 0xBEEF;
    const std::int32_t result = call(&state, kSlot);
    return Look(result, std::to_string(state));
}

// The buffer is preset to "untouched" and read up to its first NUL, so an unwritten buffer and an
// empty answer differ.
Seen Text(std::int32_t (*call)(char*, std::uint16_t)) {
    char text[300] = "untouched";
    const std::int32_t result = call(text, kSlot);
    return Look(result, text);
}

Seen Number() {
    // A preset of 0xDEADBEEF appears as "3735928559" when the call writes no number.
    std::uint32_t number = 0xDEADBEEF;
    const std::int32_t result = VARNOX_PROD_NO(&number, kSlot);
    return Look(result, std::to_string(number));
}

// The call has no result code of its own, so the slot's VARNOX_STATE is recorded as the result.
Seen Value(std::uint16_t (*call)(std::uint16_t)) {
    const std::uint16_t value = call(kSlot);
    return Look(VARNOX_STATE(kSlot), std::to_string(value));
}

// A query whose reply (or faulty bytes) is sent in full before the step
// ends, so that what comes after does not depend on timing.
Seen Answered(sim::SimulatorCore& core, const std::function<Seen()>& query) {
    // Waits for at least one more frame than the simulator had seen before the query, so the whole
    // reply or faulty answer has gone out before the next step begins.
    const std::uint64_t frames = core.Status().framesReceived;
    const Seen seen = query();
    EXPECT_TRUE(core.WaitForFrames(frames + 1, kPatience));
    return seen;
}

// One named step of the session; `run` gets the simulator so a step can set faults or wait on its
// status.
struct Step {
    const char* name;
    std::function<Seen(sim::SimulatorCore&)> run;
};

// Built once, so both runs and the name lookups in the test walk the same steps in the same order.
const std::vector<Step>& Script() {
    static const std::vector<Step> steps = {
        // Enough trace entries to fill the stream's buffer: every later
        // entry meets a stream whose writes have already failed.
        {"CLOSE unopened, 100 times",
         [](sim::SimulatorCore&) {
             std::int32_t result = 0;
             // Only the last result is kept; the loop exists to produce many trace entries.
             for (int i = 0; i < 100; ++i) result = VARNOX_CLOSE(kSlot);
             return Look(result);
         }},
        {"OPEN", [](sim::SimulatorCore&) { return Look(VARNOX_OPEN(kCom, kSlot)); }},
        {"PURGE", [](sim::SimulatorCore&) { return Look(VARNOX_PURGE(kSlot)); }},
        {"GETINPUT", [](sim::SimulatorCore&) { return State(VARNOX_GETINPUT); }},
        {"SETOUTPUT 19", [](sim::SimulatorCore&) { return Look(VARNOX_SETOUTPUT(19, kSlot)); }},
        {"GETOUTPUT", [](sim::SimulatorCore&) { return State(VARNOX_GETOUTPUT); }},
        {"FW_VER", [](sim::SimulatorCore&) { return State(VARNOX_FW_VER); }},
        {"FW_DATE", [](sim::SimulatorCore&) { return Text(VARNOX_FW_DATE); }},
        {"PROD_ID", [](sim::SimulatorCore&) { return Text(VARNOX_PROD_ID); }},
        {"PROD_NO", [](sim::SimulatorCore&) { return Number(); }},
        {"RETINPUT", [](sim::SimulatorCore&) { return Value(VARNOX_RETINPUT); }},
        {"RETOUTPUT", [](sim::SimulatorCore&) { return Value(VARNOX_RETOUTPUT); }},
        {"SETOUTPUT 32", [](sim::SimulatorCore&) { return Look(VARNOX_SETOUTPUT(32, kSlot)); }},
        {"CHECKINPUT nothing", [](sim::SimulatorCore&) { return State(VARNOX_CHECKINPUT); }},
        {"AUTOINPUT and a report",
         [](sim::SimulatorCore& core) {
             const Seen on = Look(VARNOX_AUTOINPUT(kSlot));
             // Inputs change only after the simulator has seen auto-input switched on, so the
             // change is reported rather than missed.
             EXPECT_TRUE(
                 core.WaitUntil([](const sim::CoreStatus& s) { return s.autoInput; }, kPatience));
             core.SetInputs(28);
             EXPECT_TRUE(core.WaitUntil([](const sim::CoreStatus& s) { return s.reports >= 1; },
                                        kPatience));
             std::uint16_t state = 0xBEEF;
             std::int32_t result = VARNOX_NO_DATA;
             const auto start = Clock::now();
             // Polls until the report arrives or patience runs out; the timed-out case leaves
             // VARNOX_NO_DATA as the result in both runs.
             while ((result = VARNOX_CHECKINPUT(&state, kSlot)) == VARNOX_NO_DATA &&
                    MsSince(start) < kPatienceMs) {
                 std::this_thread::yield();
             }
             Seen report = Look(result, std::to_string(state));
             // Joins the AUTOINPUT message and the report's message so a difference in either
             // shows in the comparison.
             report.message = on.message + " / " + report.message;
             return report;
         }},
        {"RETINPUTDATA nothing", [](sim::SimulatorCore&) { return Value(VARNOX_RETINPUTDATA); }},
        {"GETINPUT wrong letter",
         [](sim::SimulatorCore& core) {
             core.SetFault(FaultMode::kWrongLetter);
             return Answered(core, [] { return State(VARNOX_GETINPUT); });
         }},
        {"FW_VER garbage",
         [](sim::SimulatorCore& core) {
             core.SetFault(FaultMode::kGarbage);
             return Answered(core, [] { return State(VARNOX_FW_VER); });
         }},
        {"PROD_NO short reply",
         [](sim::SimulatorCore& core) {
             core.SetFault(FaultMode::kShortReply);
             return Answered(core, Number);
         }},
        {"GETOUTPUT silence",
         [](sim::SimulatorCore& core) {
             core.SetFault(FaultMode::kSilence);
             return Answered(core, [] { return State(VARNOX_GETOUTPUT); });
         }},
        {"GETINPUT extra bytes",
         [](sim::SimulatorCore& core) {
             core.SetFault(FaultMode::kExtraBytes);
             return Answered(core, [] { return State(VARNOX_GETINPUT); });
         }},
        {"GETOUTPUT after extra bytes",
         [](sim::SimulatorCore& core) {
             // Faults are off again, yet the expected VARNOX_ERROR_WRONG_COMMAND below shows this
             // query still meets the extra bytes left from the previous reply.
             core.SetFault(FaultMode::kNone);
             return Answered(core, [] { return State(VARNOX_GETOUTPUT); });
         }},
        {"PURGE the reply left over",
         [](sim::SimulatorCore&) { return Look(VARNOX_PURGE(kSlot)); }},
        {"GETOUTPUT clean", [](sim::SimulatorCore&) { return State(VARNOX_GETOUTPUT); }},
        {"GETINPUT hang-up",
         [](sim::SimulatorCore& core) {
             core.SetFault(FaultMode::kCloseLine);
             const Seen seen = State(VARNOX_GETINPUT);
             // Waits until the simulator has closed its line, so the steps after this one meet a
             // module that is gone.
             EXPECT_TRUE(
                 core.WaitUntil([](const sim::CoreStatus& s) { return !s.lineOpen; }, kPatience));
             return seen;
         }},
        {"FW_DATE vanished", [](sim::SimulatorCore&) { return Text(VARNOX_FW_DATE); }},
        {"CHECKINPUT vanished", [](sim::SimulatorCore&) { return State(VARNOX_CHECKINPUT); }},
        {"PURGE vanished", [](sim::SimulatorCore&) { return Look(VARNOX_PURGE(kSlot)); }},
        {"CLOSE", [](sim::SimulatorCore&) { return Look(VARNOX_CLOSE(kSlot)); }},
        {"CLOSE again", [](sim::SimulatorCore&) { return Look(VARNOX_CLOSE(kSlot)); }},
        {"GETINPUT closed", [](sim::SimulatorCore&) { return State(VARNOX_GETINPUT); }},
    };
    return steps;
}

// Runs the script against a fresh module; with `tracePath`, traced there.
// Replies may begin late (PatientLayer): a reply that missed the time-out on
// a busy machine would make the two runs differ for no fault of the trace.
std::vector<Seen> RunScript(const char* tracePath) {
    // Installed for the whole run, so every library call in the script goes through the patient
    // layer.
    PatientLayer layer;
    const ScopedLayer patient(layer);
    // Clears library state before the run; the call at the end clears it again so the next run
    // starts the same way.
    ResetLibrary();
    sim::CoreOptions options;
    options.inputs = 11;
    options.seed = 77;  // the same garbage both times
    sim::SimulatorCore core(options);
    core.Start();
    // Port kCom points at this run's simulator only while `ports` and `deviceDir` live.
    const sim::DeviceDirectory ports(kCom, core.SlavePath());
    const ScopedDeviceDir deviceDir(ports.Path());
    // Only the traced run opens a trace; a failure to open it is reported but the script still
    // runs.
    if (tracePath != nullptr) {
        EXPECT_EQ(VARNOX_OPENDEBUGFILE(tracePath, kSlot), VARNOX_OK);
    }
    std::vector<Seen> seen;
    for (const Step& step : Script()) {
        SCOPED_TRACE(step.name);
        // Runs the steps strictly in order; later steps depend on the faults and the closed line
        // left by earlier ones.
        seen.push_back(step.run(core));
    }
    // Closing the trace is the one call that may tell: its entries could
    // not be written.
    EXPECT_EQ(VARNOX_CLOSEDEBUGFILE(kSlot),
              tracePath != nullptr ? VARNOX_ERROR_DEBUGFILE_CLOSE : VARNOX_OK);
    ResetLibrary();
    return seen;
}

TEST(RefusedTrace, SessionSeesTheSameWithATraceThatCannotBeWritten) {
    const std::vector<Seen> untraced = RunScript(nullptr);
    // /dev/full accepts the open but fails every write with ENOSPC.
    const std::vector<Seen> traced = RunScript("/dev/full");
    const std::vector<Step>& steps = Script();
    ASSERT_EQ(untraced.size(), steps.size());
    ASSERT_EQ(traced.size(), steps.size());
    // Compared step by step, so a failure names the first and every later step where tracing
    // changed what the application saw.
    for (std::size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(traced[i], untraced[i]) << steps[i].name;
    }
    // The script reaches the paths it is meant to: good replies, refused
    // ones, a silent module and a vanished one.
    const auto at = [&](const std::string& name) {
        for (std::size_t i = 0; i < steps.size(); ++i) {
            if (steps[i].name == name) return untraced[i];
        }
        ADD_FAILURE() << "no step " << name;
        return Seen{};
    };
    EXPECT_EQ(at("CLOSE unopened, 100 times").result, VARNOX_ERROR_CLOSE);
    // 11 is options.inputs given to the simulator in RunScript.
    EXPECT_EQ(at("GETINPUT").value, "11");
    // 19 is the state set by the "SETOUTPUT 19" step.
    EXPECT_EQ(at("GETOUTPUT").value, "19");
    // 28 is the input the AUTOINPUT step set while reports were on.
    EXPECT_EQ(at("AUTOINPUT and a report").value, "28");
    EXPECT_EQ(at("GETINPUT wrong letter").result, VARNOX_ERROR_WRONG_COMMAND);
    EXPECT_EQ(at("GETOUTPUT silence").result, VARNOX_ERROR_RECEIVE);
    EXPECT_EQ(at("GETOUTPUT after extra bytes").result, VARNOX_ERROR_WRONG_COMMAND);
    EXPECT_EQ(at("GETOUTPUT clean").value, "19");
    EXPECT_EQ(at("GETINPUT hang-up").result, VARNOX_ERROR_RECEIVE);
    // After the hang-up the module is gone, so the next query already fails while sending.
    EXPECT_EQ(at("FW_DATE vanished").result, VARNOX_ERROR_SEND);
    EXPECT_EQ(at("CLOSE").result, VARNOX_OK);
}

}  // namespace
}  // namespace varnox::test
