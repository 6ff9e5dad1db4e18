// The window as it is built: every control's place, size, font and settings, the menus, and a picture
// of the whole for a person to look at.

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QFontInfo>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QScreen>
#include <QStatusBar>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <vector>

#include "app/ActivityLight.h"
#include "app/UnitList.h"
#include "app/ValueLabel.h"
#include "tests/support/FormFixture.h"
#include "tests/support/Wait.h"

using namespace std::chrono_literals;
using testsupport::WaitUntil;

namespace {

// Lets the tables below hold plain char literals, while object names and texts are compared as
// QString. Latin-1 is enough because every literal passed here is ASCII.
QString Name(const char* name) {
    return QString::fromLatin1(name);
}

// Gives each table row its own test name, so a failure reads like
// Controls/ControlPlace.SitsInItsParentAtItsPlace/Label1. gtest wants these names unique within a
// suite and made of letters, digits and underscores, which limits what a row's name field may
// hold.
template <class Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& tested) {
    return tested.param.name;
}

class MainWindowLayout : public testsupport::FormFixture {
protected:
    // Looks a widget up by object name. findChild searches only below the form, so the form's own
    // name is tested first; the "MainForm" row of the font table depends on that. The result is
    // null when no widget has both the name and the type, so the parameterised tests assert on it
    // before use.
    template <class Widget = QWidget>
    Widget* Control(const char* name) const {
        if (form->objectName() == Name(name)) return qobject_cast<Widget*>(form.get());
        return form->findChild<Widget*>(Name(name));
    }
    // The names among a widget's children, in the order they were created.
    static std::vector<QString> NamedChildren(const QObject* parent, const std::set<QString>& names) {
        // Only direct children are visited, and those not in the set are passed over, so helper
        // objects that Qt adds do not disturb the comparison. Qt also moves a widget within
        // children() when it is raised or lowered, so the order found here is the stacking order
        // as well.
        std::vector<QString> order;
        for (const QObject* child : parent->children())
            if (names.count(child->objectName())) order.push_back(child->objectName());
        return order;
    }
};

TEST_F(MainWindowLayout, WindowIsFixedTitledPlacedAndFaceColoured) {
    form->show();
    // The checks on the menu bar's height and the client area's position need a finished layout,
    // so they wait until the window is shown.
    ASSERT_TRUE(WaitUntil([&] { return form->isVisible(); }));
    EXPECT_EQ(form->windowTitle(), QStringLiteral("Varnel Utility"));
    // Qt returns the application name when no display name has been set, so equality here means
    // that none was set.
    EXPECT_TRUE(QApplication::applicationDisplayName() == QApplication::applicationName())
        << "an explicit display name would be appended to every title";

    const Qt::WindowFlags flags = form->windowFlags();
    EXPECT_TRUE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_TRUE(flags & Qt::WindowSystemMenuHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowContextHelpButtonHint);
    EXPECT_EQ(form->minimumSize(), form->maximumSize()) << "the window must not be resizable";

    QWidget* client = form->centralWidget();
    EXPECT_EQ(client->size(), QSize(277, 215));
    // QRect::bottom() is the last row inside the rectangle, not the one after it. A bar 22 pixels
    // high at y 0 has bottom 21, so the client area must start at 22.
    EXPECT_EQ(client->y(), form->menuBar()->geometry().bottom() + 1)
        << "the client area lies below the menu bar";
    // The menu bar's height depends on style and font, so it is measured; only the 215 pixels of
    // the client area are a fixed number.
    EXPECT_EQ(form->size(), QSize(277, form->menuBar()->height() + 215));
    EXPECT_EQ(form->pos(), QPoint(388, 292));
    EXPECT_EQ(form->palette().color(QPalette::Window), QApplication::palette().color(QPalette::Button));
}

// One row of the layout table. The rect is x, y, width and height in the parent's coordinates. For
// a row with sizedToText set, only the position is exact: the width is a target with a tolerance
// and the height an upper limit.
struct Place {
    const char* name;
    const char* parent;
    QRect rect;
    bool sizedToText;  // a caption: its size follows its text in the face in use
};

