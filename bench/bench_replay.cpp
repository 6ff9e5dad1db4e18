// A 100 MB recording: a unit that answered one command with a million chunks. varnel-sim --replay checks it
// whole (--show), then plays it at speed 0 to a host that reads every byte; each is a process of its own,
// and its peak memory is what the system counted for it.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

constexpr std::int64_t kRecordingBytes = 100LL * 1000 * 1000;

// The peak resident memory of the children waited for so far, the largest of them, in MiB.
double ChildrenPeakMiB() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Writes the recording; returns the bytes the unit sends in it.
std::int64_t WriteRecording(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return -1;
    file.write(
        R"({"address":"127.0.0.2","command":["varnel","info","127.0.0.2"],"event":"recording","format":2,)"
        R"("program":"varnel","t":0,"time":"2025-01-01T00:00:00.000Z","time_zone":"UTC","version":"1"})"
        "\n"
        R"({"event":"open","t":0})"
        "\n"
        R"({"event":"connected","t":0})"
        "\n"
        R"({"event":"send","line":"UID:?","t":1})"
        "\n");
    std::int64_t sent = 0;
    for (std::int64_t n = 0; file.size() < kRecordingBytes; ++n) {
        const std::string text = "Flash block " + std::to_string(n) + " of the unit's log, kept as it came";
        sent += static_cast<std::int64_t>(text.size()) + 2;
        file.write(("{\"bytes\":\"" + text + "\\r\\n\",\"event\":\"receive\",\"t\":2}\n").c_str());
    }
    file.write(R"({"by":"host","event":"end","reset":false,"t":2})"
               "\n");
    return sent;
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QTemporaryDir folder;
    const QString recording = folder.filePath(QStringLiteral("unit.jsonl"));
    const std::int64_t expected = WriteRecording(recording);
    std::printf("replay_recording_mb: %.1f\n", static_cast<double>(QFile(recording).size()) / 1e6);

    QElapsedTimer clock;
    clock.start();
    QProcess check;
    check.start(QStringLiteral(SIM_PROGRAM),
                {QStringLiteral("--replay"), recording, QStringLiteral("--show")});
    if (!check.waitForFinished(600000) || check.exitCode() != 0) {
        std::fprintf(stderr, "the check failed: %s\n", check.readAllStandardError().constData());
        return 1;
    }
    std::printf("replay_check_seconds: %.2f\n", static_cast<double>(clock.elapsed()) / 1000);
    std::printf("replay_check_peak_mib: %.1f\n", ChildrenPeakMiB());

    const QString address = QStringLiteral("127.0.86.2");
    QProcess play;
    play.start(QStringLiteral(SIM_PROGRAM),
               {QStringLiteral("--replay"), recording, QStringLiteral("--address"), address,
                QStringLiteral("--replay-speed"), QStringLiteral("0")});
    if (!play.waitForReadyRead(600000)) return 1;
    clock.restart();
    QTcpSocket host;
    host.connectToHost(QHostAddress(address), 31781);
    if (!host.waitForConnected(5000)) return 1;
    host.write("UID:?\r\n");
    std::int64_t received = 0;
    while (received < expected && host.waitForReadyRead(10000)) received += host.readAll().size();
    host.disconnectFromHost();
    if (!play.waitForFinished(60000) || play.exitCode() != 0 || received != expected) {
        std::fprintf(stderr, "the play failed: %lld of %lld bytes; %s\n", static_cast<long long>(received),
                     static_cast<long long>(expected), play.readAllStandardError().constData());
        return 1;
    }
    std::printf("replay_play_seconds: %.2f\n", static_cast<double>(clock.elapsed()) / 1000);
    // Of both children: the larger of the check's and the play's.
    std::printf("replay_peak_mib: %.1f\n", ChildrenPeakMiB());
    return 0;
}
