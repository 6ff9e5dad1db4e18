#include "tests/support/WindowFonts.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

// The offscreen platform on Windows reads the fonts of one folder (QT_QPA_FONTDIR, else one beside Qt's
// libraries). Arial's folder is the system's; under Wine, whose own folder holds no Arial, the folder of
// Linux's stand-in for it, Liberation Sans, seen through Wine's drive Z:.
void testsupport::FindWindowFonts() {
    if (qEnvironmentVariableIsSet("QT_QPA_FONTDIR")) return;
    const QString system = QDir(qEnvironmentVariable("WINDIR")).filePath(QStringLiteral("Fonts"));
    const QString wine = QStringLiteral("Z:/usr/share/fonts/truetype/liberation");
    for (const QString& folder : {system, wine}) {
        const bool arial = QFile::exists(folder + QStringLiteral("/arial.ttf"));
        const bool liberation = QFile::exists(folder + QStringLiteral("/LiberationSans-Regular.ttf"));
        if (!arial && !liberation) continue;
        qputenv("QT_QPA_FONTDIR", QDir::toNativeSeparators(folder).toUtf8());
        return;
    }
}