// gtest finds this overload through the namespace of its argument, so it has to stay in the same
// namespace as Place. Without it a failing case would print the struct as raw bytes.
void PrintTo(const Place& p, std::ostream* out) {
    *out << p.name;
}

// The controls in the order they are created.
const Place kPlaces[] = {
    {"StatusBar", "ClientArea", {0, 196, 277, 19}, false},
    {"GroupBox1", "ClientArea", {6, 0, 267, 81}, false},
    {"Label1", "GroupBox1", {16, 24, 55, 14}, true},
    {"ProgressBar", "GroupBox1", {96, 48, 137, 16}, false},
    {"ComboBox1", "GroupBox1", {96, 24, 153, 21}, false},
    {"GroupBox2", "ClientArea", {6, 80, 267, 113}, false},
    {"Label2", "GroupBox2", {16, 24, 43, 14}, true},
    {"Label3", "GroupBox2", {16, 40, 52, 14}, true},
    {"Label4", "GroupBox2", {16, 72, 73, 14}, true},
    {"ProductLabel", "GroupBox2", {96, 24, 137, 13}, false},
    {"SerialNumLabel", "GroupBox2", {96, 40, 137, 13}, false},
    {"MACLabel", "GroupBox2", {96, 72, 137, 13}, false},
    {"Label5", "GroupBox2", {16, 88, 51, 14}, true},
    {"NameLabel", "GroupBox2", {96, 88, 137, 13}, false},
    {"Label6", "GroupBox2", {16, 56, 52, 14}, true},
    {"VerLabel", "GroupBox2", {96, 56, 137, 13}, false},
    {"TxPanel", "ClientArea", {2, 199, 5, 5}, false},
    {"RxPanel", "ClientArea", {2, 207, 5, 5}, false},
};

// Each row of kPlaces runs as a separate test with its own fixture object, so one misplaced
// control does not hide the results for the others.
class ControlPlace : public MainWindowLayout, public ::testing::WithParamInterface<Place> {};

TEST_P(ControlPlace, SitsInItsParentAtItsPlace) {
    const Place& place = GetParam();
    QWidget* control = Control(place.name);
    ASSERT_NE(control, nullptr);
    ASSERT_NE(control->parentWidget(), nullptr);
    EXPECT_EQ(control->parentWidget()->objectName(), Name(place.parent));
    EXPECT_EQ(control->pos(), place.rect.topLeft());
    // Controls of fixed size must match the table to the pixel and are finished here; the checks
    // after this block are for captions alone.
    if (!place.sizedToText) {
        EXPECT_EQ(control->size(), place.rect.size());
        return;
    }
    EXPECT_EQ(control->size(), control->sizeHint()) << "a caption is as large as its text";
    // A stand-in face must be near the one the layout was drawn for, or the captions run into the values.
    EXPECT_NEAR(control->width(), place.rect.width(), 4);
    EXPECT_LE(control->height(), place.rect.height());
    // The values and inputs beside the captions start at x 96. The widest caption, Label4, starts
    // at 16 and is drawn 73 wide, ending at 89; even with the 4 pixels of tolerance it ends at 93
    // and stays clear.
    EXPECT_LE(control->x() + control->width(), 96) << "the caption reaches into its value";
}

INSTANTIATE_TEST_SUITE_P(Controls, ControlPlace, ::testing::ValuesIn(kPlaces), CaseName<Place>);

TEST_F(MainWindowLayout, ControlsAreCreatedInTheirOrder) {
    for (const char* parent : {"ClientArea", "GroupBox1", "GroupBox2"}) {
        std::set<QString> names;
        std::vector<QString> expected;
        for (const Place& place : kPlaces) {
            // Picks one parent's rows out of the table while keeping their order. For GroupBox1
            // that leaves Label1, ProgressBar, ComboBox1, so moving rows of the same parent in
            // kPlaces changes what this test demands.
            if (Name(place.parent) != Name(parent)) continue;
            names.insert(Name(place.name));
            expected.push_back(Name(place.name));
        }
        EXPECT_EQ(NamedChildren(Control(parent), names), expected) << parent;
    }
    // The two frames overlap by one pixel, and the lights lie above the status bar.
    EXPECT_EQ(form->GroupBox1->geometry().bottom(), form->GroupBox2->geometry().top());
    const QWidget* client = form->centralWidget();
    // childAt returns the topmost child at a point. The status bar covers rows 196 to 214 and the
    // lights rows 199 to 203 and 207 to 211, so the two points, each the middle of a light, would
    // yield the status bar if it were stacked above them.
    EXPECT_EQ(client->childAt(4, 201), form->TxPanel);
    EXPECT_EQ(client->childAt(4, 209), form->RxPanel);
}

