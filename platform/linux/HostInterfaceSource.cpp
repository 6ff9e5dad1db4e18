#include "platform/HostInterfaceSource.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace {

constexpr std::int32_t kQueryFailed = -2;

std::uint32_t HostOrder(const sockaddr* address) {
    return ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
}

// getifaddrs lists one record per address, in the system's order, with the interface's flags.
class HostInterfaces : public InterfaceSource {
public:
    InterfaceQuery Query() override {
        ifaddrs* list = nullptr;
        if (getifaddrs(&list) != 0) return {kQueryFailed, {}};
        InterfaceQuery answer;
        for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
            if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
            // Without a netmask the address stands for itself alone, so its broadcast goes nowhere else.
            answer.records.push_back({(entry->ifa_flags & IFF_LOOPBACK) != 0, HostOrder(entry->ifa_addr),
                                      entry->ifa_netmask ? HostOrder(entry->ifa_netmask) : 0xFFFFFFFFu,
                                      entry->ifa_name ? entry->ifa_name : ""});
        }
        freeifaddrs(list);
        return answer;
    }
};

}  // namespace

std::shared_ptr<InterfaceSource> MakeHostInterfaceSource() {
    return std::make_shared<HostInterfaces>();
}
