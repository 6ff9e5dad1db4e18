#pragma once
// What the desktop's own parts do, where the window chooses between them and Qt's own.

// Whether the system's open-file dialog lets through the typed name of a file that does not exist, as the
// window's dialog must (the load then says it cannot open it): Windows' does, GTK's refuses it.
bool NativeOpenDialogTakesAnyName();

// Whether fully hinted text may lose a face's one-pixel stems at small sizes: Windows' GDI under Wine
// draws Liberation Sans' "I" and "l" at 11 pixels as nothing ("IP Address:" reads "P Address:"). A
// stand-in face is then drawn with vertical hinting alone, which keeps them.
bool FullHintingLosesThinStems();
