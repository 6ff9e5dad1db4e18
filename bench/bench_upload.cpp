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
// Prints: upload_file_mib, upload_seconds, nc_seconds (medians), upload_vs_nc_ratio (median of the
//         pairs) with upload_vs_nc_ratio_min, _max and upload_vs_nc_pairs, upload_peak_rss_over_file,
//         upload_longest_freeze_ms (reading, checking and streaming the file), upload_lagging_rss_growth_kib,
//         upload_menu_latency_ms, upload_exit_ms, upload_close_ms, upload_sigterm_ms (medians).

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QEventLoop>
#include <QLabel>
#include <QProcess>
#include <QProgressBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QWindow>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/Dialogs.h"
#include "app/MainForm.h"
#include "discovery/InterfaceList.h"
#include "sim/SimUnit.h"
#include "tests/support/PrivateRuntimeFolder.h"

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

// ---- Measuring the process itself ----

long StatusKib(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
    return -1;
}

// Sets VmHWM back to the present VmRSS, so that the peak measured next belongs to what follows.
bool ResetPeakRss() {
    return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5");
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
    const long idle = StatusKib("VmRSS:");
    const bool reset = ResetPeakRss();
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
    std::printf("idle_kib %ld\npeak_kib %ld\npeak_reset %d\nfreeze_ms %.1f\n", idle, StatusKib("VmHWM:"),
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
    long low = StatusKib("VmRSS:"), high = low;
    const int firstLine = form.LineIndex;
    RunUntil(
        [&] {
            const long now = StatusKib("VmRSS:");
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
    std::ofstream file(path.toStdString(), std::ios::binary | std::ios::trunc);
    for (int i = 0; i < copies; ++i) file << block;
    file << kEndRecord;
    return block.size() * static_cast<std::size_t>(copies) + kEndRecord.size();
}

in_addr FreshLoopback() {
    std::mt19937 random{std::random_device{}()};
    in_addr address{};
    address.s_addr = htonl((127u << 24) | ((random() & 0xFFFF) << 8) | (2 + random() % 250));
    return address;
}

int ListenOn(in_addr address) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(sim::SimUnit::kPort);
    where.sin_addr = address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 || listen(fd, 4) != 0) {
        std::perror("bench_upload: listen");
        std::exit(2);
    }
    return fd;
}

// A unit that reads as fast as it can, with blocking calls on a thread of its own. As a unit it answers
// the queries and "DWN:", then times the upload from its "ACK:" to the last byte; as a plain reader (for
// nc) from the connection's arrival to the last byte.
class FastReader {
public:
    FastReader(int listener, std::size_t expected, bool unit) {
        thread_ = std::thread([=, this] { elapsed_ = Run(listener, expected, unit); });
    }
    double Wait() {
        thread_.join();
        return elapsed_;
    }

private:
    static double Run(int listener, std::size_t expected, bool unit) {
        const int fd = accept(listener, nullptr, nullptr);
        std::vector<char> buffer(256 * 1024);
        std::string lines;
        auto start = Clock::now();
        std::size_t received = 0;
        bool streaming = !unit;
        while (received < expected) {
            const ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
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
                send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
            }
        }
        const double elapsed = Seconds(Clock::now() - start);
        if (received != expected) {
            std::fprintf(stderr, "bench_upload: %zu of %zu bytes arrived\n", received, expected);
            std::exit(4);
        }
        if (unit) send(fd, "ACK:\r\n", 6, MSG_NOSIGNAL);
        while (recv(fd, buffer.data(), buffer.size(), 0) > 0) {
        }
        close(fd);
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
double TimeNc(int listener, const QString& address, const QString& file, std::size_t size) {
    FastReader reader(listener, size, false);
    const QString command =
        QStringLiteral("exec nc -N %1 %2 < '%3'").arg(address).arg(sim::SimUnit::kPort).arg(file);
    if (QProcess::execute(QStringLiteral("sh"), {QStringLiteral("-c"), command}) != 0) {
        std::fprintf(stderr, "bench_upload: nc failed (is netcat-openbsd installed?)\n");
        std::exit(1);
    }
    return reader.Wait();
}

struct UploadRun {
    double seconds;
    double peakOverFile;  // the uploader's memory growth over the file's size
    double freezeMs;      // its longest time without handling an event
};

UploadRun TimeUpload(int listener, const QString& address, const QString& file, std::size_t size) {
    FastReader unit(listener, size, true);
    const auto memory = RunUploader("--upload", address, file);
    const double seconds = unit.Wait();
    return {seconds, (memory.at("peak_kib") - memory.at("idle_kib")) * 1024 / static_cast<double>(size),
            memory.at("freeze_ms")};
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
    const in_addr address = FreshLoopback();
    const QString addressText = QString::fromLatin1(inet_ntoa(address));
    const int listener = ListenOn(address);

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
        freeze = std::max(freeze, upload.freezeMs);
    }
    close(listener);
    std::printf("upload_file_mib: %.1f\n", static_cast<double>(size) / (1 << 20));
    std::printf("upload_seconds: %.3f\nnc_seconds: %.3f\n", Median(uploads), Median(ncs));
    std::printf("upload_vs_nc_ratio: %.2f\n", Median(ratios));
    std::printf("upload_vs_nc_ratio_min: %.2f\n", *std::min_element(ratios.begin(), ratios.end()));
    std::printf("upload_vs_nc_ratio_max: %.2f\n", *std::max_element(ratios.begin(), ratios.end()));
    std::printf("upload_vs_nc_pairs: %zu\n", ratios.size());
    std::printf("upload_peak_rss_over_file: %.2f\n", peak);
    std::printf("upload_longest_freeze_ms: %.1f\n", freeze);
    std::fflush(stdout);

    // A unit that reads 64 KiB/s: the simulated one, on this process's loop.
    sim::SimUnit slowUnit(QHostAddress(QString::fromLatin1(inet_ntoa(FreshLoopback()))));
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
    for (const char* how : {"exit", "close", "sigterm"}) {
        std::vector<double> times;
        for (int run = 0; run < kExitRuns; ++run) {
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
                if (std::string(how) == "sigterm") {
                    asked = Clock::now();
                    ::kill(static_cast<pid_t>(closing.processId()), SIGTERM);
                }
            });
            QObject::connect(&closing, &QProcess::finished, &waiting, [&] {
                ended = Clock::now();
                waiting.quit();
            });
            closing.start(QCoreApplication::applicationFilePath(),
                          {QStringLiteral("--close-") + QString::fromLatin1(how),
                           slowUnit.Address().toString(), blockFile});
            waiting.exec();
            if (asked == Clock::time_point{}) return 1;
            times.push_back(Seconds(ended - asked) * 1000);
        }
        std::printf("upload_%s_ms: %.1f\n", how, Median(times));
    }
    return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc == 4) {
        if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
        const testsupport::PrivateRuntimeFolder runtimeFolder("varnel-bench-runtime");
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
