// bench_fleet: how `varnel upload` copes with a fleet. A hundred simulated units, each taking its upload
// off the wire at 64 KiB/s, get a 256 KiB firmware file all at once (`--parallel 100`); the same file to
// one of them alone is the yardstick. Ideally the fleet takes no longer than one unit: the units are the
// slow side, and the program only has to keep every one of them fed.
//
// The units run in a process of their own (the simulated-unit program), so that their reading competes
// with the uploader only for the processor, never for its event loop, and the uploader's memory is its
// own. The single and the fleet upload alternate over a few rounds in the same run; the median round
// counts. After every upload each unit's stored bytes are compared with the file.
//
// Prints: fleet_units, fleet_file_kib, fleet_single_seconds, fleet_seconds (medians),
//         fleet_vs_single_ratio (median of the rounds) with fleet_vs_single_ratio_min and _max,
//         fleet_peak_rss_mib (the largest of the fleet uploads).

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr int kUnits = 100;
constexpr std::size_t kFileBytes = 256 * 1024;
constexpr int kReadRate = 64 * 1024;  // bytes per second, per unit
// Rounds of one single and one fleet upload, alternating which goes first; their median counts.
constexpr int kRounds = 3;
// Attempts at finding a free block of loopback addresses for the units.
constexpr int kAddressBlocks = 3;
constexpr auto kSimStartLimit = 30s;
// The unit ends an upload at the file's end record; this only keeps a stalled upload from hanging the run.
constexpr auto kSimQuiet = 20s;
constexpr int kFinalTimeoutSeconds = 60;

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The benchmark's temporary folder, removed however the program ends by returning or exiting.
fs::path gFolder;

[[noreturn]] void Fail(const std::string& message) {
    std::fprintf(stderr, "bench_fleet: %s\n", message.c_str());
    std::exit(1);
}

// ---- The firmware file ----

// One Intel HEX record, CR LF included.
std::string Record(unsigned type, unsigned address, const std::vector<unsigned>& data) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string line = ":";
    unsigned sum = 0;
    const auto put = [&](unsigned byte) {
        line += kHex[(byte >> 4) & 0xF];
        line += kHex[byte & 0xF];
        sum += byte;
    };
    put(static_cast<unsigned>(data.size()));
    put((address >> 8) & 0xFF);
    put(address & 0xFF);
    put(type);
    for (const unsigned byte : data) put(byte);
    put((0x100 - (sum & 0xFF)) & 0xFF);
    return line + "\r\n";
}

// A well-formed Intel HEX file of about kFileBytes: 16-byte data records, an extended linear address
// record at each 64 KiB boundary, the end record last (where a unit knows the upload is complete).
std::string FirmwareFile() {
    const std::string end = Record(0x01, 0, {});
    std::mt19937 random(7);
    std::string file;
    unsigned address = 0;
    while (true) {
        std::string record;
        if ((address & 0xFFFF) == 0 && address != 0)
            record = Record(0x04, 0, {(address >> 24) & 0xFF, (address >> 16) & 0xFF});
        std::vector<unsigned> data(16);
        for (unsigned& byte : data) byte = random() & 0xFF;
        record += Record(0x00, address & 0xFFFF, data);
        if (file.size() + record.size() + end.size() > kFileBytes) break;
        file += record;
        address += 16;
    }
    return file + end;
}

// ---- Processes ----

struct Finished {
    int status = -1;
    double seconds = 0;
    long peakKib = 0;  // the child's own peak resident memory
};

