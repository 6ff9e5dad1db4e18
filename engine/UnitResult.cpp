/*
 * Turns a unit's outcome and failure stage into the fixed words the outputs print, each a string
 * literal that the caller needn't free.
 */
#include "engine/UnitResult.h"

const char* OutcomeWord(UnitOutcome outcome) {
    switch (outcome) {
        case UnitOutcome::Ok:
            return "ok";
        case UnitOutcome::Skipped:
            return "skipped";
        case UnitOutcome::WouldUpdate:
            return "would-update";
        case UnitOutcome::NotStarted:
            return "not-started";
        case UnitOutcome::Failed:
            // Breaks out to the shared return, so a value outside the enum also reads "failed".
            break;
    }
    return "failed";
}

const char* StageWord(FailureStage stage) {
    switch (stage) {
        case FailureStage::Connect:
            return "connect";
        case FailureStage::Details:
            return "details";
        case FailureStage::DownloadRequest:
            return "download-request";
        case FailureStage::Stream:
            return "stream";
        case FailureStage::FinalAnswer:
            return "final-answer";
        case FailureStage::Verify:
            return "verify";
        case FailureStage::None:
            // None, like a value outside the enum, gives an empty word, not a null pointer.
            break;
    }
    return "";
}
