#include "platform/DesktopTraits.h"

bool NativeOpenDialogTakesAnyName() {
    return true;
}

bool FullHintingLosesThinStems() {
    // Only a face the system lacks is stood in for, as under Wine, where GDI's full hinting loses the stems.
    return true;
}