// Starts a program with standard input from /dev/null and standard output and error into files. It is
// ended with this one, however this one ends: no simulated unit outlives a benchmark that failed.
pid_t Spawn(const std::vector<std::string>& arguments, const fs::path& out, const fs::path& err) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) Fail(std::string("cannot fork: ") + std::strerror(errno));
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(126);
        const int in = open("/dev/null", O_RDONLY);
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || o < 0 || e < 0 || dup2(in, 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// Runs a program to its end, timed from start to exit, with the peak memory the kernel kept for it.
Finished Run(const std::vector<std::string>& arguments, const fs::path& out, const fs::path& err) {
    const auto start = Clock::now();
    const pid_t pid = Spawn(arguments, out, err);
    Finished finished;
    rusage usage{};
    if (wait4(pid, &finished.status, 0, &usage) != pid) Fail("lost the child process");
    finished.seconds = Seconds(Clock::now() - start);
    finished.peakKib = usage.ru_maxrss;
    return finished;
}

std::string ReadAll(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// ---- The simulated units ----

class Units {
public:
    Units(const fs::path& folder, std::vector<std::string> addresses)
        : folder_(folder), addresses_(std::move(addresses)) {
        std::vector<std::string> arguments{SIM_PROGRAM,
                                           "--read-rate",
                                           std::to_string(kReadRate),
                                           "--quiet-ms",
                                           std::to_string(std::chrono::milliseconds(kSimQuiet).count()),
                                           "--store",
                                           Store(0).string()};
        for (const std::string& address : addresses_) {
            arguments.push_back("--address");
            arguments.push_back(address);
        }
        pid_ = Spawn(arguments, folder_ / "sim.out", folder_ / "sim.err");
    }
    ~Units() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }

    // Waits until every unit listens; false when the program gave up (an address taken, say).
    bool Ready() {
        const auto deadline = Clock::now() + kSimStartLimit;
        while (Clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            std::istringstream out(ReadAll(folder_ / "sim.out"));
            int listening = 0;
            for (std::string line; std::getline(out, line);)
                if (line.find(" listening on ") != std::string::npos) ++listening;
            if (listening == static_cast<int>(addresses_.size())) return true;
            std::this_thread::sleep_for(20ms);
        }
        Fail("the simulated units did not start within " + std::to_string(kSimStartLimit.count()) + " s");
    }

    const std::vector<std::string>& Addresses() const { return addresses_; }
    std::string Errors() const { return ReadAll(folder_ / "sim.err"); }

    // Where unit `n` (0 for the first) stores its upload.
    fs::path Store(std::size_t n) const {
        const fs::path first = folder_ / "stored";
        return n == 0 ? first : fs::path(first.string() + "." + std::to_string(n + 1));
    }
    void ForgetStores() const {
        for (std::size_t n = 0; n < addresses_.size(); ++n) fs::remove(Store(n));
    }

private:
    fs::path folder_;
    std::vector<std::string> addresses_;
    pid_t pid_ = -1;
};

// A block of loopback addresses picked at random, so that other programs on the machine listening on the
// units' port at 127.0.0.x do not collide with these.
std::vector<std::string> AddressBlock(std::mt19937& random) {
    const unsigned second = 1 + random() % 254;
    const unsigned third = random() % 256;
    std::vector<std::string> addresses;
    for (int n = 1; n <= kUnits; ++n)
        addresses.push_back("127." + std::to_string(second) + "." + std::to_string(third) + "." +
                            std::to_string(n));
    return addresses;
}

// ---- One upload and its checks ----

// `varnel upload` of the file to the first `count` units; fails the benchmark unless every unit reports
// success and stores exactly the file.
Finished Upload(const Units& units, std::size_t count, const fs::path& folder, const fs::path& file,
                const std::string& bytes) {
    units.ForgetStores();
    std::vector<std::string> arguments{VARNEL_PROGRAM,
                                       "upload",
                                       "--json",
                                       "--parallel",
                                       std::to_string(kUnits),
                                       "--final-timeout",
                                       std::to_string(kFinalTimeoutSeconds),
                                       file.string()};
    const std::vector<std::string>& all = units.Addresses();
    arguments.insert(arguments.end(), all.begin(), all.begin() + static_cast<std::ptrdiff_t>(count));
    const fs::path out = folder / "varnel.out";
    const fs::path err = folder / "varnel.err";
    const Finished finished = Run(arguments, out, err);

    // What the programs said goes with a failure they reported; a unit storing the wrong bytes is news
    // that nobody reported.
    const auto fail = [&](const std::string& what) {
        std::fprintf(stderr, "%s%s", ReadAll(err).c_str(), units.Errors().c_str());
        Fail(what);
    };
    if (!WIFEXITED(finished.status) || WEXITSTATUS(finished.status) != 0)
        fail("varnel upload to " + std::to_string(count) + " units ended with status " +
             std::to_string(finished.status));
    std::set<std::string> succeeded;
    std::istringstream results(ReadAll(out));
    for (std::string line; std::getline(results, line);) {
        const QJsonObject result = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
        if (result.value(QStringLiteral("result")).toString() == QStringLiteral("ok"))
            succeeded.insert(result.value(QStringLiteral("address")).toString().toStdString());
    }
    if (succeeded.size() != count)
        fail(std::to_string(succeeded.size()) + " of " + std::to_string(count) + " units reported success");
    for (std::size_t n = 0; n < count; ++n) {
        const std::string stored = ReadAll(units.Store(n));
        if (stored != bytes)
            Fail(all[n] + " stored " + std::to_string(stored.size()) + " bytes that are not the file's " +
                 std::to_string(bytes.size()));
    }
    return finished;
}

int Bench() {
    const fs::path folder = [] {
        std::string name = (fs::temp_directory_path() / "varnel-bench-fleet-XXXXXX").string();
        if (!mkdtemp(name.data())) Fail("cannot make a temporary folder");
        return fs::path(name);
    }();
    gFolder = folder;
    std::atexit([] {
        std::error_code ignored;
        fs::remove_all(gFolder, ignored);
    });
    const std::string bytes = FirmwareFile();
    const fs::path file = folder / "firmware.hex";
    std::ofstream(file, std::ios::binary) << bytes;

    std::mt19937 random{std::random_device{}()};
    std::optional<Units> units;
    for (int attempt = 0; attempt < kAddressBlocks && !units; ++attempt) {
        const std::vector<std::string> addresses = AddressBlock(random);
        units.emplace(folder, addresses);
        if (!units->Ready()) {
            std::fprintf(stderr, "%s", units->Errors().c_str());
            units.reset();
        }
    }
    if (!units) Fail("found no free block of loopback addresses for the units");

    std::vector<double> singles, fleets, ratios;
    long peakKib = 0;
    for (int round = 0; round < kRounds; ++round) {
        // Alternating which goes first, so that neither always follows the other's traces.
        double single = 0;
        if (round % 2) single = Upload(*units, 1, folder, file, bytes).seconds;
        const Finished fleet = Upload(*units, kUnits, folder, file, bytes);
        if (round % 2 == 0) single = Upload(*units, 1, folder, file, bytes).seconds;
        singles.push_back(single);
        fleets.push_back(fleet.seconds);
        ratios.push_back(fleet.seconds / single);
        peakKib = std::max(peakKib, fleet.peakKib);
    }
    units.reset();

    std::printf("fleet_units: %d\n", kUnits);
    std::printf("fleet_file_kib: %.1f\n", static_cast<double>(bytes.size()) / 1024);
    std::printf("fleet_single_seconds: %.2f\nfleet_seconds: %.2f\n", Median(singles), Median(fleets));
    std::printf("fleet_vs_single_ratio: %.2f\n", Median(ratios));
    std::printf("fleet_vs_single_ratio_min: %.2f\n", *std::min_element(ratios.begin(), ratios.end()));
    std::printf("fleet_vs_single_ratio_max: %.2f\n", *std::max_element(ratios.begin(), ratios.end()));
    std::printf("fleet_peak_rss_mib: %.1f\n", static_cast<double>(peakKib) / 1024);
    return 0;
}

}  // namespace

int main() {
    return Bench();
}
