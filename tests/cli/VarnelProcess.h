#pragma once
// The built `varnel` program as a script runs it, a real process: its firmware file and its run.

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "tests/support/Wait.h"

class VarnelProcess : public ::testing::Test {
protected:
    // Writes `count` Intel HEX data lines and an end record; returns the bytes a unit must store.
    std::string WriteFirmware(int count) {
        std::string bytes;
        std::string stored;
        for (int i = 0; i < count; ++i) {
            const int address = (i * 16) & 0xFFFF;
            // The checksum makes the record's bytes add up to zero; its data bytes 00 to 0F add up to 0x78.
            const int checksum = -(0x10 + (address >> 8) + (address & 0xFF) + 0x78) & 0xFF;
            char line[64];
            std::snprintf(line, sizeof line, ":10%04X00000102030405060708090A0B0C0D0E0F%02X", address,
                          checksum);
            bytes += std::string(line) + "\n";
            stored += std::string(line) + "\r\n";
        }
        bytes += ":00000001FF\n";
        stored += ":00000001FF\r\n";
        QFile file(firmware);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes.data(), static_cast<qint64>(bytes.size()));
        return stored;
    }

    // Runs varnel to its end while the event loop serves the test's own units.
    void Run(QProcess& varnel, const QStringList& arguments) {
        varnel.start(QStringLiteral(VARNEL_PATH), arguments);
        ASSERT_TRUE(varnel.waitForStarted());
        ASSERT_TRUE(testsupport::WaitUntil([&] { return varnel.state() == QProcess::NotRunning; },
                                           std::chrono::seconds(60)));
    }

    QTemporaryDir folder;
    QString firmware = folder.filePath(QStringLiteral("firmware.hex"));
};
