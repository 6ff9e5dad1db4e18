#include "platform/HostInterfaceSource.h"

// Windows Sockets first: the other headers build on it.
#include <winsock2.h>

#include <iphlpapi.h>
#include <ws2tcpip.h>

#include <map>
#include <vector>

#include "platform/windows/SystemText.h"

namespace {

constexpr std::int32_t kLibraryFailed = 1;
constexpr std::int32_t kQueryFailed = -2;
// Room for exactly as many records as the table holds: a host with more fails the query for want of room.
constexpr int kRecords = 20;

std::uint32_t HostOrder(const sockaddr_in& address) {
    return ntohl(address.sin_addr.s_addr);
}

// The adapters' names as the user knows them ("Ethernet", "Wi-Fi"), by their IPv4 addresses.
std::map<std::uint32_t, std::string> FriendlyNames() {
    std::map<std::uint32_t, std::string> names;
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer;
    ULONG result = ERROR_BUFFER_OVERFLOW;
    for (int attempt = 0; attempt < 3 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.resize(size);
        result = ::GetAdaptersAddresses(
            AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER, nullptr,
            reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    if (result != NO_ERROR) return names;
    for (auto* adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter;
         adapter = adapter->Next)
        for (const IP_ADAPTER_UNICAST_ADDRESS* unicast = adapter->FirstUnicastAddress; unicast;
             unicast = unicast->Next)
            if (unicast->Address.lpSockaddr && unicast->Address.lpSockaddr->sa_family == AF_INET)
                names.emplace(HostOrder(*reinterpret_cast<const sockaddr_in*>(unicast->Address.lpSockaddr)),
                              Utf8(adapter->FriendlyName));
    return names;
}

// Windows Sockets' interface-list query: one record per IPv4 address, in the system's order.
class HostInterfaces : public InterfaceSource {
public:
    InterfaceQuery Query() override {
        WSADATA data{};
        if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return {kLibraryFailed, {}};
        InterfaceQuery answer = List();
        ::WSACleanup();
        return answer;
    }

private:
    static InterfaceQuery List() {
        const SOCKET probe = ::WSASocketA(AF_INET, SOCK_DGRAM, 0, nullptr, 0, 0);
        if (probe == INVALID_SOCKET) return {kQueryFailed, {}};
        INTERFACE_INFO records[kRecords]{};
        DWORD returned = 0;
        const int result = ::WSAIoctl(probe, SIO_GET_INTERFACE_LIST, nullptr, 0, records, sizeof records,
                                      &returned, nullptr, nullptr);
        ::closesocket(probe);
        if (result != 0) return {kQueryFailed, {}};
        const std::map<std::uint32_t, std::string> names = FriendlyNames();
        InterfaceQuery answer;
        for (DWORD i = 0; i < returned / sizeof(INTERFACE_INFO); ++i) {
            const INTERFACE_INFO& record = records[i];
            const std::uint32_t address = HostOrder(record.iiAddress.AddressIn);
            const auto name = names.find(address);
            answer.records.push_back({(record.iiFlags & IFF_LOOPBACK) != 0, address,
                                      HostOrder(record.iiNetmask.AddressIn),
                                      name != names.end() ? name->second : std::string()});
        }
        return answer;
    }
};

}  // namespace

std::shared_ptr<InterfaceSource> MakeHostInterfaceSource() {
    return std::make_shared<HostInterfaces>();
}
