#pragma once
// Fonts for the window's tests on the offscreen platform, which finds them where the system keeps them
// only where the system has a font service (fontconfig on Linux); elsewhere it reads one folder.

namespace testsupport {

// Before the QApplication: points the offscreen platform at the folder of the window's faces, unless
// QT_QPA_FONTDIR names one already.
void FindWindowFonts();

}  // namespace testsupport
