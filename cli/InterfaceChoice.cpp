#include "cli/InterfaceChoice.h"

#include <algorithm>
#include <set>

#include "cli/CommandSupport.h"

InterfaceChoice::InterfaceChoice(const Environment& environment)
    : source_(environment.interfaces ? environment.interfaces : MakeHostInterfaceSource()),
      table_(std::make_unique<TInterfaceList>(*source_)) {
    const auto nameOf = environment.interfaceName ? environment.interfaceName : HostInterfaceName;
    for (std::int32_t i = 0; i < table_->Count(); ++i)
        names_.push_back(nameOf(ParseDottedText(*table_->AddressText(i)).value_or(0)));
}

std::string InterfaceChoice::Name(std::int32_t entry) const {
    return entry >= 0 && entry < Count() ? names_[static_cast<std::size_t>(entry)] : std::string();
}

std::vector<std::int32_t> InterfaceChoice::Chosen(const std::vector<std::string>& names) const {
    std::vector<std::int32_t> all;
    for (std::int32_t i = 0; i < Count(); ++i) all.push_back(i);
    if (names.empty()) return all;

    std::set<std::int32_t> chosen;
    for (const std::string& name : names) {
        std::string upper = name;
        std::transform(upper.begin(), upper.end(), upper.begin(),
                       [](unsigned char c) { return std::toupper(c); });
        const auto it = std::find_if(all.begin(), all.end(), [&](std::int32_t i) {
            return Label(i) == upper || Name(i) == name || table_->AddressText(i) == name;
        });
        if (it == all.end())
            throw UsageError("unknown interface: '" + name + "' (varnel interfaces lists them)");
        chosen.insert(*it);
    }
    return {chosen.begin(), chosen.end()};
}
