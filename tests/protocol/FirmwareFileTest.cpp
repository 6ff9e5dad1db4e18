// Reading the firmware file: what can be sent is read whole, what cannot is refused with its reason and
// without waiting on it.

#include <QTemporaryDir>

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

#include "platform/FileAccess.h"
#include "protocol/FirmwareFile.h"
#include "tests/support/SystemFiles.h"

namespace {

class FirmwareFile : public ::testing::Test {
protected:
    std::string Folder() const { return folder.path().toStdString(); }

private:
    QTemporaryDir folder;
};

// Larger than one read and ended without a line end: every byte arrives, NUL, CR and Ctrl+Z included
// (which a file read as text would change or end at). A folder and a file named in other languages are
// found by their names.
TEST_F(FirmwareFile, ARegularFileIsReadWhole) {
    std::string bytes;
    for (int i = 0; i < 200001; ++i) bytes += static_cast<char>(i % 251);
    const QString named =
        QString::fromStdString(Folder()) + QStringLiteral("/\u0444\u0430\u0439\u043b-\u65e5\u672c");
    ASSERT_TRUE(QDir().mkdir(named));
    const QString path = named + QStringLiteral("/prosh\u00edvka.hex");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes.data(), static_cast<qint64>(bytes.size()));
    file.close();
    EXPECT_EQ(ReadFirmwareFile(path.toStdString(), FirmwarePipes::Refused), bytes);
}

// A file's size is read whole, beyond what 32 bits hold: 5 GiB here, in a sparse file that takes no disk.
TEST_F(FirmwareFile, TheSizeOfALargeFileIsHadWhole) {
    const QString path = QString::fromStdString(Folder()) + QStringLiteral("/large.bin");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    constexpr qint64 kSize = 5LL << 30;
    if (!file.resize(kSize)) GTEST_SKIP() << "no room here for a sparse file of 5 GiB";
    file.close();
    const FileLook look = LookAt(path.toStdString());
    EXPECT_EQ(look.kind, FileKind::Regular);
    EXPECT_EQ(look.size, static_cast<std::uint64_t>(kSize));
    ReadableFile opened(path.toStdString(), false);
    ASSERT_TRUE(opened.IsOpen()) << opened.Problem();
    EXPECT_EQ(opened.Look().size, static_cast<std::uint64_t>(kSize));
}

struct RefusedCase {
    const char* what;
    std::function<std::string(const std::string& folder)> make;  // the path, made in the folder
    FirmwarePipes pipes;
    std::string reason;
};

void PrintTo(const RefusedCase& c, std::ostream* out) {
    *out << c.what;
}

class FirmwareFileRefusal : public FirmwareFile, public ::testing::WithParamInterface<RefusedCase> {};

// The pipe refused is one that nobody writes: the open, which would wait for a writer, never comes.
TEST_P(FirmwareFileRefusal, SaysWhy) {
    const std::string path = GetParam().make(Folder());
    try {
        ReadFirmwareFile(path, GetParam().pipes);
        ADD_FAILURE() << "read";
    } catch (const FirmwareFileRefused& refused) {
        EXPECT_EQ(refused.Reason(), GetParam().reason);
        EXPECT_EQ(std::string(refused.what()), path + ": " + GetParam().reason);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, FirmwareFileRefusal,
    ::testing::Values(RefusedCase{"Missing", [](const std::string& folder) { return folder + "/gone.hex"; },
                                  FirmwarePipes::Allowed, "no such file"},
                      RefusedCase{"UnderAFile",
                                  [](const std::string& folder) {
                                      std::ofstream(folder + "/plain") << "x";
                                      return folder + "/plain/fw.hex";
                                  },
                                  FirmwarePipes::Allowed, "no such file"},
                      RefusedCase{"Folder", [](const std::string& folder) { return folder; },
                                  FirmwarePipes::Allowed, "is a directory"},
                      RefusedCase{
                          "PipeWhereNoneIsAllowed",
                          [](const std::string& folder) { return testsupport::UnwrittenPipe(folder); },
                          FirmwarePipes::Refused, "is a pipe, not a file"}),
    [](const auto& param) { return std::string(param.param.what); });

// The system's devices (/dev/zero never ends; NUL, CON and COM1 are such names on Windows, in any folder)
// are refused before they are opened, as opening some devices already does something.
TEST_F(FirmwareFile, DevicesAreRefusedWherePipesAreAllowed) {
    for (const std::string& path : testsupport::DevicePaths(Folder())) {
        try {
            ReadFirmwareFile(path, FirmwarePipes::Allowed);
            ADD_FAILURE() << path << " read";
        } catch (const FirmwareFileRefused& refused) {
            EXPECT_EQ(refused.Reason(), "is a device, not a file") << path;
        }
    }
}

}  // namespace
