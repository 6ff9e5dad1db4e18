#include "tests/support/WindowFonts.h"

// fontconfig finds the system's fonts for the offscreen platform.
void testsupport::FindWindowFonts() {}
