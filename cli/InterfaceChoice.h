#pragma once
// The host's usable interfaces as `varnel` names them: the window's Discover menu numbers them LAN0,
// LAN1 ... in the order the host lists them, so a label moves when an interface is added; the system's
// name of an interface, its address and its network stay put.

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

    // The entries `names` stand for, in table order; every entry when `names` is empty. Each name is the
    // system's name of an interface (every entry of it), a label (LAN0, in any case; a system name of that
    // spelling goes first), an entry's address, or a network (10.20.0.0/24: every entry whose address lies
    // in it). Throws UsageError for a name that stands for none.
    std::vector<std::int32_t> Chosen(const std::vector<std::string>& names) const;

private:
    std::vector<std::int32_t> Matching(const std::string& name) const;

    std::shared_ptr<InterfaceSource> source_;
    std::unique_ptr<TInterfaceList> table_;
};
