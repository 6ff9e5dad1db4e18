#include "cli/OpenFiles.h"

#include <algorithm>
#include <string>

#include "engine/Wording.h"
#include "platform/OpenFileLimit.h"
#include "platform/TcpClient.h"

namespace {

// Files opened after the count: the signal pipe, a report, what Qt opens on its own.
constexpr long kMargin = 16;

}  // namespace

int UnitsAtOnce(int wanted, long units, std::FILE* err) {
    const auto limit = RaiseOpenFileLimit();
    if (!limit) return wanted;
    const long files = *limit;
    const long room = std::max(1L, (files - OpenFileCount() - kMargin) / TcpClient::kFilesPerConnection);
    if (wanted <= room) return wanted;
    const long atOnce = units < 0 ? wanted : std::min<long>(wanted, units);
    if (atOnce > room)
        std::fprintf(
            err, "varnel: the limit of %s open files holds %s units at once; the others wait their turn\n",
            Grouped(files).c_str(), Grouped(room).c_str());
    return static_cast<int>(room);
}
