#include "cli/InterfaceChoice.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "cli/CommandSupport.h"
#include "platform/HostInterfaceSource.h"

namespace {

std::string Upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

}  // namespace

InterfaceChoice::InterfaceChoice(const Environment& environment)
    : source_(environment.interfaces ? environment.interfaces : MakeHostInterfaceSource()),
      table_(std::make_unique<TInterfaceList>(*source_)) {}

std::vector<std::int32_t> InterfaceChoice::Matching(const std::string& name) const {
    std::vector<std::int32_t> found;
    // The passes share `found`, and a later one runs only when it is still empty, so readings
    // never mix in one answer.
    const auto every = [&](auto matches) {
        for (std::int32_t i = 0; i < Count(); ++i)
            if (matches(i)) found.push_back(i);
        return !found.empty();
    };
    // The guard keeps an empty word from matching an entry whose system name is empty.
    if (!name.empty() && every([&](std::int32_t i) { return table_->Name(i) == name; })) return found;
    if (every([&](std::int32_t i) { return Label(i) == Upper(name); })) return found;
    if (every([&](std::int32_t i) { return table_->AddressText(i) == name; })) return found;
    if (const auto network = ParseNetworkText(name)) {
        if (every([&](std::int32_t i) { return table_->LiesIn(i, *network); })) return found;
        throw UsageError("no interface of this host is in " +
                         NetworkText(network->address, network->netmask) + " (varnel interfaces lists them)");
    }
    throw UsageError("unknown interface: '" + name + "' (varnel interfaces lists them)");
}

std::vector<std::int32_t> InterfaceChoice::Chosen(const std::vector<std::string>& names) const {
    if (names.empty()) {
        std::vector<std::int32_t> all;
        for (std::int32_t i = 0; i < Count(); ++i) all.push_back(i);
        return all;
    }
    // The set drops repeats and sorts: LAN2, LAN0, LAN2 gives 0, 2.
    std::set<std::int32_t> chosen;
    for (const std::string& name : names)
        for (const std::int32_t entry : Matching(name)) chosen.insert(entry);
    return {chosen.begin(), chosen.end()};
}
