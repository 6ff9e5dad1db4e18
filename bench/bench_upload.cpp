// bench_upload: how fast, how lean and how responsive the firmware upload is.
//
// The uploading window runs in a child process of its own, so that its memory is measured alone and it
// shares no loop with the unit. Against a unit that reads as fast as it can, the upload of a generated
// Intel HEX file is timed from the unit's "ACK:" to the last byte arriving, and compared with `nc -N`
// sending the same file to the same reader. The file is made large enough that each side takes a few
// tenths of a second, and the two sides alternate in pairs until nc has run for two seconds in all: the
// median pair counts, since on a shared machine one short run says more about its neighbours than about
// the upload. Against a unit that reads 64 KiB/s, the uploader's memory is sampled while it lags and menu
// commands are posted to it mid-stream; then the window is closed mid-upload (File > Exit, the close
// button, SIGTERM) and the time until its process has ended is taken.
//
// The Windows build runs under Wine (bench/windows/UploadSystem.cpp): its memory is the working set
// (GetProcessMemoryInfo), whose peak cannot be reset, so that the peak counts from the uploader's start;
// nc is Linux's, started through Wine; and a window has no SIGTERM.
//
// Prints: upload_file_mib, upload_seconds, nc_seconds (medians), upload_vs_nc_ratio (median of the
//         pairs) with upload_vs_nc_ratio_min, _max and upload_vs_nc_pairs, upload_peak_rss_over_file,
//         upload_peak_rss_mib (the uploader's peak, all of it), upload_longest_freeze_ms (reading, checking
//         and streaming the file), upload_lagging_rss_growth_kib, upload_menu_latency_ms, upload_exit_ms,
//         upload_close_ms, upload_sigterm_ms (medians; Linux only).

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QEventLoop>
#include <QFile>
#include <QHostAddress>
#include <QLabel>
#include <QProcess>
#include <QProgressBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/Dialogs.h"
#include "app/MainForm.h"
#include "bench/UploadSystem.h"
#include "discovery/InterfaceList.h"
#include "sim/SimUnit.h"
#include "tests/support/PrivateRuntimeFolder.h"
#include "tests/support/WindowFonts.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The file is built of blocks of this many lines: a whole number of the 4,096 lines after which the
// 16-bit record addresses start over, so that blocks join seamlessly.
constexpr int kBlockLines = 256 * 4096;
// The file grows by whole blocks until `nc` needs about this long for it at the machine's present pace, up
// to a limit on the file's size. The pace is the median of a few runs of one block: a loaded machine gets
// a smaller file, not one that takes many seconds per run.
constexpr auto kRunTarget = std::chrono::milliseconds(400);
// 360 MiB at most: the pairs stay within a minute or two on a busy machine.
constexpr int kMostBlocks = 8;
constexpr int kCalibrationRuns = 3;
// Pairs of runs, the two sides alternating which goes first, until nc has run this long in all, and at
// least this many of them; their median counts.
constexpr double kNcSecondsInAll = 2.0;
constexpr int kFewestPairs = 5;
// Each way of closing the window mid-upload is timed this often.
constexpr int kExitRuns = 3;
constexpr auto kLaggingFor = 3s;
constexpr std::int64_t kSlowRate = 64 * 1024;

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// ---- The uploading side (child process) ----

class BenchDialogs : public Dialogs {
public:
    explicit BenchDialogs(QString path) : path_(std::move(path)) {}
    std::optional<QString> OpenFile(QWidget*) override { return path_; }
    void Message(QWidget*, const QString&, const QString& text) override { messages.push_back(text); }
    void Error(QWidget*, const QString& text) override {
        std::fprintf(stderr, "bench_upload: error box: %s\n", qPrintable(text));
        std::exit(3);
    }
    std::vector<QString> messages;

private:
    QString path_;
};

class NoInterfaces : public InterfaceSource {
public:
    InterfaceQuery Query() override { return {}; }
};

// Runs the window's event loop until the condition holds or the time is up; the condition is polled every
// 2 ms, and the loop sleeps in between as the program's own would.
template <class Condition>
bool RunUntil(Condition condition, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(2ms);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (condition() || Clock::now() > deadline) loop.quit();
    });
    poll.start();
    if (!condition()) loop.exec();
    return condition();
}

