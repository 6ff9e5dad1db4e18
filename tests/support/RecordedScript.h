#pragma once
// A recording made by `varnel --record` as a ScriptedUnit's script, so that a unit met in the field
// becomes a row of a session's table with no socket: the recorded command lines are expected, the recorded
// chunks replied one read each, and a stream's intake becomes the unit's acknowledgements at the recorded
// points of the stream. Lock-step: no recorded moment is waited for. Needs varnel_sim.

#include <stdexcept>
#include <string>
#include <vector>

#include "sim/RecordingCheck.h"
#include "tests/support/ScriptedUnit.h"

namespace testsupport {

// The script of the recording's first connection. Throws std::runtime_error when it cannot be read.
inline std::vector<ScriptedUnit::Step> ScriptFromRecording(const std::string& path) {
    using Kind = sim::ReplayStep::Kind;
    std::string error;
    const auto recording = sim::ReadRecording(path, error);
    if (!recording) throw std::runtime_error(error);
    std::vector<ScriptedUnit::Step> script;
    std::uint64_t sent = 0;        // bytes the session has sent by this point
    std::uint64_t streamBase = 0;  // ...before the stream
    std::uint64_t acknowledged = 0;
    const auto takeTo = [&](std::uint64_t intake) {
        script.push_back(ScriptedUnit::Await(streamBase + intake));
        if (intake > acknowledged) script.push_back(ScriptedUnit::Acknowledge(intake - acknowledged));
        acknowledged = std::max(acknowledged, intake);
    };
    const auto& steps = *recording;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const sim::ReplayStep& step = steps[i];
        switch (step.kind) {
            case Kind::Open:
                if (i + 1 < steps.size() && steps[i + 1].kind == Kind::End) {
                    script.push_back(ScriptedUnit::Refuse(steps[i + 1].bytes));
                    return script;
                }
                break;
            case Kind::Connected:
                script.push_back(ScriptedUnit::Accept());
                break;
            case Kind::Send:
                script.push_back(ScriptedUnit::Expect(step.bytes + "\r\n"));
                sent += step.bytes.size() + 2;
                break;
            case Kind::Receive:
                if (step.intake) takeTo(*step.intake);
                script.push_back(ScriptedUnit::Reply(step.bytes));
                break;
            case Kind::StreamStart:
                streamBase = sent;
                acknowledged = 0;
                script.push_back(ScriptedUnit::HoldAcks());
                break;
            case Kind::Intake:
                takeTo(step.count);
                break;
            case Kind::End:
                if (!step.byHost) script.push_back(ScriptedUnit::CloseByUnit(step.bytes, step.reset));
                return script;
            case Kind::Header:
            case Kind::Discovery:
            case Kind::Stream:
                break;
        }
    }
    return script;
}

// How the recording's last connection ended: "unit reset", "host close" ...; "no end" when it did not.
inline std::string RecordedEnd(const std::string& path) {
    std::string error;
    const auto recording = sim::ReadRecording(path, error);
    if (!recording) return error;
    std::string end = "no end";
    for (const sim::ReplayStep& step : *recording)
        if (step.kind == sim::ReplayStep::Kind::End)
            end = std::string(step.byHost ? "host" : "unit") + (step.reset ? " reset" : " close");
    return end;
}

}  // namespace testsupport
