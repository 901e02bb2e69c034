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

// One key of a token's container and what reading its certificate gives.
struct TokenKey {
    enum class Cert {
        bytes,       // the bytes below (a certificate, or anything else)
        none,        // the certificate query fails: the key has no certificate
        read_fails,  // the length query succeeds, the read of the bytes fails
        huge,        // the length query answers 0xFFFFFFFF bytes
    };
    Cert cert = Cert::bytes;
    std::string bytes;
};

// A key container of the token in the first reader: a name and an exchange
// and/or a signature key.
struct TokenContainer {
    std::string name;
    std::optional<TokenKey> exchange;
    std::optional<TokenKey> signature;
};

// The token that the kit's CSP and PKCS#11 module present while the card sits
// in the first reader.
struct Token {
    // A provider call that does not return for as long as the state file
    // names it: C_Initialize (vcsp: CPAcquireContext) or C_GetSlotList (vcsp:
    // the enumeration's first call).
    enum class Hang { none, initialize, slot_list };
    // What the provider reports beyond any token: 2^40 slots; 2^40 bytes for
    // every label, ID and certificate; an object search (vcsp: a container
    // enumeration) that never ends.
    enum class Huge { none, slots, attributes, search };

    std::vector<TokenContainer> containers;
    bool enum_fail = false;                // listing the containers fails at once
    std::uint32_t container_delay_ms = 0;  // time the provider takes per container
    Hang hang = Hang::none;
    Huge huge = Huge::none;
};

struct KitState {
    std::vector<std::string> readers{"VSCard Reader 0"};
    // The cards in the first and the second reader; further readers stay empty.
    CardState cards[2] = {CardState::absent, CardState::absent};
    std::string atr{"\x3B\x80\x80\x01\x01", 5};
    bool connect_fail = false;
    bool status_fail = false;
    bool no_context = false;
    std::uint64_t epoch = 0;
    Token token;

    CardState card_in(std::size_t reader) const { return reader < 2 ? cards[reader] : CardState::absent; }
    std::optional<std::size_t> reader_index(std::string_view name) const;
};

// Reads the whole state from the file; keys it lacks take their defaults.
// When the file cannot be read, state is left as it was and false returned.
bool read_state(const std::string& path, KitState& state);

// Waits while the state file names this call as one that hangs; it is read
// every 50 ms, so a test ends the hang by rewriting the file.
void hang_while(const std::string& path, Token::Hang call);

}  // namespace vscard
