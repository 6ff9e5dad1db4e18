// Reading the firmware file: what can be sent is read whole, what cannot is refused with its reason and
// without waiting on it.

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <string>

#include "protocol/FirmwareFile.h"

namespace {

class FirmwareFile : public ::testing::Test {
protected:
    std::string Folder() const { return folder.path().toStdString(); }

private:
    QTemporaryDir folder;
};

// Larger than one read and ended without a line end: every byte arrives, NUL and CR included.
TEST_F(FirmwareFile, ARegularFileIsReadWhole) {
    std::string bytes;
    for (int i = 0; i < 200001; ++i) bytes += static_cast<char>(i % 251);
    const std::string path = Folder() + "/fw.hex";
    std::ofstream(path, std::ios::binary) << bytes;
    EXPECT_EQ(ReadFirmwareFile(path, FirmwarePipes::Refused), bytes);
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
    ::testing::Values(
        RefusedCase{"Missing", [](const std::string& folder) { return folder + "/gone.hex"; },
                    FirmwarePipes::Allowed, "no such file"},
        RefusedCase{"UnderAFile",
                    [](const std::string& folder) {
                        std::ofstream(folder + "/plain") << "x";
                        return folder + "/plain/fw.hex";
                    },
                    FirmwarePipes::Allowed, "no such file"},
        RefusedCase{"Folder", [](const std::string& folder) { return folder; }, FirmwarePipes::Allowed,
                    "is a directory"},
        RefusedCase{"EndlessDevice", [](const std::string&) { return std::string("/dev/zero"); },
                    FirmwarePipes::Allowed, "is a device, not a file"},
        RefusedCase{"PipeWhereNoneIsAllowed",
                    [](const std::string& folder) {
                        const std::string path = folder + "/fw.fifo";
                        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
                        return path;
                    },
                    FirmwarePipes::Refused, "is a pipe, not a file"}),
    [](const auto& param) { return std::string(param.param.what); });

}  // namespace
