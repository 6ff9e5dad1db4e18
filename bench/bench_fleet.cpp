// bench_fleet: how `varnel upload` copes with a fleet. A hundred simulated units, each taking its upload
// off the wire at 64 KiB/s, get a 256 KiB firmware file all at once (`--parallel 100`); the same file to
// one of them alone is the yardstick. Ideally the fleet takes no longer than one unit: the units are the
// slow side, and the program only has to keep every one of them fed. Two more fleets the same way:
// a hundred units as small as embedded ones (8 KB/s through a 4 KiB receive buffer, a 64 KiB file, the
// program's default settings), and a thousand units at 64 KiB/s with the 256 KiB file (`--parallel 1000`).
//
// The units run in processes of their own (the simulated-unit program; the thousand spread over a few),
// so that their reading competes with the uploader only for the processor, never for its event loop, and
// the uploader's memory is its own. The single and the fleet upload alternate over a few rounds in the
// same run; the median round counts. After every upload each unit's stored bytes are compared with the
// file.
//
// The largest fleet, fleet_10000: ten thousand units in ten processes of a thousand, at 64 KiB/s each,
// with a file of 4,096 lines (256 KiB) that every unit waits a quiet half second after (the simulated
// unit's own default), as a unit that waits for a quiet line does. Against one unit alone of the same
// units it prints the ratio, the peak memory, how many units failed (or stored anything but the file)
// and the longest any unit's stream sat idle while the unit could take more, measured on the unit's
// side; and the curve: the same file and pace to 100, 1,000 and 10,000 of the units.
//
// A fourth fleet is verified: a thousand units that restart 10 s after their upload, updated with
// `--parallel 1000 --expect-version`, against one unit's plain upload plus those 10 s. Units waiting for
// their restart hold no upload place, so the whole fleet ideally takes no longer than that.
//
// Prints: fleet_units, fleet_file_kib, fleet_single_seconds, fleet_seconds (medians),
//         fleet_vs_single_ratio (median of the rounds) with fleet_vs_single_ratio_min and _max,
//         fleet_peak_rss_mib (the largest of the fleet uploads); the same with the prefixes fleet_small_
//         and fleet_1000_ for the other two fleets; fleet_verify_ratio (the verified fleet's time over one
//         unit's upload plus the restart) and fleet_verify_peak_rss_mib; fleet_10000_vs_single_ratio (with
//         _min and _max), fleet_10000_peak_rss_mib, fleet_10000_failed, fleet_10000_longest_idle_ms and
//         fleet_10000_curve_ratio_100, _1000 and _10000 (medians of the rounds).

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

struct Scenario {
    const char* prefix;  // of the figures' names
    int units;
    std::size_t fileBytes;
    int readRate;        // bytes per second, per unit
    int receiveBuffer;   // the units' kernel receive buffer; 0: the system's
    int processes;       // of the simulated-unit program, the units spread over them
    int rounds;          // of one single and one fleet upload, alternating which goes first
    bool finalTimeout;   // pass kFinalTimeoutSeconds rather than the program's default
    int restartSeconds = 0;  // the units restart this long after an upload, and are verified; 0: neither
    // The curve's fleets (fleet sizes up to `units`), counting failures rather than stopping at the first,
    // with the file's records of this many data bytes ended by LF alone, and the units' own quiet time.
    bool curve = false;
    unsigned recordBytes = 16;
};

constexpr Scenario kScenarios[] = {
    {"fleet", 100, 256 * 1024, 64 * 1024, 0, 1, 3, true},
    {"fleet_small", 100, 64 * 1024, 8000, 4096, 1, 2, false},
    {"fleet_1000", 1000, 256 * 1024, 64 * 1024, 0, 4, 2, false},
    {"fleet_verify", 1000, 64 * 1024, 64 * 1024, 0, 4, 1, false, 10},
    {"fleet_10000", 10000, 256 * 1024, 64 * 1024, 0, 10, 3, false, 0, true, 26},
};

// The fleets of the curve, the largest last.
constexpr int kCurve[] = {100, 1000, 10000};

// The versions the verified fleet's units run before and after their update.
constexpr const char* kVersionBefore = "2.10";
constexpr const char* kVersionAfter = "2.11";

