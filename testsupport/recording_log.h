// A log that records its lines instead of writing them: tests link
// pm_recording_log in place of pm_log. Safe to use from several threads.
#pragma once

#include <string>
#include <vector>

// The level under which log_file_printf lines are recorded.
constexpr int kFileLineLevel = 0;

struct LoggedLine {
    int level;  // log_printf's level, or kFileLineLevel
    std::string text;
};

// Every line logged since the last clear, in order.
std::vector<LoggedLine> logged_lines();

// The texts of the lines of one level, in order.
std::vector<std::string> log_texts(int level);

void clear_logged_lines();

// Called with every line as it is recorded, on the thread that logs it;
// nullptr for none.
void set_log_observer(void (*observer)(const LoggedLine& line));
