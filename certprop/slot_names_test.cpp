// The slots a reader name selects, by description, by its shortened forms
// and by token label.

#include "certprop/slot_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A 79-byte name of a CCID reader and the second reader of its device.
const std::string kLong = "Identive CLOUD 2700 R Smart Card Reader [CCID Interface] (53311544200101) 00 00";
const std::string kLongNext = "Identive CLOUD 2700 R Smart Card Reader [CCID Interface] (53311544200101) 00 01";
const std::string kEllipsis = kLong.substr(0, 61) + "...";
const std::string kPrefix = kLong.substr(0, 64);

csp::SlotName slot(const std::string& description, std::optional<std::string> label = "token")
{
    return {description, std::move(label)};
}

TEST(SlotNames, ShortenedForms)
{
    struct Case {
        std::string description;
        std::string reader;
        bool describes;
    };
    const std::string blank_at_64 = std::string(63, 'a') + "  tail";  // its 64-byte prefix ends in a blank
    const Case cases[] = {
        {"Virtual PCD 00 00", "Virtual PCD 00 00", true},
        {"Virtual PCD 00", "Virtual PCD 00 00", false},  // a prefix of a name that fits is no shortened form
        {kEllipsis, kLong, true},
        {kPrefix, kLong, true},
        {std::string(63, 'a'), blank_at_64, true},  // blank-padded: the blanks at the end are off
        {kLong.substr(0, 60) + "...", kLong, false},
        {kLong.substr(0, 63), kLong, false},
        {kLong.substr(0, 61) + "..!", kLong, false},
        {std::string(61, 'x') + "...", kLong, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description + " | " + c.reader);
        EXPECT_EQ(csp::describes(c.description, c.reader), c.describes);
    }
}

TEST(SlotNames, Choice)
{
    struct Case {
        const char* what;
        std::vector<csp::SlotName> slots;
        std::string reader;
        std::vector<std::string> readers;
        std::vector<std::size_t> chosen;
        bool known;
        bool ambiguous;
    };
    const Case cases[] = {
        {"every slot for no reader", {slot("A"), slot("B", std::nullopt)}, "", {}, {0, 1}, true, false},
        {"the description", {slot("A"), slot("B")}, "B", {"A", "B"}, {1}, true, false},
        {"a description wins over a label that names the reader",
         {slot("Virtual PCD 00 00"), slot("Virtual PCD 00 01", "Virtual PCD 00 00")},
         "Virtual PCD 00 00",
         {"Virtual PCD 00 00", "Virtual PCD 00 01"},
         {0},
         true,
         false},
        {"the other reader's slot is not taken by the label of the first",
         {slot("Virtual PCD 00 00", std::nullopt), slot("Virtual PCD 00 01", "Virtual PCD 00 00")},
         "Virtual PCD 00 00",
         {"Virtual PCD 00 00", "Virtual PCD 00 01"},
         {0},
         true,
         false},
        {"the label where no description names the reader",
         {slot("SoftHSM slot ID 0x1", "Reader X"), slot("SoftHSM slot ID 0x2", "other")},
         "Reader X",
         {"Reader X"},
         {0},
         true,
         false},
        {"nothing names the reader", {slot("A")}, "C", {"C"}, {}, false, false},
        {"the ellipsis of the only such reader", {slot("A"), slot(kEllipsis)}, kLong, {"A", kLong}, {1}, true, false},
        {"a plain prefix", {slot(kPrefix)}, kLong, {kLong}, {0}, true, false},
        {"an unknown reader list", {slot(kEllipsis)}, kLong, {}, {0}, true, false},
        {"two readers, one slot each, told by their order",
         {slot(kEllipsis, std::nullopt), slot(kEllipsis)},
         kLongNext,
         {kLong, kLongNext},
         {1},
         true,
         false},
        {"the first of two", {slot(kEllipsis), slot(kEllipsis)}, kLong, {kLong, kLongNext}, {0}, true, false},
        {"three slots for two readers: none",
         {slot(kEllipsis), slot(kEllipsis), slot(kEllipsis)},
         kLong,
         {kLong, kLongNext},
         {},
         true,
         true},
        {"the reader is not in the list that shares the form: none",
         {slot(kEllipsis)},
         kLong,
         {kLongNext},
         {},
         true,
         true},
        {"a shortened description wins over a label",
         {slot(kEllipsis), slot("SoftHSM slot ID 0x1", kLong)},
         kLong,
         {kLong},
         {0},
         true,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        csp::SlotChoice choice = csp::choose_slots(c.slots, c.reader, c.readers);
        EXPECT_EQ(choice.slots, c.chosen);
        EXPECT_EQ(choice.reader_known, c.known);
        EXPECT_EQ(choice.ambiguous.has_value(), c.ambiguous);
    }
}

}  // namespace
