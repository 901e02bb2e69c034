// Which PKCS#11 slots belong to a PC/SC reader, told by the slots' names.
//
// A module that names its slots after the readers may shorten a long reader
// name to fit the 64 bytes of a slot description: to its first 61 bytes and
// "..." (OpenSC does), or to its first 64 bytes, blank-padded or not. Two
// readers whose names begin alike then share one description; their slots
// are told apart by the order of PC/SC's reader list, which such a module
// follows, one slot a reader. A module whose slots never name a reader
// (SoftHSM2) names the token instead: its label is taken only when no slot's
// description names the reader.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace csp {

struct SlotName {
    std::string description;           // blanks at the end taken off
    std::optional<std::string> label;  // the token's, when one is present
};

struct SlotChoice {
    std::vector<std::size_t> slots;  // indices into the slot list, in its order
    bool reader_known = false;       // some slot names the reader
    // Set when slots share a shortened form of the reader's name with other
    // readers and cannot be told apart: that shared description.
    std::optional<std::string> ambiguous;
};

// True when description (blanks at the end taken off) is reader's name as a
// module writes it into a slot description: whole, or shortened.
bool describes(std::string_view description, std::string_view reader);

// The slots of reader, an empty reader being every slot. readers is PC/SC's
// reader list in its order (empty when not known).
SlotChoice choose_slots(const std::vector<SlotName>& slots, std::string_view reader,
                        const std::vector<std::string>& readers);

}  // namespace csp