struct FontUse {
    const char* name;
    bool arial;  // Arial, else "MS Sans Serif"
    bool bold;
};

void PrintTo(const FontUse& f, std::ostream* out) {
    *out << f.name;
}

class ControlFont : public MainWindowLayout, public ::testing::WithParamInterface<FontUse> {};

TEST_P(ControlFont, IsItsFaceOrTheNearestSansSerifAtElevenPixels) {
    QWidget* control = Control(GetParam().name);
    ASSERT_NE(control, nullptr);
    // QFontInfo describes the font actually matched on this machine, while control->font() only
    // repeats what was asked for. The checks therefore see any substitution.
    const QFontInfo font(control->font());
    EXPECT_EQ(font.pixelSize(), 11);
    EXPECT_EQ(font.bold(), GetParam().bold);
    EXPECT_FALSE(font.italic());
    // Arial, or a face drawn to Arial's metrics; for "MS Sans Serif" its successor may come first.
    std::set<QString> faces{QStringLiteral("Arial"), QStringLiteral("Liberation Sans"),
                            QStringLiteral("Arimo")};
    // A row marked arial accepts three families; any other row accepts those three and two more,
    // five in all.
    if (!GetParam().arial)
        faces.insert({QStringLiteral("MS Sans Serif"), QStringLiteral("Microsoft Sans Serif")});
    EXPECT_TRUE(faces.count(font.family())) << font.family().toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Controls, ControlFont,
    ::testing::Values(FontUse{"MainForm", false, false}, FontUse{"GroupBox1", true, true},
                      FontUse{"GroupBox2", true, true}, FontUse{"Label1", true, false},
                      FontUse{"ComboBox1", false, false}, FontUse{"Label2", true, false},
                      FontUse{"Label3", true, false}, FontUse{"Label4", true, false},
                      FontUse{"Label5", true, false}, FontUse{"Label6", true, false},
                      FontUse{"ProductLabel", true, false}, FontUse{"SerialNumLabel", true, false},
                      FontUse{"MACLabel", true, false}, FontUse{"NameLabel", true, false},
                      FontUse{"VerLabel", true, false}),
    CaseName<FontUse>);

// The comparison is exact, including the space before the colon, which "Product :" has and "IP
// Address:" does not.
TEST_F(MainWindowLayout, CaptionsReadExactly) {
    const std::pair<const char*, const char*> captions[] = {
        {"Label1", "IP Address:"},   {"Label2", "Product :"},  {"Label3", "Serial No. :"},
        {"Label4", "MAC Address :"}, {"Label5", "Unit Name:"}, {"Label6", "Firmware :"},
    };
    for (const auto& [name, text] : captions) EXPECT_EQ(Control<QLabel>(name)->text(), Name(text)) << name;
    EXPECT_EQ(form->GroupBox1->title(), QStringLiteral("Connection"));
    EXPECT_EQ(form->GroupBox2->title(), QStringLiteral("Unit Details"));
}

