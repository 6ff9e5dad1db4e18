// The layout is given in pixels at 96 pixels per inch and scales in proportion: this program runs with
// QT_SCALE_FACTOR=2, a screen of twice the density, where every place and size doubles in device pixels.

#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QMenuBar>
#include <QTimer>

#include <gtest/gtest.h>

#include "app/ActivityLight.h"
#include "tests/support/FormFixture.h"
#include "tests/support/Wait.h"

using testsupport::WaitUntil;

namespace {

class MainWindowScaling : public testsupport::FormFixture {
protected:
    void SetUp() override {
        ASSERT_EQ(qgetenv("QT_SCALE_FACTOR"), QByteArray("2"))
            << "run by ctest, which sets QT_SCALE_FACTOR=2";
        FormFixture::SetUp();
        form->show();
        ASSERT_TRUE(WaitUntil([&] { return form->isVisible(); }));
    }

    // The smallest rectangle holding every pixel that differs from the corner's colour.
    static QRect Ink(const QImage& image) {
        const QColor background = image.pixelColor(0, 0);
        QRect ink;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (image.pixelColor(x, y) != background) ink |= QRect(x, y, 1, 1);
        return ink;
    }
};

TEST_F(MainWindowScaling, TheClientAreaAndTheLightsDoubleInDevicePixels) {
    EXPECT_EQ(form->devicePixelRatio(), 2.0);
    QWidget* client = form->centralWidget();
    EXPECT_EQ(client->size(), QSize(277, 215)) << "the layout itself stays in device-independent pixels";

    form->TimerLED->stop();
    form->TxPanel->SetLit(true);
    form->RxPanel->SetLit(true);
    const QImage image = client->grab().toImage();
    ASSERT_EQ(image.size(), QSize(554, 430));
    image.save(QStringLiteral(RENDER_DIR "/MainWindow-client@2x.png"));

    struct Light {
        QColor colour;
        int top;  // in device pixels
    };
    for (const auto& [colour, top] : {Light{QColor(255, 0, 0), 398}, Light{QColor(0, 255, 0), 414}}) {
        QImage light = image.copy(0, top - 2, 20, 14);
        // On a background of its own, the lit square is 10 x 10 device pixels at twice its place.
        for (int y = 0; y < light.height(); ++y)
            for (int x = 0; x < light.width(); ++x)
                if (light.pixelColor(x, y) != colour) light.setPixelColor(x, y, Qt::black);
        light.setPixelColor(0, 0, Qt::black);
        EXPECT_EQ(Ink(light), QRect(4, 2, 10, 10)) << colour.name().toStdString();
    }
}

TEST_F(MainWindowScaling, TextScalesWithTheLayout) {
    form->ProductLabel->setText(QStringLiteral("VX-200"));
    const QImage label = form->ProductLabel->grab().toImage();
    EXPECT_EQ(label.size(), QSize(274, 26));
    const int advance = QFontMetrics(form->ProductLabel->font()).horizontalAdvance(QStringLiteral("VX-200"));
    EXPECT_NEAR(Ink(label).width(), 2 * advance, 4) << "the 11-pixel face is drawn 22 device pixels high";
    EXPECT_GE(Ink(label).height(), 14);
}

}  // namespace