struct Uploader {
    std::shared_ptr<BenchDialogs> dialogs;
    std::unique_ptr<TMainForm> form;

    Uploader(const QString& address, const QString& file)
        : dialogs(std::make_shared<BenchDialogs>(file)),
          form(std::make_unique<TMainForm>(
              TMainForm::Environment{dialogs, std::make_shared<NoInterfaces>()})) {
        form->ComboBox1->addItem(address);
        form->Connect2->setEnabled(true);
        form->Connect2->trigger();
        if (!RunUntil([&] { return form->CommandQueue->empty() && !form->VerLabel->text().isEmpty(); },
                      10s)) {
            std::fprintf(stderr, "bench_upload: the unit did not answer its queries\n");
            std::exit(3);
        }
    }
    ~Uploader() {
        if (form) form->close();
    }
};

int UploadFast(const QString& address, const QString& file) {
    Uploader uploader(address, file);
    const long idle = bench::ResidentKib();
    // So that the peak measured next belongs to what follows, where the system lets it.
    const bool reset = bench::ResetPeakResident();
    // The window's longest time without handling an event, from the choice of the file to the last box:
    // a timer that should tick every millisecond.
    Clock::duration longest{};
    auto last = Clock::now();
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const auto now = Clock::now();
        longest = std::max(longest, now - last);
        last = now;
    });
    tick.start(1ms);
    last = Clock::now();
    uploader.form->UploadFile1->trigger();
    longest = std::max(longest, Clock::now() - last);
    if (!RunUntil([&] { return !uploader.dialogs->messages.empty(); }, 120s)) return 3;
    std::printf("idle_kib %ld\npeak_kib %ld\npeak_reset %d\nfreeze_ms %.1f\n", idle, bench::PeakResidentKib(),
                reset ? 1 : 0, Seconds(longest) * 1000);
    return 0;
}

// Uploads to a slow unit and, once the stream has paused for it, closes the window in the way named, or
// waits for the SIGTERM that the parent sends. Prints when it asked, on the steady clock.
int UploadAndClose(const QString& how, const QString& address, const QString& file) {
    Uploader uploader(address, file);
    TMainForm& form = *uploader.form;
    form.show();
    form.UploadFile1->trigger();
    if (!RunUntil([&] { return form.NetTimer->isActive(); }, 60s)) return 3;
    RunUntil([] { return false; }, 200ms);
    // Asked from inside the window's own loop, as a click would be.
    QTimer::singleShot(0, &form, [&] {
        std::printf("asked %lld\n", static_cast<long long>(Clock::now().time_since_epoch().count()));
        std::fflush(stdout);
        if (how == QStringLiteral("exit"))
            form.Exit1->trigger();
        else if (how == QStringLiteral("close"))
            form.windowHandle()->close();  // as the title bar's close button asks
    });
    QApplication::exec();
    uploader.form.reset();
    return 0;
}

int UploadSlow(const QString& address, const QString& file) {
    Uploader uploader(address, file);
    TMainForm& form = *uploader.form;
    // A menu command, posted from outside the window's thread as the user's click would arrive, and the
    // time until the window has run it.
    std::atomic<Clock::rep> postedAt{0};
    std::vector<double> latencies;
    QObject::connect(form.BootMode1, &QAction::triggered, &form, [&] {
        latencies.push_back(Seconds(Clock::now() - Clock::time_point(Clock::duration(postedAt.load()))) *
                            1000);
    });

    form.UploadFile1->trigger();
    if (!RunUntil([&] { return form.NetTimer->isActive(); }, 60s)) return 3;  // lagging: the unit is full
    std::atomic<bool> posting{true};
    std::thread poster([&] {
        while (posting) {
            std::this_thread::sleep_for(97ms);
            postedAt = Clock::now().time_since_epoch().count();
            QMetaObject::invokeMethod(form.BootMode1, &QAction::trigger, Qt::QueuedConnection);
        }
    });
    long low = bench::ResidentKib(), high = low;
    const int firstLine = form.LineIndex;
    RunUntil(
        [&] {
            const long now = bench::ResidentKib();
            low = std::min(low, now);
            high = std::max(high, now);
            return false;
        },
        kLaggingFor);
    posting = false;
    poster.join();
    const double worst = latencies.empty() ? -1 : *std::max_element(latencies.begin(), latencies.end());
    std::printf("growth_kib %ld\nlatency_ms %.2f\nmenus %zu\nlines %d\n", high - low, worst, latencies.size(),
                form.LineIndex - firstLine);
    return 0;
}

