// Which PKCS#11 slots belong to a PC/SC reader, told by the slots' names.
#include "certprop/slot_names.h"

#include <algorithm>

namespace csp {

namespace {

constexpr std::size_t kDescriptionSize = 64;  // CK_SLOT_INFO's slotDescription
constexpr std::size_t kKeptBeforeEllipsis = kDescriptionSize - 3;

std::string_view without_trailing_blanks(std::string_view text)
{
    std::size_t end = text.find_last_not_of(' ');
    return end == std::string_view::npos ? std::string_view{} : text.substr(0, end + 1);
}

std::vector<std::size_t> slots_where(const std::vector<SlotName>& slots, auto&& condition)
{
    std::vector<std::size_t> found;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (condition(slots[i])) {
            found.push_back(i);
        }
    }
    return found;
}

}  // namespace

bool describes(std::string_view description, std::string_view reader)
{
    if (description == reader) {
        return true;
    }
    if (reader.size() <= kDescriptionSize) {
        return false;
    }
    return description == without_trailing_blanks(reader.substr(0, kDescriptionSize)) ||
           (description.size() == kDescriptionSize && description.ends_with("...") &&
            description.substr(0, kKeptBeforeEllipsis) == reader.substr(0, kKeptBeforeEllipsis));
}

SlotChoice choose_slots(const std::vector<SlotName>& slots, std::string_view reader,
                        const std::vector<std::string>& readers)
{
    SlotChoice choice;
    if (reader.empty()) {
        choice.slots = slots_where(slots, [](const SlotName&) { return true; });
        choice.reader_known = true;
        return choice;
    }
    choice.slots = slots_where(slots, [&](const SlotName& slot) { return slot.description == reader; });
    if (!choice.slots.empty()) {
        choice.reader_known = true;
        return choice;
    }
    std::vector<std::size_t> shortened =
        slots_where(slots, [&](const SlotName& slot) { return describes(slot.description, reader); });
    if (!shortened.empty()) {
        choice.reader_known = true;
        // Each shortened form on its own: the readers it may stand for, and
        // the slots that bear it.
        for (std::size_t first : shortened) {
            const std::string& description = slots[first].description;
            if (std::any_of(choice.slots.begin(), choice.slots.end(),
                            [&](std::size_t i) { return slots[i].description == description; }) ||
                choice.ambiguous == description) {
                continue;
            }
            std::vector<std::string_view> peers;
            for (const std::string& name : readers) {
                if (describes(description, name)) {
                    peers.push_back(name);
                }
            }
            std::vector<std::size_t> bearing =
                slots_where(slots, [&](const SlotName& slot) { return slot.description == description; });
            auto rank = std::find(peers.begin(), peers.end(), reader);
            if (peers.empty() || (peers.size() == 1 && rank != peers.end())) {
                choice.slots.insert(choice.slots.end(), bearing.begin(), bearing.end());
            } else if (rank != peers.end() && bearing.size() == peers.size()) {
                choice.slots.push_back(bearing[static_cast<std::size_t>(rank - peers.begin())]);
            } else {
                choice.ambiguous = description;
            }
        }
        std::sort(choice.slots.begin(), choice.slots.end());
        return choice;
    }
    choice.slots = slots_where(slots, [&](const SlotName& slot) { return slot.label == reader; });
    choice.reader_known = !choice.slots.empty();
    return choice;
}

}  // namespace csp
