#include "discovery/InterfaceList.h"

// Placeholder until the table is built: no interfaces.
TInterfaceList::TInterfaceList(InterfaceSource&) {}

std::optional<std::string> TInterfaceList::AddressText(std::int32_t) const { return std::nullopt; }
std::optional<std::string> TInterfaceList::BroadcastText(std::int32_t) const { return std::nullopt; }

namespace {
class NoInterfaces : public InterfaceSource {
public:
    InterfaceQuery Query() override { return {}; }
};
}  // namespace

std::shared_ptr<InterfaceSource> MakeHostInterfaceSource() { return std::make_shared<NoInterfaces>(); }