// ---- The unit side (this process) ----

// One block of Intel-HEX-like data records (16 random bytes each, with address and checksum), each line
// ending in CR LF.
std::string GenerateBlock() {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(kBlockLines) * 45);
    std::mt19937 random(1);
    const auto put = [&](unsigned byte) {
        bytes += kHex[byte >> 4];
        bytes += kHex[byte & 0xF];
    };
    for (int i = 0; i < kBlockLines; ++i) {
        const unsigned address = static_cast<unsigned>(i * 16) & 0xFFFF;
        bytes += ":10";
        put(address >> 8);
        put(address & 0xFF);
        bytes += "00";
        unsigned sum = 0x10 + (address >> 8) + (address & 0xFF);
        for (int b = 0; b < 16; ++b) {
            const unsigned byte = random() & 0xFF;
            sum += byte;
            put(byte);
        }
        put((0x100 - (sum & 0xFF)) & 0xFF);
        bytes += "\r\n";
    }
    return bytes;
}

// Writes `copies` blocks back to back and the end record; answers the file's size.
std::size_t WriteFile(const QString& path, const std::string& block, int copies) {
    static constexpr std::string_view kEndRecord = ":00000001FF\r\n";
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        std::fprintf(stderr, "bench_upload: cannot write %s\n", qPrintable(path));
        std::exit(2);
    }
    for (int i = 0; i < copies; ++i) file.write(block.data(), static_cast<qint64>(block.size()));
    file.write(kEndRecord.data(), static_cast<qint64>(kEndRecord.size()));
    return block.size() * static_cast<std::size_t>(copies) + kEndRecord.size();
}

QHostAddress FreshLoopback() {
    std::mt19937 random{std::random_device{}()};
    return QHostAddress((127u << 24) | ((random() & 0xFFFF) << 8) | (2 + random() % 250));
}

// A unit that reads as fast as it can, with blocking calls on a thread of its own. As a unit it answers
// the queries and "DWN:", then times the upload from its "ACK:" to the last byte; as a plain reader (for
// nc) from the connection's arrival to the last byte.
class FastReader {
public:
    FastReader(bench::Socket listener, std::size_t expected, bool unit) {
        thread_ = std::thread([=, this] { elapsed_ = Run(listener, expected, unit); });
    }
    double Wait() {
        thread_.join();
        return elapsed_;
    }

private:
    static double Run(bench::Socket listener, std::size_t expected, bool unit) {
        const bench::Socket fd = bench::Accept(listener);
        std::vector<char> buffer(256 * 1024);
        std::string lines;
        auto start = Clock::now();
        std::size_t received = 0;
        bool streaming = !unit;
        while (received < expected) {
            const long got = bench::Receive(fd, buffer.data(), buffer.size());
            if (got <= 0) break;
            if (streaming) {
                received += static_cast<std::size_t>(got);
                continue;
            }
            lines.append(buffer.data(), static_cast<std::size_t>(got));
            std::size_t end;
            while (!streaming && (end = lines.find("\r\n")) != std::string::npos) {
                const std::string command = lines.substr(0, end);
                lines.erase(0, end + 2);
                std::string reply = command.substr(0, command.find(':')) + ":x,y,z\r\n";
                if (command == "DWN:") {
                    reply = "ACK:\r\n";
                    streaming = true;
                    start = Clock::now();
                    received = lines.size();
                }
                bench::Send(fd, reply);
            }
        }
        const double elapsed = Seconds(Clock::now() - start);
        if (received != expected) {
            std::fprintf(stderr, "bench_upload: %zu of %zu bytes arrived\n", received, expected);
            std::exit(4);
        }
        if (unit) bench::Send(fd, "ACK:\r\n");
        while (bench::Receive(fd, buffer.data(), buffer.size()) > 0) {
        }
        bench::Close(fd);
        return elapsed;
    }