// Attempts at finding a free block of loopback addresses for the units.
constexpr int kAddressBlocks = 3;
constexpr auto kSimStartLimit = 60s;
// The unit ends an upload at the file's end record; this only keeps a stalled upload from hanging the run.
constexpr auto kSimQuiet = 20s;
// The curve's units answer after a quiet half second, as the simulated unit does unless told otherwise.
constexpr std::chrono::milliseconds kUnitQuiet{500};
constexpr int kFinalTimeoutSeconds = 60;

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The fleet's time over one unit's: the rounds' median, and their least and most.
void PrintRatios(const std::string& prefix, const std::vector<double>& ratios) {
    std::printf("%s_vs_single_ratio: %.2f\n", prefix.c_str(), Median(ratios));
    std::printf("%s_vs_single_ratio_min: %.2f\n", prefix.c_str(), *std::min_element(ratios.begin(), ratios.end()));
    std::printf("%s_vs_single_ratio_max: %.2f\n", prefix.c_str(), *std::max_element(ratios.begin(), ratios.end()));
}

// The benchmark's temporary folder, removed however the program ends by returning or exiting.
fs::path gFolder;

[[noreturn]] void Fail(const std::string& message) {
    std::fprintf(stderr, "bench_fleet: %s\n", message.c_str());
    std::exit(1);
}

// ---- The firmware file ----

// One Intel HEX record, its line end included.
std::string Record(unsigned type, unsigned address, const std::vector<unsigned>& data,
                   const char* end = "\r\n") {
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
    return line + end;
}

// A well-formed Intel HEX file of about `size` bytes: data records of `recordBytes` bytes, none across a
// 64 KiB boundary, an extended linear address record at each, the end record last (where a unit knows the
// upload is complete). Lines end in CR LF, or in LF alone when `lf`.
std::string FirmwareFile(std::size_t size, unsigned recordBytes = 16, bool lf = false) {
    const char* lineEnd = lf ? "\n" : "\r\n";
    const std::string end = Record(0x01, 0, {}, lineEnd);
    std::mt19937 random(7);
    std::string file;
    unsigned address = 0;
    while (true) {
        std::string record;
        if ((address & 0xFFFF) + recordBytes > 0x10000) address = (address | 0xFFFF) + 1;
        if ((address & 0xFFFF) == 0 && address != 0)
            record = Record(0x04, 0, {(address >> 24) & 0xFF, (address >> 16) & 0xFF}, lineEnd);
        std::vector<unsigned> data(recordBytes);
        for (unsigned& byte : data) byte = random() & 0xFF;
        record += Record(0x00, address & 0xFFFF, data, lineEnd);
        if (file.size() + record.size() + end.size() > size) break;
        file += record;
        address += recordBytes;
    }
    return file + end;
}

