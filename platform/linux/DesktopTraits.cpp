#include "platform/DesktopTraits.h"

bool NativeOpenDialogTakesAnyName() {
    return false;
}

bool FullHintingLosesThinStems() {
    return false;
}
