/*
 * Turns the text of a key=value state file into a KitState. read_state starts from a default state
 * and passes each usable line to apply, which picks the field by the key; the caller's state is
 * replaced only after the last line. hang_while polls the same file through read_state until it
 * stops naming the given call. No state is kept here between calls, so each read depends on the
 * file alone, and a later line for the same key is applied over an earlier one.
 */
#include "testkit/vscard_state.h"

#include <chrono>
#include <fstream>
#include <thread>

#include "testkit/kit.h"

namespace vscard {

namespace {

std::optional<CardState> parse_card(std::string_view value)
{
    if (value == "absent") {
        return CardState::absent;
    }
    if (value == "present") {
        return CardState::present;
    }
    if (value == "inuse") {
        return CardState::in_use;
    }
    return std::nullopt;
}

// Empty names are dropped: "A||B" gives A and B, and an empty value gives no readers at all, not
// the default reader.
std::vector<std::string> parse_readers(std::string_view value)
{
    std::vector<std::string> readers;
    while (!value.empty()) {
        std::size_t bar = value.find('|');
        if (bar != 0) {
            readers.emplace_back(value.substr(0, bar));
        }
        // The last name has no bar after it. Without this exit, npos + 1 would wrap to 0, nothing
        // would be removed and the loop would not end.
        if (bar == std::string_view::npos) {
            break;
        }
        value.remove_prefix(bar + 1);
    }
    return readers;
}

// "hex:<digits>", "nocert", "readfail", "huge"; anything else: no such key.
std::optional<TokenKey> parse_key(std::string_view value)
{
    TokenKey key;
    if (value == "nocert") {
        key.cert = TokenKey::Cert::none;
    } else if (value == "readfail") {
        key.cert = TokenKey::Cert::read_fails;
    } else if (value == "huge") {
        key.cert = TokenKey::Cert::huge;
    } else if (value.starts_with("hex:") && kit::hex_decode(value.substr(4), key.bytes)) {
        key.cert = TokenKey::Cert::bytes;
    } else {
        return std::nullopt;
    }
    return key;
}

// container<N>=name, container<N>.exchange=..., container<N>.signature=...
// (N from 1); containers are listed in the order of N.
constexpr std::string_view kContainerKey = "container";

// For "container2.exchange" the key shrinks to "2.exchange", dot is 1 and number is 2, so the
// exchange key of containers[1] is set. Without a dot, substr takes the whole rest as the number.
void apply_container(Token& token, std::string_view key, std::string_view value)
{
    key.remove_prefix(kContainerKey.size());
    const std::size_t dot = key.find('.');
    std::uint64_t number = 0;
    // Zero is refused because number - 1 is used as an index below; the upper bound limits how far
    // one line can grow the vector.
    if (!kit::parse_number(key.substr(0, dot), number) || number == 0 || number > 10000) {
        return;
    }
    // The vector only grows, so lines may come in any order. A skipped number stays as a container
    // with no name and no keys.
    if (token.containers.size() < number) {
        token.containers.resize(number);
    }
    TokenContainer& container = token.containers[number - 1];
    if (dot == std::string_view::npos) {
        container.name = value;
    } else if (key.substr(dot) == ".exchange") {
        container.exchange = parse_key(value);
    } else if (key.substr(dot) == ".signature") {
        container.signature = parse_key(value);
    }
}

void apply(KitState& state, std::string_view key, std::string_view value)
{
    if (key == "readers") {
        state.readers = parse_readers(value);
    } else if (key == "card" || key == "card2") {
        // An unknown word leaves the card as it was.
        if (auto card = parse_card(value)) {
            state.cards[key == "card" ? 0 : 1] = *card;
        }
    } else if (key == "atr") {
        std::string atr;
        if (kit::hex_decode(value, atr) && atr.size() <= static_cast<std::size_t>(kScardAtrSize)) {
            state.atr = atr;
        }
    } else if (key == "connect_fail") {
        state.connect_fail = value == "1";
    } else if (key == "status_fail") {
        state.status_fail = value == "1";
    } else if (key == "no_context") {
        state.no_context = value == "1";
    } else if (key == "epoch") {
        kit::parse_number(value, state.epoch);
    } else if (key == "container_delay_ms") {
        std::uint64_t ms = 0;
        if (kit::parse_number(value, ms)) {
            state.token.container_delay_ms = static_cast<std::uint32_t>(ms);
        }
    } else if (key.starts_with(kContainerKey)) {
        // This test must follow the one for container_delay_ms, which begins with the same prefix
        // and would otherwise be taken for a container.
        apply_container(state.token, key, value);
    } else if (key == "enum_fail") {
        state.token.enum_fail = value == "1";
    } else if (key == "token_hang") {
        state.token.hang = value == "initialize"  ? Token::Hang::initialize
                           : value == "slot_list" ? Token::Hang::slot_list
                                                  : Token::Hang::none;
    } else if (key == "token_huge") {
        state.token.huge = value == "slots"        ? Token::Huge::slots
                           : value == "attributes" ? Token::Huge::attributes
                           : value == "search"     ? Token::Huge::search
                                                   : Token::Huge::none;
    }
}

}  // namespace

std::optional<std::size_t> KitState::reader_index(std::string_view name) const
{
    for (std::size_t i = 0; i < readers.size(); ++i) {
        if (readers[i] == name) {
            return i;
        }
    }
    return std::nullopt;
}

bool read_state(const std::string& path, KitState& state)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return false;
    }
    KitState fresh;
    std::string line;
    while (std::getline(file, line)) {
        // The file is opened in binary mode, so a CRLF line still carries its carriage return
        // here.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty() || line[0] == '#') {
            continue;
        }
        // The first '=' splits the line, so a value may contain more of them. Blanks around it are
        // not trimmed.
        std::size_t equals = line.find('=');
        if (equals == std::string::npos) {
            continue;
        }
        std::string_view text(line);
        apply(fresh, text.substr(0, equals), text.substr(equals + 1));
    }
    state = fresh;
    return true;
}

// An unreadable file ends the wait too.
void hang_while(const std::string& path, Token::Hang call)
{
    for (;;) {
        KitState state;
        if (!read_state(path, state) || state.token.hang != call) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace vscard