// What a unit stores of a file: each of its lines followed by CR LF.
std::string AsStored(const std::string& file) {
    std::string stored;
    for (std::size_t start = 0; start < file.size();) {
        const std::size_t end = std::min(file.find_first_of("\r\n", start), file.size());
        stored.append(file, start, end - start).append("\r\n");
        start = end + (file.compare(end, 2, "\r\n") == 0 ? 2 : 1);
    }
    return stored;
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
    // `restart`: the units restart after an upload, as the scenario says.
    Units(const fs::path& folder, const Scenario& scenario, std::vector<std::string> addresses, bool restart = false)
        : folder_(folder), addresses_(std::move(addresses)) {
        perProcess_ = (addresses_.size() + static_cast<std::size_t>(scenario.processes) - 1) /
                      static_cast<std::size_t>(scenario.processes);
        for (std::size_t first = 0, p = 0; first < addresses_.size(); first += perProcess_, ++p) {
            // Named by address, the units answer no discovery: nothing else on the machine hears them.
            const auto quiet = scenario.curve ? kUnitQuiet : std::chrono::milliseconds(kSimQuiet);
            std::vector<std::string> arguments{SIM_PROGRAM,   "--no-discovery",
                                               "--read-rate", std::to_string(scenario.readRate),
                                               "--quiet-ms",  std::to_string(quiet.count()),
                                               "--store",     StoreBase(p).string()};
            if (restart) {
                for (const std::string& option :
                     {std::string("--restart-seconds"), std::to_string(scenario.restartSeconds),
                      std::string("--firmware-version"), std::string(kVersionBefore),
                      std::string("--firmware-version-after-upload"), std::string(kVersionAfter)})
                    arguments.push_back(option);
            }
            if (scenario.receiveBuffer > 0) {
                arguments.push_back("--receive-buffer");
                arguments.push_back(std::to_string(scenario.receiveBuffer));
            }
            for (std::size_t n = first; n < std::min(addresses_.size(), first + perProcess_); ++n) {
                arguments.push_back("--address");
                arguments.push_back(addresses_[n]);
            }
            pids_.push_back(Spawn(arguments, Out(p), Err(p)));
        }
    }
    ~Units() {
        for (const pid_t pid : pids_)
            if (pid > 0) kill(pid, SIGTERM);
        for (const pid_t pid : pids_)
            if (pid > 0) waitpid(pid, nullptr, 0);
    }

    // Waits until every unit listens; false when a program gave up (an address taken, say).
    bool Ready() {
        const auto deadline = Clock::now() + kSimStartLimit;
        while (Clock::now() < deadline) {
            int listening = 0;
            for (std::size_t p = 0; p < pids_.size(); ++p) {
                int status = 0;
                if (waitpid(pids_[p], &status, WNOHANG) == pids_[p]) {
                    pids_[p] = -1;
                    return false;
                }
                std::istringstream out(ReadAll(Out(p)));
                for (std::string line; std::getline(out, line);)
                    if (line.find(" listening on ") != std::string::npos) ++listening;
            }
            if (listening == static_cast<int>(addresses_.size())) return true;
            std::this_thread::sleep_for(50ms);
        }
        Fail("the simulated units did not start within " + std::to_string(kSimStartLimit.count()) + " s");
    }

    const std::vector<std::string>& Addresses() const { return addresses_; }
    // How far each program's output has come, for reading what it says from there on.
    std::vector<std::size_t> OutputSizes() const {
        std::vector<std::size_t> sizes;
        for (std::size_t p = 0; p < pids_.size(); ++p) sizes.push_back(ReadAll(Out(p)).size());
        return sizes;
    }
    // The longest any unit waited for bytes while it could take more, in the uploads that ended since
    // the programs' outputs had `from` bytes, in milliseconds.
    long LongestIdleSince(const std::vector<std::size_t>& from) const {
        long longest = 0;
        for (std::size_t p = 0; p < pids_.size(); ++p) {
            std::istringstream out(ReadAll(Out(p)).substr(std::min(from[p], ReadAll(Out(p)).size())));
            for (std::string line; std::getline(out, line);) {
                const std::size_t at = line.find("longest idle ");
                if (at != std::string::npos) longest = std::max(longest, std::atol(line.c_str() + at + 13));
            }
        }
        return longest;
    }
    std::string Errors() const {
        std::string errors;
        for (std::size_t p = 0; p < pids_.size(); ++p) errors += ReadAll(Err(p));
        return errors;
    }

    // Where unit `n` (0 for the first) stores its upload: its program's store, numbered within it.
    fs::path Store(std::size_t n) const {
        const fs::path first = StoreBase(n / perProcess_);
        const std::size_t index = n % perProcess_;
        return index == 0 ? first : fs::path(first.string() + "." + std::to_string(index + 1));
    }
    void ForgetStores() const {
        for (std::size_t n = 0; n < addresses_.size(); ++n) fs::remove(Store(n));
    }

private:
    fs::path StoreBase(std::size_t process) const { return folder_ / ("stored-" + std::to_string(process)); }
    fs::path Out(std::size_t process) const { return folder_ / ("sim-" + std::to_string(process) + ".out"); }
    fs::path Err(std::size_t process) const { return folder_ / ("sim-" + std::to_string(process) + ".err"); }

    fs::path folder_;
    std::vector<std::string> addresses_;
    std::size_t perProcess_ = 1;
    std::vector<pid_t> pids_;
};

// Loopback addresses picked at random, 250 to a /24, so that other programs on the machine listening on
// the units' port at 127.0.0.x do not collide with these.
std::vector<std::string> AddressBlock(std::mt19937& random, int count) {
    const unsigned second = 1 + random() % 254;
    const unsigned third = random() % (256 - static_cast<unsigned>(count / 250 + 1));
    std::vector<std::string> addresses;
    for (int n = 0; n < count; ++n)
        addresses.push_back("127." + std::to_string(second) + "." + std::to_string(third + n / 250) + "." +
                            std::to_string(1 + n % 250));
    return addresses;
}

// ---- One upload and its checks ----