TEST_F(MainWindowLayout, ControlsStartWithTheirSettings) {
    EXPECT_FALSE(form->ComboBox1->isEditable()) << "the unit list is pick-only";
    EXPECT_EQ(form->ComboBox1->count(), 0);
    form->ComboBox1->addItem(QStringLiteral("192.168.1.50 - Bench unit\r\n"));
    // The entry ends in a line break, yet its row must be 13 pixels high, the height of a single
    // line.
    EXPECT_EQ(form->ComboBox1->view()->sizeHintForRow(0), 13);

    EXPECT_EQ(form->ProgressBar->orientation(), Qt::Horizontal);
    EXPECT_EQ(form->ProgressBar->minimum(), 0);
    EXPECT_EQ(form->ProgressBar->maximum(), 100);
    EXPECT_EQ(form->ProgressBar->value(), 0);
    EXPECT_FALSE(form->ProgressBar->isTextVisible());

    for (QLabel* value :
         {form->ProductLabel, form->SerialNumLabel, form->VerLabel, form->MACLabel, form->NameLabel}) {
        EXPECT_TRUE(value->text().isEmpty());
        // QLabel's default format guesses whether a text is markup. Plain text makes a value
        // appear character for character, even if it contains something like a tag.
        EXPECT_EQ(value->textFormat(), Qt::PlainText);
    }
    EXPECT_EQ(form->TxPanel->Colour(), QColor(Qt::white));
    EXPECT_EQ(form->RxPanel->Colour(), QColor(Qt::white));

    struct TimerSetting {
        QTimer* timer;
        std::chrono::milliseconds interval;
        bool running;
    };
    // The bindings follow the field order of TimerSetting. Of the three timers only TimerLED
    // already runs in a freshly built window; the other two have their interval set but must be
    // idle.
    for (const auto& [timer, interval, running] :
         {TimerSetting{form->Timer, 100ms, false}, TimerSetting{form->NetTimer, 10ms, false},
          TimerSetting{form->TimerLED, 100ms, true}}) {
        EXPECT_EQ(timer->intervalAsDuration(), interval) << timer->objectName().toStdString();
        EXPECT_EQ(timer->isActive(), running) << timer->objectName().toStdString();
        // Qt's default coarse timers may be off by about 5 percent; precise ones aim at the
        // millisecond, which matters at an interval of 10 ms.
        EXPECT_EQ(timer->timerType(), Qt::PreciseTimer) << timer->objectName().toStdString();
    }
}

TEST_F(MainWindowLayout, StatusBarKeepsItsTwoParts) {
    EXPECT_FALSE(form->StatusBar->isSizeGripEnabled());
    EXPECT_TRUE(form->StatusText->text().isEmpty());
    EXPECT_EQ(form->StatusText->parentWidget(), form->StatusBar);
    // The geometry is in the status bar's coordinates and is kept for comparison after the message
    // below. In a bar 277 wide the text spans x 10 to 276, which is 267 pixels.
    const QRect text = form->StatusText->geometry();
    EXPECT_EQ(text.left(), 10) << "the first 10 pixels belong to the lights";
    EXPECT_EQ(text.right(), form->StatusBar->width() - 1) << "the status text runs to the bar's right end";

    // A temporary message, as a menu's status tip would bring, must not cover the parts.
    form->show();
    // QStatusBar normally hides the widgets added with addWidget while a temporary message is up.
    // The window has to be shown first, because isVisible() is false for any child of a hidden
    // window.
    form->StatusBar->showMessage(QStringLiteral("temporary"));
    EXPECT_TRUE(form->StatusText->isVisible());
    EXPECT_EQ(form->StatusText->geometry(), text);
}

TEST_F(MainWindowLayout, OnlyTheUnitListTakesTheFocus) {
    QList<QWidget*> widgets = form->findChildren<QWidget*>();
    // findChildren does not include the object it is called on, so the form is added by hand.
    widgets.push_back(form.get());
    for (QWidget* widget : widgets) {
        // Skips the list with everything inside it, and every separate window except the form. For
        // a popup menu isWindow() is true and the second comparison false, so it is skipped; for
        // the form both are true and for an ordinary child both are false, so these are checked.
        if (widget == form->ComboBox1 || form->ComboBox1->isAncestorOf(widget) ||
            widget->isWindow() != (widget == form.get()))
            continue;
        EXPECT_EQ(widget->focusPolicy(), Qt::NoFocus)
            << widget->metaObject()->className() << " " << widget->objectName().toStdString();
    }
    // The focus policy is a set of bits. Testing the tab bit accepts both StrongFocus and
    // WheelFocus, since each contains it.
    EXPECT_NE(form->ComboBox1->focusPolicy() & Qt::TabFocus, 0);
}

