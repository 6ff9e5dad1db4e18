/*
 * Maps an outcome to its fixed output word; Failed leaves the switch and shares the return after
 * it.
 */
#include "cli/UnitResult.h"

const char* OutcomeWord(UnitOutcome outcome) {
    switch (outcome) {
        case UnitOutcome::Ok:
            return "ok";
        case UnitOutcome::Skipped:
            return "skipped";
        case UnitOutcome::WouldUpdate:
            return "would-update";
        case UnitOutcome::Failed:
            break;
    }
    return "failed";
}