struct Attempted {
    Finished finished;
    std::size_t failed = 0;  // units that did not report success or stored anything but the file
};

Attempted Attempt(const Scenario& scenario, const Units& units, std::size_t count, const fs::path& folder,
                  const fs::path& file, const std::string& bytes, bool verify = false);

// `varnel upload` of the file to the first `count` units; fails the benchmark unless every unit reports
// success and stores exactly the file.
Finished Upload(const Scenario& scenario, const Units& units, std::size_t count, const fs::path& folder,
                const fs::path& file, const std::string& bytes, bool verify = false) {
    const Attempted attempted = Attempt(scenario, units, count, folder, file, bytes, verify);
    if (attempted.failed > 0) {
        std::fprintf(stderr, "%s%s", ReadAll(folder / "varnel.err").c_str(), units.Errors().c_str());
        Fail(std::to_string(attempted.failed) + " of " + std::to_string(count) +
             " units failed or stored bytes that are not the file");
    }
    return attempted.finished;
}

// The same, counting the units that failed or stored anything but the file: `bytes` as a unit stores it.
Attempted Attempt(const Scenario& scenario, const Units& units, std::size_t count, const fs::path& folder,
                  const fs::path& file, const std::string& bytes, bool verify) {
    units.ForgetStores();
    std::vector<std::string> arguments{VARNEL_PROGRAM, "upload", "--json", "--parallel",
                                       std::to_string(scenario.units)};
    if (verify) {
        arguments.push_back("--expect-version");
        arguments.push_back(kVersionAfter);
    }
    if (scenario.finalTimeout) {
        arguments.push_back("--final-timeout");
        arguments.push_back(std::to_string(kFinalTimeoutSeconds));
    }
    arguments.push_back(file.string());
    const std::vector<std::string>& all = units.Addresses();
    arguments.insert(arguments.end(), all.begin(), all.begin() + static_cast<std::ptrdiff_t>(count));
    const fs::path out = folder / "varnel.out";
    const fs::path err = folder / "varnel.err";
    const Finished finished = Run(arguments, out, err);

    // A failed unit makes varnel end with 1; anything else is the program's own failure.
    if (!WIFEXITED(finished.status) || WEXITSTATUS(finished.status) > 1) {
        std::fprintf(stderr, "%s%s", ReadAll(err).c_str(), units.Errors().c_str());
        Fail("varnel upload to " + std::to_string(count) + " units ended with status " +
             std::to_string(finished.status));
    }
    std::set<std::string> succeeded;
    std::istringstream results(ReadAll(out));
    for (std::string line; std::getline(results, line);) {
        const QJsonObject result = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
        if (result.value(QStringLiteral("result")).toString() == QStringLiteral("ok"))
            succeeded.insert(result.value(QStringLiteral("address")).toString().toStdString());
    }
    Attempted attempted{finished, count - std::min(count, succeeded.size())};
    // A unit storing the wrong bytes is news that nobody reported.
    for (std::size_t n = 0; n < count; ++n) {
        if (!succeeded.count(all[n])) continue;
        const std::string stored = ReadAll(units.Store(n));
        if (stored == bytes) continue;
        if (attempted.failed++ == 0)
            std::fprintf(stderr, "bench_fleet: %s stored %zu bytes that are not the file's %zu\n",
                         all[n].c_str(), stored.size(), bytes.size());
    }
    return attempted;
}

// Units own their processes and are never copied: they are made in place.
void StartUnits(std::optional<Units>& units, const fs::path& folder, const Scenario& scenario,
                std::mt19937& random, int count, bool restart) {
    units.reset();
    for (int attempt = 0; attempt < kAddressBlocks && !units; ++attempt) {
        units.emplace(folder, scenario, AddressBlock(random, count), restart);
        if (!units->Ready()) {
            std::fprintf(stderr, "%s", units->Errors().c_str());
            units.reset();
        }
    }
    if (!units) Fail("found no free block of loopback addresses for the units");
}