TEST_F(MainWindowLayout, MenusHaveTheirCaptionsAccessKeysAndNoShortcuts) {
    // Turns a menu into a list of texts with "-" for a separator, so that one comparison covers
    // captions, order and separators.
    const auto captions = [](const QList<QAction*>& actions) {
        std::vector<QString> texts;
        for (const QAction* action : actions)
            texts.push_back(action->isSeparator() ? QStringLiteral("-") : action->text());
        return texts;
    };
    using Texts = std::vector<QString>;
    EXPECT_EQ(captions(form->menuBar()->actions()),
              (Texts{QStringLiteral("&File"), QStringLiteral("&Discover"), QStringLiteral("&Unit")}));
    EXPECT_EQ(captions(form->File1->actions()), Texts{QStringLiteral("E&xit")});
    EXPECT_EQ(captions(form->Discover1->actions()), Texts{}) << "no interfaces, no entries";
    EXPECT_EQ(captions(form->Connect1->actions()),
              (Texts{QStringLiteral("&Connect"), QStringLiteral("&Disconnect"), QStringLiteral("-"),
                     QStringLiteral("&Upload File"), QStringLiteral("-"), QStringLiteral("Boot Mode")}));
    // Positions 2 and 4 are the two separators in the list above, and N2 comes before N1.
    EXPECT_EQ(form->Connect1->actions().at(2), form->N2);
    EXPECT_EQ(form->Connect1->actions().at(4), form->N1);

    // The search goes through all levels below the form, so it covers the menus' own actions too.
    // The letters marked with & are access keys and do not count as shortcuts.
    for (QAction* action : form->findChildren<QAction*>()) EXPECT_TRUE(action->shortcut().isEmpty());
    EXPECT_TRUE(form->BootMode1->isCheckable());
    EXPECT_FALSE(form->BootMode1->isChecked());
    for (QAction* action : {form->Exit1, form->BootMode1, form->File1->menuAction(),
                            form->Discover1->menuAction(), form->Connect1->menuAction()})
        EXPECT_TRUE(action->isEnabled()) << action->text().toStdString();
    for (QAction* action : {form->Connect2, form->Disconnect1, form->UploadFile1})
        EXPECT_FALSE(action->isEnabled()) << action->text().toStdString();
}

TEST_F(MainWindowLayout, ValueLabelsShowTheFirstLineCutAtTheirRightEdge) {
    form->show();
    // QLabel's setText and text are not virtual, so the pointer's type decides which functions the
    // calls below reach. The cast is unchecked and relies on the label having been created as a
    // ValueLabel.
    auto* product = static_cast<ValueLabel*>(form->ProductLabel);
    product->setText(QStringLiteral("VX-200"));
    // The reference picture: the later texts share this first line, so any trace of a second line
    // would make their pictures differ from it.
    const QImage oneLine = product->grab().toImage();
    product->setText(QStringLiteral("VX-200\r\nSER:SN-0042\r\n"));
    EXPECT_EQ(product->text(), QStringLiteral("VX-200\r\nSER:SN-0042\r\n")) << "the whole text is kept";
    EXPECT_EQ(product->grab().toImage(), oneLine) << "only the first line may be seen";
    product->setText(QStringLiteral("VX-200\rrest"));
    EXPECT_EQ(product->grab().toImage(), oneLine) << "a CR alone ends the line too";

    // Sixty W's need far more than 137 pixels in an 11-pixel face, so the text is sure to overrun
    // the label.
    product->setText(QString(60, u'W'));
    EXPECT_EQ(product->size(), QSize(137, 13)) << "a value label keeps its size";
    const QImage cut = product->grab().toImage();
    // The bottom right corner serves as the background sample, since a W has no descender reaching
    // down there.
    const QColor background = cut.pixelColor(cut.width() - 1, cut.height() - 1);
    bool inkAtTheEdge = false;
    // Scans one column just inside the right edge, x 135 in a picture 137 wide. All rows are tried
    // because the slanted strokes of a W cross a given column at only some heights.
    for (int y = 0; y < cut.height(); ++y) inkAtTheEdge |= cut.pixelColor(cut.width() - 2, y) != background;
    EXPECT_TRUE(inkAtTheEdge) << "a long value runs to the right edge and is cut there";
}