    std::thread thread_;
    double elapsed_ = 0;
};

// Runs this program in one of its uploading roles and returns its `key value` lines.
std::map<std::string, double> RunUploader(const char* role, const QString& address, const QString& file) {
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(role), address, file});
    std::map<std::string, double> results;
    if (!child.waitForFinished(300'000) || child.exitCode() != 0) {
        std::fprintf(stderr, "bench_upload: %s failed\n", role);
        std::exit(5);
    }
    for (const QByteArray& line : child.readAllStandardOutput().split('\n')) {
        const auto parts = line.split(' ');
        if (parts.size() == 2) results[parts[0].toStdString()] = parts[1].toDouble();
    }
    return results;
}

// `nc -N` sends the file to a plain reader; answers the reader's time from connection to last byte.
double TimeNc(bench::Socket listener, const QString& address, const QString& file, std::size_t size) {
    FastReader reader(listener, size, false);
    if (!bench::SendWithNc(address, sim::SimUnit::kPort, file)) std::exit(1);
    return reader.Wait();
}

struct UploadRun {
    double seconds;
    double peakOverFile;  // the uploader's memory growth over the file's size
    double peakMib;       // the uploader's peak memory
    double freezeMs;      // its longest time without handling an event
};

UploadRun TimeUpload(bench::Socket listener, const QString& address, const QString& file, std::size_t size) {
    FastReader unit(listener, size, true);
    const auto memory = RunUploader("--upload", address, file);
    const double seconds = unit.Wait();
    return {seconds, (memory.at("peak_kib") - memory.at("idle_kib")) * 1024 / static_cast<double>(size),
            memory.at("peak_kib") / 1024, memory.at("freeze_ms")};
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

int Bench() {
    QTemporaryDir folder;
    const std::string block = GenerateBlock();
    const QString blockFile = folder.filePath(QStringLiteral("block.hex"));
    const std::size_t blockSize = WriteFile(blockFile, block, 1);
    const QHostAddress address = FreshLoopback();
    const QString addressText = address.toString();
    const bench::Socket listener = bench::Listen(address.toIPv4Address(), sim::SimUnit::kPort);

    std::vector<double> blockRuns;
    for (int run = 0; run < kCalibrationRuns; ++run)
        blockRuns.push_back(TimeNc(listener, addressText, blockFile, blockSize));
    const int blocks = std::clamp(
        static_cast<int>(std::ceil(std::chrono::duration<double>(kRunTarget).count() / Median(blockRuns))), 1,
        kMostBlocks);
    const QString file = folder.filePath(QStringLiteral("firmware.hex"));
    const std::size_t size = WriteFile(file, block, blocks);

    std::vector<double> uploads, ncs, ratios;
    double peak = 1e9;
    double peakMib = 1e9;
    double freeze = 0;
    double ncInAll = 0;
    for (int pair = 0; pair < kFewestPairs || ncInAll < kNcSecondsInAll; ++pair) {
        // Alternating which side goes first, so that neither always follows the other's traces.
        double nc = 0;
        if (pair % 2) nc = TimeNc(listener, addressText, file, size);
        const UploadRun upload = TimeUpload(listener, addressText, file, size);
        if (pair % 2 == 0) nc = TimeNc(listener, addressText, file, size);
        uploads.push_back(upload.seconds);
        ncs.push_back(nc);
        ratios.push_back(upload.seconds / nc);
        ncInAll += nc;
        peak = std::min(peak, upload.peakOverFile);
        peakMib = std::min(peakMib, upload.peakMib);
        freeze = std::max(freeze, upload.freezeMs);
    }
    bench::Close(listener);
    std::printf("upload_file_mib: %.1f\n", static_cast<double>(size) / (1 << 20));
    std::printf("upload_seconds: %.3f\nnc_seconds: %.3f\n", Median(uploads), Median(ncs));
    std::printf("upload_vs_nc_ratio: %.2f\n", Median(ratios));
    std::printf("upload_vs_nc_ratio_min: %.2f\n", *std::min_element(ratios.begin(), ratios.end()));
    std::printf("upload_vs_nc_ratio_max: %.2f\n", *std::max_element(ratios.begin(), ratios.end()));
    std::printf("upload_vs_nc_pairs: %zu\n", ratios.size());
    std::printf("upload_peak_rss_over_file: %.2f\n", peak);
    std::printf("upload_peak_rss_mib: %.1f\n", peakMib);
    std::printf("upload_longest_freeze_ms: %.1f\n", freeze);
    std::fflush(stdout);

    // A unit that reads 64 KiB/s: the simulated one, on this process's loop.
    sim::SimUnit slowUnit(FreshLoopback());
    slowUnit.upload.readRate = kSlowRate;
    if (!slowUnit.Listen()) return 1;
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--upload-slow"), slowUnit.Address().toString(), blockFile});
    QEventLoop loop;
    QObject::connect(&child, &QProcess::finished, &loop, &QEventLoop::quit);
    loop.exec();
    std::map<std::string, double> lagging;
    for (const QByteArray& line : child.readAllStandardOutput().split('\n')) {
        const auto parts = line.split(' ');
        if (parts.size() == 2) lagging[parts[0].toStdString()] = parts[1].toDouble();
    }
    if (child.exitCode() != 0 || !lagging.count("latency_ms")) return 1;
    std::printf("upload_lagging_rss_growth_kib: %.0f\n", lagging.at("growth_kib"));
    std::printf("upload_menu_latency_ms: %.1f\n", lagging.at("latency_ms"));
    std::fflush(stdout);

    // Closed mid-upload: from the request until the process has ended.
    std::vector<const char*> endings{"exit", "close"};
    for (const char* outside : bench::OutsideEndings()) endings.push_back(outside);
    for (const char* how : endings) {
        std::vector<double> times;
        for (int run = 0; run < kExitRuns; ++run) {
            // A unit of its own: the last window's upload may still be running out at the last unit, which
            // takes one upload at a time (where the system lets bytes already handed over reach it: Wine).
            sim::SimUnit unit(FreshLoopback());
            unit.upload.readRate = kSlowRate;
            if (!unit.Listen()) return 1;
            QProcess closing;
            closing.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            // The simulated unit lives on this process's loop: it runs while the child is waited for.
            Clock::time_point asked{};
            Clock::time_point ended{};
            QEventLoop waiting;
            QByteArray said;
            QObject::connect(&closing, &QProcess::readyReadStandardOutput, &waiting, [&] {
                said += closing.readAllStandardOutput();
                if (asked != Clock::time_point{} || !said.contains('\n')) return;
                asked = Clock::time_point(Clock::duration(said.mid(6).trimmed().toLongLong()));
                if (std::string(how) != "exit" && std::string(how) != "close") {
                    asked = Clock::now();
                    bench::EndFromOutside(how, closing.processId());
                }
            });
            QObject::connect(&closing, &QProcess::finished, &waiting, [&] {
                ended = Clock::now();
                waiting.quit();
            });
            closing.start(QCoreApplication::applicationFilePath(),
                          {QStringLiteral("--close-") + QString::fromLatin1(how), unit.Address().toString(),
                           blockFile});
            waiting.exec();
            if (asked == Clock::time_point{}) {
                std::fprintf(stderr, "bench_upload: the window to be ended by %s did not get so far (%d)\n",
                             how, closing.exitCode());
                return 1;
            }
            times.push_back(Seconds(ended - asked) * 1000);
        }
        std::printf("upload_%s_ms: %.1f\n", how, Median(times));
    }
    return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    // Made by the benchmark and inherited by its windows: a window killed or closed mid-upload never gets
    // to remove a folder of its own.
    const testsupport::PrivateRuntimeFolder runtimeFolder("varnel-bench-runtime");
    if (argc == 4) {
        if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        testsupport::FindWindowFonts();
        QApplication app(argc, argv);
        const QString address = QString::fromLocal8Bit(argv[2]);
        const QString file = QString::fromLocal8Bit(argv[3]);
        if (std::string(argv[1]) == "--upload") return UploadFast(address, file);
        if (std::string(argv[1]) == "--upload-slow") return UploadSlow(address, file);
        if (std::string(argv[1]).starts_with("--close-"))
            return UploadAndClose(QString::fromLatin1(argv[1] + 8), address, file);
        return 2;
    }
    QCoreApplication app(argc, argv);
    return Bench();
}
