/*
 * Works out how many connections fit under the open-files limit. It raises the soft limit to the
 * hard one, which needs no privilege, then shares out what is left after the files open now and
 * the margin.
 */
#include "cli/OpenFiles.h"

#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>

#include "engine/Wording.h"
#include "platform/TcpClient.h"

namespace {

// Files opened after the count: the signal pipe, a report, what Qt opens on its own.
constexpr long kMargin = 16;

long OpenNow() {
    std::error_code error;
    long count = 0;
    for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end;
         it.increment(error))
        ++count;
    return error ? 0 : count;
}

}  // namespace

int UnitsAtOnce(int wanted, long units, std::FILE* err) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return wanted;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    if (limit.rlim_cur == RLIM_INFINITY) return wanted;
    const auto files = static_cast<long>(std::min<rlim_t>(limit.rlim_cur, 1L << 30));
    // A limit of 1,024 with 8 files open leaves 1,000 to divide by the files per connection. At
    // least 1 keeps the run moving.
    const long room = std::max(1L, (files - OpenNow() - kMargin) / TcpClient::kFilesPerConnection);
    if (wanted <= room) return wanted;
    // With 500 wanted, 20 units and room for 100, nobody waits, so nothing is printed.
    const long atOnce = units < 0 ? wanted : std::min<long>(wanted, units);
    if (atOnce > room)
        std::fprintf(
            err, "varnel: the limit of %s open files holds %s units at once; the others wait their turn\n",
            Grouped(files).c_str(), Grouped(room).c_str());
    return static_cast<int>(room);
}