TEST_F(MainWindowLayout, TheUnitListShowsTheFirstLineOfAnEntryAndKeepsItWhole) {
    form->show();
    QComboBox* list = form->ComboBox1;
    // The first entry added to an empty QComboBox becomes the current one, so the closed list
    // shows it and the setItemText below changes the text on display.
    list->addItem(QStringLiteral("192.168.1.50 - B"));
    const QImage oneLine = list->grab().toImage();
    list->setItemText(0, QStringLiteral("192.168.1.50 - B\r\n"));
    EXPECT_EQ(list->currentText(), QStringLiteral("192.168.1.50 - B\r\n"));
    EXPECT_EQ(list->grab().toImage(), oneLine);
    EXPECT_EQ(list->view()->sizeHintForRow(0), 13);
}

// Pictures of the window for a person to look at: at start, and connected during an upload. Each file is
// read back and must show what it is named for.
TEST_F(MainWindowLayout, RendersToPng) {
    form->show();
    ASSERT_TRUE(WaitUntil([&] { return form->isVisible(); }));
    // RENDER_DIR must be defined by the build as a string literal. The folder must already exist,
    // because saving a pixmap does not create it.
    const QString folder = QStringLiteral(RENDER_DIR);
    // Saves a picture and returns what was read back from the file, so the checks judge the file
    // and not the pixmap in memory. A file that cannot be read gives a null image, which fails the
    // later size and colour checks.
    const auto saved = [&](const QPixmap& picture, const char* name) {
        const QString path = folder + QLatin1Char('/') + QLatin1String(name);
        EXPECT_TRUE(picture.save(path)) << name;
        return QImage(path).convertToFormat(QImage::Format_RGB32);
    };
    // Where a control lies in the picture of the whole window.
    const auto in = [&](QWidget* control) {
        return QRect(control->mapTo(form.get(), QPoint()), control->size());
    };
    const auto colourAt = [&](const QImage& picture, QWidget* control) {
        // For a light of 5 by 5 pixels the centre is the third pixel each way, clear of any
        // border. The client area's offset below the menu bar is already included by mapTo.
        return picture.pixelColor(in(control).center());
    };

    const QImage start = saved(form->grab(), "MainWindow.png");
    // Picture and window must agree in size, since widget coordinates are used directly as pixel
    // coordinates from here on.
    ASSERT_EQ(start.size(), form->size());
    EXPECT_EQ(colourAt(start, form->TxPanel), QColor(Qt::white));
    EXPECT_EQ(colourAt(start, form->RxPanel), QColor(Qt::white));

    ConnectTo(*unit);
    ASSERT_TRUE(WaitForQueries());
    // No upload runs here: the progress and the lights are set by hand to give the look of one.
    // TimerLED is stopped before the picture so that none of its ticks can alter that state.
    form->ProgressBar->setValue(40);
    form->TxPanel->SetLit(true);
    form->RxPanel->SetLit(true);
    form->TimerLED->stop();
    const QImage connected = saved(form->grab(), "MainWindow-connected.png");
    EXPECT_EQ(colourAt(connected, form->TxPanel), QColor(255, 0, 0));
    EXPECT_EQ(colourAt(connected, form->RxPanel), QColor(0, 255, 0));
    // The casts give the list a single element type. Each control is cut out of both pictures at
    // the same place, so a change elsewhere in the window cannot satisfy the check for it.
    for (QWidget* changed :
         {static_cast<QWidget*>(form->ProgressBar), static_cast<QWidget*>(form->StatusText),
          static_cast<QWidget*>(form->ProductLabel), static_cast<QWidget*>(form->ComboBox1)})
        EXPECT_NE(connected.copy(in(changed)), start.copy(in(changed)))
            << changed->objectName().toStdString();

    // popup() returns at once, whereas exec() would block the test until the menu was closed.
    form->Connect1->popup(form->mapToGlobal(QPoint(60, 19)));
    ASSERT_TRUE(WaitUntil([&] { return form->Connect1->isVisible(); }));
    const QImage menu = saved(form->Connect1->grab(), "MainWindow-unit-menu.png");
    EXPECT_EQ(menu.size(), form->Connect1->size());
    EXPECT_GE(menu.height(), 4 * 13) << "four entries and two separators";
    form->Connect1->hide();

    QComboBox* list = form->ComboBox1;
    // QImage's comparison also takes the pixel format into account. Without the conversion to the
    // format that saved() returns, the last check would find a difference even if both pictures
    // looked the same.
    const QImage firstShown = list->grab().toImage().convertToFormat(QImage::Format_RGB32);
    list->addItem(QStringLiteral("127.0.0.9 - Second unit\r\n"));
    list->showPopup();
    // The view sits inside a container that is the real popup window, so visibility and size are
    // taken from there.
    QWidget* popup = list->view()->window();
    ASSERT_TRUE(WaitUntil([&] { return popup->isVisible(); }));
    const QImage entries = saved(popup->grab(), "MainWindow-unit-list.png");
    EXPECT_GE(entries.height(), 2 * 13) << "both entries";
    EXPECT_GE(entries.width(), list->width());
    list->hidePopup();
    list->setCurrentIndex(1);
    EXPECT_NE(saved(list->grab(), "MainWindow-unit-list-closed.png"), firstShown) << "the second entry shown";
}

