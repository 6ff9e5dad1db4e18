#include "platform/CodePage.h"

// Qt reads and writes the local 8-bit text of a Linux system as UTF-8, whatever the locale says, and so do
// the desktops and terminals a technician meets.
const CodePage& SystemCodePage() {
    return Utf8CodePage();
}
