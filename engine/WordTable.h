#pragma once
// The words an enum is written and read as, in one table: the outputs write a value's word and the
// journal reads it back through the same entries, so the two directions cannot drift apart.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

template <typename Enum, std::size_t N>
class WordTable {
public:
    constexpr explicit WordTable(std::array<std::pair<Enum, std::string_view>, N> entries)
        : entries_(entries) {}

    // The value's word; empty for a value the table leaves out.
    constexpr std::string_view Word(Enum value) const {
        for (const auto& [entry, word] : entries_)
            if (entry == value) return word;
        return {};
    }
    // The value of a word, compared exactly; nullopt for a word the table does not hold.
    constexpr std::optional<Enum> Find(std::string_view word) const {
        for (const auto& [entry, text] : entries_)
            if (text == word) return entry;
        return std::nullopt;
    }

private:
    std::array<std::pair<Enum, std::string_view>, N> entries_;
};