// With no usable interface "&Discover" has no entries: choosing it opens nothing, and the next click goes
// where it is aimed.
class EmptyDiscoverMenu : public MainWindowLayout, public ::testing::WithParamInterface<bool> {};

TEST_P(EmptyDiscoverMenu, OpensNothingAndTheNextClickCounts) {
    const bool byKey = GetParam();
    form->show();
    // Clicks and keys are sent to a window that the window system has really put on the screen;
    // being visible to Qt alone is not enough for that.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    QMenuBar* bar = form->menuBar();
    // Rules out the simple explanation: the menu opens nothing because it is empty, not because it
    // is disabled.
    ASSERT_TRUE(form->Discover1->menuAction()->isEnabled());
    if (byKey) {
        QTest::keyClick(form.get(), Qt::Key_D, Qt::AltModifier);
    } else {
        QTest::mouseClick(bar, Qt::LeftButton, {},
                          bar->actionGeometry(form->Discover1->menuAction()).center());
    }
    // Leaves time for a popup that opens late, so that the check below does not pass merely by
    // being early.
    testsupport::RunFor(100ms);
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr) << "an empty popup opened";

    // An open popup would take this click to close itself and "&Unit" would stay shut, which is
    // what this second half of the test would reveal.
    QTest::mouseClick(bar, Qt::LeftButton, {}, bar->actionGeometry(form->Connect1->menuAction()).center());
    EXPECT_TRUE(WaitUntil([&] { return form->Connect1->isVisible(); }, 1s))
        << "the click on \"&Unit\" was lost";
    form->Connect1->hide();
}

INSTANTIATE_TEST_SUITE_P(Ways, EmptyDiscoverMenu, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return std::string(param.param ? "AccessKey" : "Click");
                         });

TEST_F(MainWindowLayout, TheUnitListsPopupStaysNarrowAndTheLongEntryKeepsItsWholeText) {
    form->show();
    QComboBox* list = form->ComboBox1;
    const QString longEntry = QStringLiteral("127.0.0.9 - ") + QString(2000, u'N') + QStringLiteral("\r\n");
    list->addItem(QStringLiteral("127.0.0.8 - Short"));
    list->showPopup();
    QWidget* popup = list->view()->window();
    ASSERT_TRUE(WaitUntil([&] { return popup->isVisible(); }));
    // The width with only a short entry is the baseline: the limits below are set against a
    // measured popup, whatever frame the style adds.
    const int shortWidth = popup->width();
    list->hidePopup();

    list->addItem(longEntry);
    list->showPopup();
    ASSERT_TRUE(WaitUntil([&] { return popup->isVisible(); }));
    EXPECT_GE(popup->width(), shortWidth);
    // The long entry may widen the popup by at most factor minus one list widths. With the list
    // 153 wide, a factor of 2 would allow 153 pixels more than the baseline, while 2000 N's would
    // need many thousands.
    EXPECT_LE(popup->width(), shortWidth + (UnitList::kPopupWidthFactor - 1) * list->width())
        << "no wider than the list's own width times " << UnitList::kPopupWidthFactor;
    EXPECT_LE(popup->frameGeometry().right(), form->screen()->availableGeometry().right());
    list->hidePopup();
    EXPECT_EQ(list->itemText(1), longEntry) << "the entry keeps its whole text";
}

}  // namespace
