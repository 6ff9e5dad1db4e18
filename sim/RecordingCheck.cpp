#include "sim/RecordingCheck.h"

#include <QFile>

#include "sim/RecordingReader.h"

namespace sim {

namespace {

using Kind = ReplayStep::Kind;

std::string Number(std::uint64_t n) {
    return std::to_string(n);
}

}  // namespace

std::string RecordingCheck::Take(const ReplayStep& step) {
    if (state_ == State::Start) {
        if (step.kind != Kind::Header)
            return "the recording's first line must be its header, {\"event\":\"recording\",...}";
        state_ = State::Idle;
        last_ = step.at;
        return {};
    }
    if (step.at < last_)
        return "the time goes back, from " + std::to_string(last_) + " to " + std::to_string(step.at);
    last_ = step.at;
    ++steps_;
    const auto inConnection = [&](const char* what) -> std::string {
        if (state_ == State::Connected) return {};
        return std::string(what) +
               (state_ == State::Attempt ? " before the connection was made" : " with no connection open");
    };
    switch (step.kind) {
        case Kind::Header:
            return "a second header";
        case Kind::Discovery:
            if (state_ != State::Idle)
                return "a discovery answer while a connection is open (since line " +
                       std::to_string(opened_) + ")";
            return {};
        case Kind::Open:
            if (state_ != State::Idle)
                return "a connection opened while another is open (since line " + std::to_string(opened_) +
                       ")";
            state_ = State::Attempt;
            opened_ = step.number;
            stream_ = streamEnded_ = streamed_ = false;
            return {};
        case Kind::Connected:
            if (state_ != State::Attempt)
                return state_ == State::Connected ? "a connection made twice"
                                                  : "a connection made with no attempt";
            state_ = State::Connected;
            return {};
        case Kind::Send:
            return inConnection("a command sent");
        case Kind::Receive:
            if (auto wrong = inConnection("bytes received"); !wrong.empty()) return wrong;
            if (step.intake) {
                if (!stream_ || streamEnded_) return "an intake given outside a stream";
                if (*step.intake < intake_ || *step.intake > streamBytes_)
                    return "an intake of " + Number(*step.intake) + " bytes, outside " + Number(intake_) +
                           " to " + Number(streamBytes_);
                intake_ = *step.intake;
            }
            return {};
        case Kind::StreamStart:
            if (auto wrong = inConnection("a stream started"); !wrong.empty()) return wrong;
            if (streamed_) return "a second stream on one connection";
            if (step.lines > step.count) return "a stream of more lines than bytes";
            stream_ = streamed_ = true;
            streamBytes_ = step.count;
            streamLines_ = step.lines;
            intake_ = 0;
            return {};
        case Kind::Intake:
            if (auto wrong = inConnection("an intake"); !wrong.empty()) return wrong;
            if (!stream_ || streamEnded_) return "an intake outside a stream";
            if (step.count < intake_ || step.count > streamBytes_)
                return "an intake of " + Number(step.count) + " bytes, outside " + Number(intake_) + " to " +
                       Number(streamBytes_);
            intake_ = step.count;
            return {};
        case Kind::Stream:
            if (auto wrong = inConnection("a stream's end"); !wrong.empty()) return wrong;
            if (!stream_ || streamEnded_) return "a stream's end with no stream";
            if (step.count < intake_ || step.count > streamBytes_ || step.lines > streamLines_ ||
                step.lines > step.count)
                return "the unit took " + Number(step.lines) + " lines, " + Number(step.count) +
                       " bytes of a stream of " + Number(streamLines_) + " lines, " + Number(streamBytes_) +
                       " bytes whose intake reached " + Number(intake_);
            streamEnded_ = true;
            return {};
        case Kind::End:
            if (state_ == State::Idle) return "a connection ended that was not open";
            if (stream_ && !streamEnded_)
                return "a connection ended in the middle of its stream, with no \"stream\"";
            state_ = State::Idle;
            return {};
    }
    return {};
}

std::string RecordingCheck::End() const {
    if (state_ == State::Start) return "empty: not a recording";
    if (state_ != State::Idle)
        return "the recording stops in the middle of the connection opened on line " +
               std::to_string(opened_) + ": the run that made it was cut off, or the file was";
    if (steps_ == 0) return "a header and nothing after it: no step to play";
    return {};
}

std::optional<RecordingSummary> CheckRecording(QIODevice& device, const std::string& name,
                                               std::string& error) {
    RecordingReader reader(device, name);
    RecordingCheck check;
    RecordingSummary summary;
    while (const auto step = reader.Next(error)) {
        if (std::string wrong = check.Take(*step); !wrong.empty()) {
            error = reader.Where(wrong);
            return std::nullopt;
        }
        if (step->kind == Kind::Header) {
            summary.header = step->header;
            continue;
        }
        ++summary.steps;
        if (step->kind == Kind::Discovery && !summary.firstQuery) summary.firstQuery = step->query;
    }
    if (!error.empty()) return std::nullopt;
    if (std::string wrong = check.End(); !wrong.empty()) {
        error = name + ":" + std::to_string(std::max(reader.Line(), 1)) + ": " + wrong;
        return std::nullopt;
    }
    return summary;
}

std::optional<std::vector<ReplayStep>> ReadRecording(const std::string& path, std::string& error) {
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly)) {
        error = path + ": " + file.errorString().toStdString();
        return std::nullopt;
    }
    if (!CheckRecording(file, path, error)) return std::nullopt;
    file.seek(0);
    RecordingReader reader(file, path);
    std::vector<ReplayStep> steps;
    while (auto step = reader.Next(error)) steps.push_back(std::move(*step));
    if (!error.empty()) return std::nullopt;
    return steps;
}

}  // namespace sim
