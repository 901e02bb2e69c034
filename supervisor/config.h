// The settings of the configuration file (beside the program file; on Linux
// also in the user's and the system's configuration folder).
#pragma once

constexpr int kConfigFieldSize = 1024;

struct AppConfig {
    char vreaderpath[kConfigFieldSize];
    char altscard[kConfigFieldSize];
    char altscardservercmd[kConfigFieldSize];
    char tclib[kConfigFieldSize];
    char tcservercmd[kConfigFieldSize];
    int exitonsleep;
    char cspname[kConfigFieldSize];
    char p11export[kConfigFieldSize];  // on, off or empty (token_export.h)
};

// Written once by read_config at start-up, read-only afterwards.
extern AppConfig g_config;

// Reads the first configuration file found (config_files.h) into g_config
// and names the key file beside it to the log.
void read_config();

// Once the console log is on: one line that names the file read, or every
// place looked at when none was found (on Windows after a line saying when
// its path may be why the file did not open, config_path_hint).
void report_config_file();

// Fills dir (kConfigFieldSize characters) with the program's folder,
// separator included, or an empty text.
void get_module_dir(char* dir);
