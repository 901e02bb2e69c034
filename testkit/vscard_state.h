// The state file that tests write to drive the virtual smart-card server:
// plain key=value lines, the keys listed in README.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vscard {

enum class CardState { absent, present, in_use };

struct KitState {
    std::vector<std::string> readers{"VSCard Reader 0"};
    // The cards in the first and the second reader; further readers stay empty.
    CardState cards[2] = {CardState::absent, CardState::absent};
    std::string atr{"\x3B\x80\x80\x01\x01", 5};
    bool connect_fail = false;
    bool status_fail = false;
    bool no_context = false;
    std::uint64_t epoch = 0;

    CardState card_in(std::size_t reader) const { return reader < 2 ? cards[reader] : CardState::absent; }
    std::optional<std::size_t> reader_index(std::string_view name) const;
};

// Reads the whole state from the file; keys it lacks take their defaults.
// When the file cannot be read, state is left as it was and false returned.
bool read_state(const std::string& path, KitState& state);

}  // namespace vscard
