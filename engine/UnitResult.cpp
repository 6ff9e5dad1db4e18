#include "engine/UnitResult.h"

#include "engine/WordTable.h"

namespace {

constexpr WordTable<UnitOutcome, 5> kOutcomes({{
    {UnitOutcome::Ok, "ok"},
    {UnitOutcome::Failed, "failed"},
    {UnitOutcome::Skipped, "skipped"},
    {UnitOutcome::WouldUpdate, "would-update"},
    {UnitOutcome::NotStarted, "not-started"},
}});

constexpr WordTable<FailureStage, 6> kStages({{
    {FailureStage::Connect, "connect"},
    {FailureStage::Details, "details"},
    {FailureStage::DownloadRequest, "download-request"},
    {FailureStage::Stream, "stream"},
    {FailureStage::FinalAnswer, "final-answer"},
    {FailureStage::Verify, "verify"},
}});

}  // namespace

std::string_view OutcomeWord(UnitOutcome outcome) {
    return kOutcomes.Word(outcome);
}

std::optional<UnitOutcome> OutcomeOfWord(std::string_view word) {
    return kOutcomes.Find(word);
}

std::string_view StageWord(FailureStage stage) {
    return kStages.Word(stage);
}

std::optional<FailureStage> StageOfWord(std::string_view word) {
    return kStages.Find(word);
}
