#pragma once
// The host's usable interfaces as `varnel` names them: the window's Discover menu numbers them LAN0,
// LAN1 ..., and each also has the system's name and its own address.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cli/Environment.h"
#include "discovery/InterfaceList.h"

class InterfaceChoice {
public:
    explicit InterfaceChoice(const Environment& environment);

    const TInterfaceList& Table() const { return *table_; }
    std::int32_t Count() const { return table_->Count(); }
    static std::string Label(std::int32_t entry) { return "LAN" + std::to_string(entry); }
    std::string Name(std::int32_t entry) const;

    // The entries `names` stand for, each a label, an interface name or an address, in table order; every
    // entry when `names` is empty. Throws UsageError for a name that stands for none.
    std::vector<std::int32_t> Chosen(const std::vector<std::string>& names) const;

private:
    std::shared_ptr<InterfaceSource> source_;
    std::unique_ptr<TInterfaceList> table_;
    std::vector<std::string> names_;
};