// Units that restart are on the new version after a round: each round starts fresh ones.
void RunVerifyScenario(const Scenario& scenario, const fs::path& folder, std::mt19937& random) {
    const std::string bytes = FirmwareFile(scenario.fileBytes);
    const fs::path file = folder / (std::string(scenario.prefix) + ".hex");
    std::ofstream(file, std::ios::binary) << bytes;
    std::vector<double> ratios;
    double single = 0;
    double fleet = 0;
    double slowestUpload = 0;
    double slowestVerify = 0;
    long peakKib = 0;
    for (int round = 0; round < scenario.rounds; ++round) {
        {
            std::optional<Units> one;
            StartUnits(one, folder, scenario, random, 1, false);
            single = Upload(scenario, *one, 1, folder, file, bytes).seconds;
        }
        std::optional<Units> all;
        StartUnits(all, folder, scenario, random, scenario.units, true);
        const Finished verified =
            Upload(scenario, *all, static_cast<std::size_t>(scenario.units), folder, file, bytes, true);
        fleet = verified.seconds;
        // Where the time went: the slowest upload up to its final ACK, and the slowest verification.
        std::istringstream results(ReadAll(folder / "varnel.out"));
        for (std::string line; std::getline(results, line);) {
            const QJsonObject result = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
            const double verify = result.value(QStringLiteral("verify_seconds")).toDouble();
            slowestVerify = std::max(slowestVerify, verify);
            slowestUpload = std::max(slowestUpload, result.value(QStringLiteral("seconds")).toDouble() - verify);
        }
        ratios.push_back(fleet / (single + scenario.restartSeconds));
        peakKib = std::max(peakKib, verified.peakKib);
    }
    const std::string p = scenario.prefix;
    std::printf("%s_units: %d\n%s_single_seconds: %.2f\n%s_seconds: %.2f\n", p.c_str(), scenario.units, p.c_str(),
                single, p.c_str(), fleet);
    std::printf("%s_slowest_upload_seconds: %.2f\n%s_slowest_verify_seconds: %.2f\n", p.c_str(), slowestUpload,
                p.c_str(), slowestVerify);
    std::printf("%s_ratio: %.2f\n", p.c_str(), Median(ratios));
    std::printf("%s_peak_rss_mib: %.1f\n", p.c_str(), static_cast<double>(peakKib) / 1024);
    std::fflush(stdout);
}

