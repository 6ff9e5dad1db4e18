// The unit, or the user, ending things while the upload's success box is open: the box runs a nested
// loop, so the connection's end or the window's close runs inside the download reply's handler.

#include <QAction>
#include <QProgressBar>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "tests/support/FormFixture.h"
#include "tests/support/Wait.h"

using testsupport::FakeDialogs;
using testsupport::WaitUntil;

namespace {

enum class During { UnitCloses, WindowCloses };

struct BoxCase {
    const char* what;
    During during;
};

void PrintTo(const BoxCase& c, std::ostream* out) {
    *out << c.what;
}

class WhileTheSuccessBoxIsOpen : public testsupport::FormFixture,
                                 public ::testing::WithParamInterface<BoxCase> {
protected:
    // Uploads two lines to a unit that confirms them.
    void Upload() {
        const QString path = folder.filePath(QStringLiteral("firmware.hex"));
        std::ofstream(path.toStdString(), std::ios::binary) << "S0030000FC\r\nS9030000FC\r\n";
        unit->upload.lines = 2;
        ConnectTo(*unit);
        ASSERT_TRUE(WaitForQueries());
        dialogs->files.push_back(path);
        form->UploadFile1->trigger();
    }

    QTemporaryDir folder;
};

TEST_P(WhileTheSuccessBoxIsOpen, NothingBreaksAndNothingOfTheUploadOutlivesIt) {
    bool inside = false;
    dialogs->whileOpen = [&](const FakeDialogs::Box&) {
        if (GetParam().during == During::UnitCloses) {
            unit->CloseConnections();
            inside = WaitUntil([&] { return Status() == "Disconnected"; });
        } else {
            form->close();
            inside = true;
        }
    };
    Upload();
    ASSERT_TRUE(WaitUntil([&] { return !dialogs->boxes.empty(); }));
    ASSERT_TRUE(inside);
    testsupport::RunFor(std::chrono::milliseconds(150));
    EXPECT_EQ(
        dialogs->Texts(FakeDialogs::Kind::Message),
        std::vector<QString>{QStringLiteral("Update sucessful! Please disconnect and restart the unit.")});
    EXPECT_TRUE(dialogs->Texts(FakeDialogs::Kind::Error).empty());
    EXPECT_EQ(form->ProgressBar->value(), 0);
    EXPECT_FALSE(form->Timer->isActive());
    if (GetParam().during == During::WindowCloses) return;  // the lists are released: nothing more to ask

    EXPECT_EQ(std::count(form->CommandQueue->begin(), form->CommandQueue->end(), "DWN:"), 0);
    const std::size_t linesBefore = unit->UploadedLines().size();
    form->Connect2->trigger();
    ASSERT_TRUE(WaitForQueries()) << "the next connection works as usual";
    EXPECT_EQ(unit->UploadedLines().size(), linesBefore)
        << "no line of the old upload reaches the unit again";
    for (const auto& command : unit->Commands()) {
        if (command.connection == 2) {
            EXPECT_NE(command.line, "DWN:");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Endings, WhileTheSuccessBoxIsOpen,
                         ::testing::Values(BoxCase{"UnitCloses", During::UnitCloses},
                                           BoxCase{"WindowCloses", During::WindowCloses}),
                         [](const ::testing::TestParamInfo<BoxCase>& param) {
                             return std::string(param.param.what);
                         });

}  // namespace
