// The platform's serial layer with one difference: a waiting read of a
// single byte, the reply letter every answer starts with, goes on waiting up
// to kLateReplyMs instead of giving up after the library's 200 ms.
//
// A real module answers within a few milliseconds. The simulated one needs
// its thread, and the kernel worker that moves bytes through the
// pseudo-terminal, to get a CPU; on a loaded machine either can wait on a run
// queue for longer than 200 ms, and the reply then misses the library's
// time-out although nothing is wrong. Tests whose subject is not that
// time-out install this layer. Everything after the reply letter, and every
// other call, is the platform's own, timed as the library sets it.
#ifndef VARNOX_TESTS_SIMULATOR_PATIENTLAYER_H
#define VARNOX_TESTS_SIMULATOR_PATIENTLAYER_H

#include <chrono>
#include <map>

#include "serial/SerialLayer.h"

namespace varnox::test {

class PatientLayer : public serial::SerialLayer {
public:
    // Far beyond any scheduling delay, yet short enough that a module that
    // really stays silent fails a test quickly.
    static constexpr std::chrono::milliseconds kLateReplyMs{3000};

    // Off: reads are the platform's alone, for a test of the time-out itself.
    void SetPatient(bool patient) { patient_ = patient; }

    serial::HandleType Open(const char* name) override { return platform_.Open(name); }
    bool GetState(serial::HandleType h, serial::LineSettings& settings) override {
        return platform_.GetState(h, settings);
    }
    bool SetState(serial::HandleType h, const serial::LineSettings& settings) override {
        return platform_.SetState(h, settings);
    }
    bool SetTimeouts(serial::HandleType h, const serial::Timeouts& timeouts) override {
        if (!platform_.SetTimeouts(h, timeouts)) return false;
        waiting_[h] = !(timeouts.readInterval == serial::Timeouts::kNoWait &&
                        timeouts.readTotalMultiplier == 0 && timeouts.readTotalConstant == 0);
        return true;
    }
    bool Purge(serial::HandleType h) override { return platform_.Purge(h); }
    bool EscapeFunction(serial::HandleType h, serial::Escape what) override {
        return platform_.EscapeFunction(h, what);
    }
    bool ModemStatus(serial::HandleType h, std::uint32_t& bits) override {
        return platform_.ModemStatus(h, bits);
    }
    bool Read(serial::HandleType h, void* buffer, std::uint32_t wanted,
              std::uint32_t& got) override {
        const auto start = std::chrono::steady_clock::now();
        for (;;) {
            if (!platform_.Read(h, buffer, wanted, got)) return false;
            const auto found = waiting_.find(h);
            const bool waitingRead = found != waiting_.end() && found->second;
            if (got > 0 || wanted != 1 || !waitingRead || !patient_ ||
                std::chrono::steady_clock::now() - start >= kLateReplyMs) {
                return true;
            }
        }
    }
    bool Write(serial::HandleType h, const void* data, std::uint32_t count,
               std::uint32_t& written) override {
        return platform_.Write(h, data, count, written);
    }
    bool Close(serial::HandleType h) override {
        waiting_.erase(h);
        return platform_.Close(h);
    }

private:
    serial::SerialLayer& platform_ = serial::PlatformLayer();
    bool patient_ = true;
    std::map<serial::HandleType, bool> waiting_;  // the read time-outs in force are waiting ones
};

}  // namespace varnox::test

#endif
