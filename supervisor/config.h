// The settings of the configuration file beside the program file.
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
};

// Written once by read_config at start-up, read-only afterwards.
extern AppConfig g_config;

// Reads the program file's path + ".conf" into g_config.
void read_config();

// Fills dir (kConfigFieldSize characters) with the program's folder,
// separator included, or an empty text.
void get_module_dir(char* dir);