// The curve: one unit alone, then 100, 1,000 and 10,000 of the same units, round after round, the single
// upload before or after the fleets in turn.
void RunCurveScenario(const Scenario& scenario, const fs::path& folder, std::mt19937& random) {
    const std::string bytes = FirmwareFile(scenario.fileBytes, scenario.recordBytes, true);
    const std::string stored = AsStored(bytes);
    const fs::path file = folder / (std::string(scenario.prefix) + ".hex");
    std::ofstream(file, std::ios::binary) << bytes;
    std::optional<Units> units;
    StartUnits(units, folder, scenario, random, scenario.units, false);

    std::vector<double> singles, largest;
    std::vector<std::vector<double>> ratios(std::size(kCurve));
    std::size_t failed = 0;
    long peakKib = 0;
    long idle = 0;
    for (int round = 0; round < scenario.rounds; ++round) {
        double single = 0;
        const auto alone = [&] {
            const std::vector<std::size_t> from = units->OutputSizes();
            const Attempted one = Attempt(scenario, *units, 1, folder, file, stored);
            if (one.failed > 0) Fail("one unit alone failed: " + units->Errors());
            single = one.finished.seconds;
            idle = std::max(idle, units->LongestIdleSince(from));
        };
        if (round % 2 == 0) alone();
        std::vector<double> seconds;
        for (const int size : kCurve) {
            const std::vector<std::size_t> from = units->OutputSizes();
            const Attempted fleet =
                Attempt(scenario, *units, static_cast<std::size_t>(size), folder, file, stored);
            seconds.push_back(fleet.finished.seconds);
            if (size == scenario.units) {
                failed = std::max(failed, fleet.failed);
                peakKib = std::max(peakKib, fleet.finished.peakKib);
                idle = std::max(idle, units->LongestIdleSince(from));
            }
        }
        if (round % 2 == 1) alone();
        singles.push_back(single);
        for (std::size_t i = 0; i < std::size(kCurve); ++i) ratios[i].push_back(seconds[i] / single);
        largest.push_back(seconds.back());
    }
    units.reset();

    const std::string p = scenario.prefix;
    const std::vector<double>& ratio = ratios.back();
    std::printf("%s_units: %d\n", p.c_str(), scenario.units);
    std::printf("%s_file_kib: %.1f\n%s_file_lines: %zu\n", p.c_str(),
                static_cast<double>(bytes.size()) / 1024, p.c_str(),
                static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n')));
    std::printf("%s_single_seconds: %.2f\n%s_seconds: %.2f\n", p.c_str(), Median(singles), p.c_str(),
                Median(largest));
    PrintRatios(p, ratio);
    std::printf("%s_peak_rss_mib: %.1f\n", p.c_str(), static_cast<double>(peakKib) / 1024);
    std::printf("%s_failed: %zu\n", p.c_str(), failed);
    std::printf("%s_longest_idle_ms: %ld\n", p.c_str(), idle);
    for (std::size_t i = 0; i < std::size(kCurve); ++i)
        std::printf("%s_curve_ratio_%d: %.2f\n", p.c_str(), kCurve[i], Median(ratios[i]));
    std::fflush(stdout);
}

void RunScenario(const Scenario& scenario, const fs::path& folder, std::mt19937& random) {
    if (scenario.curve) {
        RunCurveScenario(scenario, folder, random);
        return;
    }
    if (scenario.restartSeconds > 0) {
        RunVerifyScenario(scenario, folder, random);
        return;
    }
    const std::string bytes = FirmwareFile(scenario.fileBytes);
    const fs::path file = folder / (std::string(scenario.prefix) + ".hex");
    std::ofstream(file, std::ios::binary) << bytes;

    std::optional<Units> units;
    for (int attempt = 0; attempt < kAddressBlocks && !units; ++attempt) {
        units.emplace(folder, scenario, AddressBlock(random, scenario.units));
        if (!units->Ready()) {
            std::fprintf(stderr, "%s", units->Errors().c_str());
            units.reset();
        }
    }
    if (!units) Fail("found no free block of loopback addresses for the units");

    const auto count = static_cast<std::size_t>(scenario.units);
    std::vector<double> singles, fleets, ratios;
    long peakKib = 0;
    for (int round = 0; round < scenario.rounds; ++round) {
        // Alternating which goes first, so that neither always follows the other's traces.
        double single = 0;
        if (round % 2) single = Upload(scenario, *units, 1, folder, file, bytes).seconds;
        const Finished fleet = Upload(scenario, *units, count, folder, file, bytes);
        if (round % 2 == 0) single = Upload(scenario, *units, 1, folder, file, bytes).seconds;
        singles.push_back(single);
        fleets.push_back(fleet.seconds);
        ratios.push_back(fleet.seconds / single);
        peakKib = std::max(peakKib, fleet.peakKib);
    }
    units.reset();

    const std::string p = scenario.prefix;
    std::printf("%s_units: %d\n", p.c_str(), scenario.units);
    std::printf("%s_file_kib: %.1f\n", p.c_str(), static_cast<double>(bytes.size()) / 1024);
    std::printf("%s_single_seconds: %.2f\n%s_seconds: %.2f\n", p.c_str(), Median(singles), p.c_str(),
                Median(fleets));
    PrintRatios(p, ratios);
    std::printf("%s_peak_rss_mib: %.1f\n", p.c_str(), static_cast<double>(peakKib) / 1024);
    std::fflush(stdout);
}

int Bench(const std::string& only) {
    const fs::path folder = [] {
        // Ten thousand units store 2.5 GiB a round: kept in memory where the system has a folder for
        // that, the disk's speed does not become the units' pace.
        std::error_code unknown;
        const fs::path base =
            fs::is_directory("/dev/shm", unknown) ? fs::path("/dev/shm") : fs::temp_directory_path();
        std::string name = (base / "varnel-bench-fleet-XXXXXX").string();
        if (!mkdtemp(name.data())) Fail("cannot make a temporary folder");
        return fs::path(name);
    }();
    gFolder = folder;
    std::atexit([] {
        std::error_code ignored;
        fs::remove_all(gFolder, ignored);
    });
    // A thousand connections need more descriptors than a session's usual soft limit; the children
    // (the uploader, the units) inherit the raised one.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }

    std::mt19937 random{std::random_device{}()};
    for (const Scenario& scenario : kScenarios)
        if (only.empty() || only == scenario.prefix) RunScenario(scenario, folder, random);
    return 0;
}

}  // namespace

// With a fleet's name (fleet, fleet_small, fleet_1000, fleet_verify, fleet_10000), only that one runs.
int main(int argc, char* argv[]) {
    return Bench(argc > 1 ? argv[1] : "");
}
