// Checking any bytes as a unit's recording, as varnel-sim --replay does before it plays. Whatever the
// bytes, the check ends without a crash; a recording it accepts reads again, step by step, as the play
// reads it: the same steps, each with a time no earlier than the one before, each one that can be told.

#include <QBuffer>
#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sim/RecordingCheck.h"
#include "sim/RecordingReader.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    QBuffer device(&bytes);
    device.open(QIODevice::ReadOnly);
    std::string error;
    const auto summary = sim::CheckRecording(device, "fuzz", error);
    Check(summary.has_value() == error.empty());
    if (!summary) {
        Check(error.starts_with("fuzz:"));
        return 0;
    }
    Check(summary->header != nullptr && summary->steps > 0);

    device.seek(0);
    sim::RecordingReader reader(device, "fuzz");
    sim::RecordingCheck order;
    std::uint64_t steps = 0;
    std::int64_t last = 0;
    while (const auto step = reader.Next(error)) {
        Check(order.Take(*step).empty());
        Check(step->at >= last && step->at <= sim::RecordingReader::kLatest);
        last = step->at;
        Check(!step->Describe().empty());
        if (step->kind != sim::ReplayStep::Kind::Header) ++steps;
    }
    Check(error.empty() && order.End().empty() && steps == summary->steps);
    return 0;
}
